// The log targets store's code logs under; other modules include this to log under one of them.
// Each is named after its path below the crate name, with `_` for `::`; filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::store::log_targets {

inline constexpr std::string_view store = "brunq_desktop_lib::store";
inline constexpr std::string_view language = "brunq_desktop_lib::language";

}  // namespace brunq::store::log_targets
