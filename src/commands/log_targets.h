// The log targets commands's code logs under; other modules include this to log under one of them.
// Each is named after its path below the crate name, with `_` for `::`; filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::commands::log_targets {

inline constexpr std::string_view commands = "brunq_desktop_lib::commands";

}  // namespace brunq::commands::log_targets
