// The log targets the transcription module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::transcription::log_targets {

inline constexpr std::string_view transcription_stream = "brunq_desktop_lib::transcription::stream";

}  // namespace brunq::transcription::log_targets
