// The log targets the store module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::store::log_targets {

inline constexpr std::string_view store = "brunq_desktop_lib::store";
inline constexpr std::string_view language = "brunq_desktop_lib::language";

}  // namespace brunq::store::log_targets
