// The log targets host's code logs under; other modules include this to log under one of them.
// Each is named after its path below the crate name, with `_` for `::`; filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::host::log_targets {

// The library's own target, with no path below it: named after the crate.
inline constexpr std::string_view desktop_lib = "brunq_desktop_lib";
inline constexpr std::string_view host = "brunq_desktop_lib::host";
inline constexpr std::string_view bridge = "brunq_desktop_lib::bridge";
inline constexpr std::string_view single_instance = "brunq_desktop_lib::single_instance";

}  // namespace brunq::host::log_targets
