// The log targets the commands module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::commands::log_targets {

inline constexpr std::string_view commands = "brunq_desktop_lib::commands";

}  // namespace brunq::commands::log_targets
