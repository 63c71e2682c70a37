// The log targets the recorder module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::recorder::log_targets {

inline constexpr std::string_view recorder = "brunq_desktop_lib::recorder";
inline constexpr std::string_view unfinished = "brunq_desktop_lib::unfinished";
inline constexpr std::string_view speakers = "brunq_desktop_lib::speakers";

}  // namespace brunq::recorder::log_targets
