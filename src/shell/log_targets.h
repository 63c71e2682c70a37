// The log targets the shell module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::shell::log_targets {

inline constexpr std::string_view shell = "brunq_desktop_lib::shell";
inline constexpr std::string_view shortcuts = "brunq_desktop_lib::shortcuts";
inline constexpr std::string_view updates = "brunq_desktop_lib::updates";

}  // namespace brunq::shell::log_targets
