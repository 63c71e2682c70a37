// The log targets the core module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::core::log_targets {

inline constexpr std::string_view dispatch = "brunq_desktop_lib::dispatch";

}  // namespace brunq::core::log_targets
