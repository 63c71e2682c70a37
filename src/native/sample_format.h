// Sample formats an audio device may deliver, and the conversions of the accepted ones to 32-bit float.
//
// Accepted: F32 (copied unchanged), I16 (divided by 32767), I32 (scaled by 2^-31). Nothing is clipped: an
// I16 sample of -32768 becomes about -1.0000305. Every other format is refused with
// "unsupported sample format {}" and the format's name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "native/native_error.h"

namespace brunq::native {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
std::string_view sample_format_name(SampleFormat format);

bool is_accepted_sample_format(SampleFormat format);

// NativeError::Audio "unsupported sample format {}" with the format's name.
NativeError unsupported_sample_format(SampleFormat format);

// One sample, in single precision.
inline float sample_to_f32(float s) { return s; }
inline float sample_to_f32(std::int16_t s) { return static_cast<float>(s) / 32767.0f; }
inline float sample_to_f32(std::int32_t s) { return static_cast<float>(s) * 4.656612873077392578125e-10f; }

// A buffer, sample by sample in the order delivered (interleaving unchanged). Empty in, empty out.
std::vector<float> samples_to_f32(std::span<const float> in);
std::vector<float> samples_to_f32(std::span<const std::int16_t> in);
std::vector<float> samples_to_f32(std::span<const std::int32_t> in);

}  // namespace brunq::native
