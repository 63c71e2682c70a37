// Encoding a finished take track (16-bit mono 48000 Hz WAV) to AAC-LC in an MP4 container.
#pragma once

#include <expected>
#include <filesystem>

#include "native/native_error.h"

namespace brunq::native {

class M4aEncoder {
 public:
  virtual ~M4aEncoder() = default;

  // Reads the WAV at `input` and writes `output` (96 kbit/s). Blocking. Every failure is Audio
  // "recording: {}"; a failed encode leaves no output file behind.
  virtual std::expected<void, NativeError> encode_m4a(const std::filesystem::path& input,
                                                      const std::filesystem::path& output) = 0;
};

}  // namespace brunq::native
