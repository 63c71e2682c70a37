// The log targets the analytics module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::analytics::log_targets {

inline constexpr std::string_view analytics = "brunq_desktop_lib::analytics";

}  // namespace brunq::analytics::log_targets
