// Scripted stand-ins for the platform facilities (see native/platform.h). Each is configured by the test
// before use and records what it was asked; all are safe to call from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/fake/fake_audio_capture.h"
#include "native/platform.h"

namespace brunq::native::fake {

class FakeAudioDevices final : public AudioDevices {
 public:
  // Initially one device, "Fake Microphone", the default.
  void set(std::vector<std::string> names, std::optional<std::string> default_name);
  void fail_with(std::optional<NativeError> error);

  std::optional<std::string> default_input_name() override;
  std::expected<std::vector<std::string>, NativeError> input_device_names() override;

 private:
  std::mutex mutex_;
  std::vector<std::string> names_{"Fake Microphone"};
  std::optional<std::string> default_name_{"Fake Microphone"};
  std::optional<NativeError> error_;
};

class FakeMicrophoneSessions final : public MicrophoneSessions {
 public:
  void set(std::vector<std::uint32_t> pids);
  void fail_with(std::optional<NativeError> error);
  int scans() const;

  std::expected<std::vector<std::uint32_t>, NativeError> active_capture_pids() override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> pids_;
  std::optional<NativeError> error_;
  int scans_ = 0;
};

class FakeDesktopWindows final : public DesktopWindows {
 public:
  void set_windows(std::vector<TopLevelWindow> windows);
  // Processes without an entry can't be queried.
  void set_executable(std::uint32_t pid, std::optional<std::string> name);

  std::vector<TopLevelWindow> visible_windows() override;
  std::optional<std::string> process_executable_name(std::uint32_t pid) override;

 private:
  std::mutex mutex_;
  std::vector<TopLevelWindow> windows_;
  std::map<std::uint32_t, std::string> executables_;
};

// Windows with a scripted accessibility tree, by window id. A window without a script has no main landmark.
class FakeAccessibility final : public Accessibility {
 public:
  struct WindowScript {
    std::optional<ElementSnapshot> main;  // none: the landmark has gone (snapshots fail)
    std::vector<std::optional<std::string>> button_names;  // current names; none: the read fails
  };
  struct State;

  FakeAccessibility();
  // Scripts apply at once, also to windows already opened.
  void set_window(std::uint64_t window_id, WindowScript script);
  void remove_window(std::uint64_t window_id);
  void fail_with(std::optional<NativeError> error);

  std::expected<std::unique_ptr<AccessibilitySession>, NativeError> connect() override;

 private:
  std::shared_ptr<State> state_;
};

class FakeScreenCapture final : public ScreenCapture {
 public:
  // The primary screen's size; captures of it, or of an area, give pixels of a fixed pattern (see pixel_at).
  void set_screen(std::int32_t width, std::int32_t height);
  void set_monitor_at_pointer(std::optional<ScreenRect> rect);
  void fail_with(std::optional<NativeError> error);
  std::vector<std::optional<ScreenRect>> requests() const;

  // The pattern: blue = x mod 256, green = y mod 256, red = (x + y) mod 256, fourth byte 255, in virtual-screen
  // coordinates.
  static std::array<std::uint8_t, 4> pixel_at(std::int32_t x, std::int32_t y);

  std::expected<Screenshot, NativeError> capture_screen(std::optional<ScreenRect> area) override;
  std::optional<ScreenRect> monitor_at_pointer() override;
  std::string_view method() const override { return "a scripted screen"; }

 private:
  mutable std::mutex mutex_;
  std::int32_t width_ = 64;
  std::int32_t height_ = 48;
  std::optional<ScreenRect> monitor_{ScreenRect{0, 0, 64, 48}};
  std::optional<NativeError> error_;
  std::vector<std::optional<ScreenRect>> requests_;
};

// Writes a small placeholder file in place of the encoded audio ("fake m4a of " and the input's size).
class FakeM4aEncoder final : public M4aEncoder {
 public:
  void fail_with(std::optional<NativeError> error);
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> calls() const;

  std::expected<void, NativeError> encode_m4a(const std::filesystem::path& input,
                                              const std::filesystem::path& output) override;

 private:
  mutable std::mutex mutex_;
  std::optional<NativeError> error_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> calls_;
};

// Consent values by root and subkey (none stored at first), and whether the platform refuses.
class FakeMicrophoneConsent final : public MicrophoneConsent {
 public:
  void set_value(ConsentRoot root, std::string subkey, std::optional<std::string> value);
  void set_platform_denies(bool denies);
  // The values asked for, in order.
  std::vector<std::pair<ConsentRoot, std::string>> reads() const;

  std::optional<std::string> read_consent_value(ConsentRoot root, std::string_view subkey) override;
  bool platform_denies() override;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<ConsentRoot, std::string>, std::string> values_;
  bool denies_ = false;
  std::vector<std::pair<ConsentRoot, std::string>> reads_;
};

// A platform made of fakes, each reachable for scripting.
struct FakePlatform {
  std::shared_ptr<FakeAudioCapture> audio_capture = std::make_shared<FakeAudioCapture>();
  std::shared_ptr<FakeAudioDevices> audio_devices = std::make_shared<FakeAudioDevices>();
  std::shared_ptr<FakeMicrophoneSessions> microphone_sessions = std::make_shared<FakeMicrophoneSessions>();
  std::shared_ptr<FakeDesktopWindows> desktop_windows = std::make_shared<FakeDesktopWindows>();
  std::shared_ptr<FakeAccessibility> accessibility = std::make_shared<FakeAccessibility>();
  std::shared_ptr<FakeScreenCapture> screen_capture = std::make_shared<FakeScreenCapture>();
  std::shared_ptr<FakeM4aEncoder> m4a_encoder = std::make_shared<FakeM4aEncoder>();
  std::shared_ptr<FakeMicrophoneConsent> microphone_consent = std::make_shared<FakeMicrophoneConsent>();

  Platform platform() const;
};

}  // namespace brunq::native::fake
