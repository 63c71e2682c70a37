// The log targets recorder's code logs under; other modules include this to log under one of them.
// Each is named after its path below the crate name, with `_` for `::`; filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::recorder::log_targets {

inline constexpr std::string_view recorder = "brunq_desktop_lib::recorder";
inline constexpr std::string_view unfinished = "brunq_desktop_lib::unfinished";
inline constexpr std::string_view speakers = "brunq_desktop_lib::speakers";

}  // namespace brunq::recorder::log_targets
