/*
 * Turns a NativeError into its display text by visiting its variant with one lambda per
 * alternative, so an alternative added without a lambda here does not compile.
 */
#include "native/native_error.h"

namespace brunq::native {

namespace {
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
}  // namespace

std::string fmt_native_error(const NativeError& error) {
  return std::visit(
      Overloaded{
          [](const NativeError::Unsupported& e) { return fmt::format("not supported on this platform: {}", e.what); },
          [](const NativeError::NoDevice& e) { return fmt::format("no audio device: {}", e.name); },
          [](const NativeError::Audio& e) { return fmt::format("audio: {}", e.message); },
          [](const NativeError::Screen& e) { return fmt::format("screenshot: {}", e.message); },
          [](const NativeError::Io& e) {
            // A zero code tests as false, so an Io made from text alone prints its message.
            if (!e.code) return fmt::format("io: {}", e.message);
            return fmt::format("io: {} (os error {})", e.code.message(), e.code.value());
          },
      },
      error.variant());
}

}  // namespace brunq::native
