// The log targets the native module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_native::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::native::log_targets {

inline constexpr std::string_view capture_microphone = "brunq_native::capture::microphone";
inline constexpr std::string_view capture_linux = "brunq_native::capture::linux";
inline constexpr std::string_view recording = "brunq_native::recording";
inline constexpr std::string_view m4a = "brunq_native::m4a";

}  // namespace brunq::native::log_targets
