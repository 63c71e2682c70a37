// The log targets the awareness module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::awareness::log_targets {

inline constexpr std::string_view calls = "brunq_desktop_lib::calls";
inline constexpr std::string_view calendar = "brunq_desktop_lib::calendar";

}  // namespace brunq::awareness::log_targets
