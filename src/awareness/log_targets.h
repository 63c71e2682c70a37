// The log targets awareness's code logs under; other modules include this to log under one of them.
// Each is named after its path below the crate name, with `_` for `::`; filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::awareness::log_targets {

inline constexpr std::string_view calls = "brunq_desktop_lib::calls";
inline constexpr std::string_view calendar = "brunq_desktop_lib::calendar";

}  // namespace brunq::awareness::log_targets
