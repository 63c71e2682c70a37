// The log targets the host module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::host::log_targets {

// The program's own target, with nothing past the prefix.
inline constexpr std::string_view desktop_lib = "brunq_desktop_lib";
inline constexpr std::string_view host = "brunq_desktop_lib::host";
inline constexpr std::string_view bridge = "brunq_desktop_lib::bridge";
inline constexpr std::string_view single_instance = "brunq_desktop_lib::single_instance";

}  // namespace brunq::host::log_targets
