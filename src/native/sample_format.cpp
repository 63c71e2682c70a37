/*
 * Names sample formats, tells which three are accepted, builds the error for a refused one, and
 * turns buffers of accepted samples into float vectors; the integer overloads share one template,
 * while float input is copied.
 */
#include "native/sample_format.h"

#include <fmt/format.h>

namespace brunq::native {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached for a value outside the enumerators, such as a cast integer; with no default case,
  // compilers can warn when a new enumerator is left out.
  return "?";
}

bool is_accepted_sample_format(SampleFormat format) {
  return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::I32;
}

NativeError unsupported_sample_format(SampleFormat format) {
  return NativeError::audio(fmt::format("unsupported sample format {}", sample_format_name(format)));
}

namespace {
// Output i comes from input i; the overload of sample_to_f32 picked by T sets the scale.
template <typename T>
std::vector<float> convert(std::span<const T> in) {
  std::vector<float> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = sample_to_f32(in[i]);
  return out;
}
}  // namespace

std::vector<float> samples_to_f32(std::span<const float> in) { return {in.begin(), in.end()}; }
std::vector<float> samples_to_f32(std::span<const std::int16_t> in) { return convert(in); }
std::vector<float> samples_to_f32(std::span<const std::int32_t> in) { return convert(in); }

}  // namespace brunq::native
