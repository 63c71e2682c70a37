// The error of every fallible operation of the native layer. Callers only ever show it through its display
// form, `fmt_native_error`.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace brunq::native {

class NativeError {
 public:
  // "not supported on this platform: {}": a fixed text naming what is missing.
  struct Unsupported {
    std::string_view what;
    bool operator==(const Unsupported&) const = default;
  };
  // "no audio device: {}": the device name asked for, or "default microphone".
  struct NoDevice {
    std::string name;
    bool operator==(const NoDevice&) const = default;
  };
  // "audio: {}": any failure of the audio system, of a start, or of the other native operations.
  struct Audio {
    std::string message;
    bool operator==(const Audio&) const = default;
  };
  // "screenshot: {}": a screen that could not be captured, in plain words (the desktop refused, offers no way,
  // the user cancelled...).
  struct Screen {
    std::string message;
    bool operator==(const Screen&) const = default;
  };
  // "io: {}": an operating-system error (for example a thread the system refused to create), or, without a
  // code, a failure described by its text alone (for example a file too short to hold a header).
  struct Io {
    std::error_code code;
    std::string message;  // set only when there is no code
    bool operator==(const Io&) const = default;
  };
  using Variant = std::variant<Unsupported, NoDevice, Audio, Screen, Io>;

  static NativeError unsupported(std::string_view what) { return NativeError(Unsupported{what}); }
  static NativeError no_device(std::string name) { return NativeError(NoDevice{std::move(name)}); }
  static NativeError audio(std::string message) { return NativeError(Audio{std::move(message)}); }
  static NativeError screen(std::string message) { return NativeError(Screen{std::move(message)}); }
  static NativeError io(std::error_code code) { return NativeError(Io{code, {}}); }
  static NativeError io(std::string message) { return NativeError(Io{{}, std::move(message)}); }

  explicit NativeError(Variant v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  bool operator==(const NativeError&) const = default;

 private:
  Variant v_;
};

// The display form: "not supported on this platform: {}", "no audio device: {}", "audio: {}", "screenshot: {}",
// "io: {}" (the system's text and "(os error N)", or the message of an error without a code).
std::string fmt_native_error(const NativeError& error);

}  // namespace brunq::native

template <>
struct fmt::formatter<brunq::native::NativeError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const brunq::native::NativeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(brunq::native::fmt_native_error(e), ctx);
  }
};
