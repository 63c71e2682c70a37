// The Linux back end of M4aEncoder: FFmpeg's own AAC-LC encoder (48000 Hz, mono, 96 kbit/s) in the MP4
// muxer that the output's ".m4a" name picks.
#pragma once

#include <expected>
#include <filesystem>

#include "native/m4a_encoder.h"
#include "native/native_error.h"

namespace brunq::native {

// Reads the whole take WAV first (its errors come before any output), encodes into a temporary file in the
// output's folder and renames it over `output` once complete; on failure the temporary file is removed and an
// earlier output stays as it was. Errors: Audio "recording: {}" naming the failing step and FFmpeg's text.
std::expected<void, NativeError> encode_m4a(const std::filesystem::path& input, const std::filesystem::path& output);

class FfmpegM4aEncoder final : public M4aEncoder {
 public:
  std::expected<void, NativeError> encode_m4a(const std::filesystem::path& input,
                                              const std::filesystem::path& output) override;
};

}  // namespace brunq::native
