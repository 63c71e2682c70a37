/*
 * Implements in-memory fakes of the native services, scripted through setters and read back
 * through the interface methods that code under test calls. Each fake guards its script with its
 * own mutex, so a test may change it while another thread is calling, and the change shows from
 * the next call on. Where a fake has fail_with, the error stays in force until it is replaced or
 * cleared with none. The accessibility fake is split over several objects that share one state and
 * look it up again on each call. At the end, FakePlatform::platform gathers the fakes into one
 * Platform.
 */
#include "base/variant_move_warning.h"
#include "native/fake/fake_platform.h"

#include <fstream>
#include <system_error>

BRUNQ_SILENCE_VARIANT_MOVE_BEGIN

namespace brunq::native::fake {

// ---- audio devices

void FakeAudioDevices::set(std::vector<std::string> names, std::optional<std::string> default_name) {
  std::lock_guard g(mutex_);
  names_ = std::move(names);
  default_name_ = std::move(default_name);
}

void FakeAudioDevices::fail_with(std::optional<NativeError> error) {
  std::lock_guard g(mutex_);
  error_ = std::move(error);
}

// A stored error doesn't affect this call; it only makes the listing of names fail.
std::optional<std::string> FakeAudioDevices::default_input_name() {
  std::lock_guard g(mutex_);
  return default_name_;
}

std::expected<std::vector<std::string>, NativeError> FakeAudioDevices::input_device_names() {
  std::lock_guard g(mutex_);
  // The error wins over the names but leaves them in place, so clearing it brings the same list
  // back.
  if (error_) return std::unexpected(*error_);
  return names_;
}

// ---- microphone sessions

void FakeMicrophoneSessions::set(std::vector<std::uint32_t> pids) {
  std::lock_guard g(mutex_);
  pids_ = std::move(pids);
}

void FakeMicrophoneSessions::fail_with(std::optional<NativeError> error) {
  std::lock_guard g(mutex_);
  error_ = std::move(error);
}

int FakeMicrophoneSessions::scans() const {
  std::lock_guard g(mutex_);
  return scans_;
}

std::expected<std::vector<std::uint32_t>, NativeError> FakeMicrophoneSessions::active_capture_pids() {
  std::lock_guard g(mutex_);
  // Counted before the error check, so failed scans are included in scans().
  ++scans_;
  if (error_) return std::unexpected(*error_);
  return pids_;
}

// ---- desktop windows

void FakeDesktopWindows::set_windows(std::vector<TopLevelWindow> windows) {
  std::lock_guard g(mutex_);
  windows_ = std::move(windows);
}

void FakeDesktopWindows::set_executable(std::uint32_t pid, std::optional<std::string> name) {
  std::lock_guard g(mutex_);
  // None forgets the pid, and its lookup then answers like a process that can't be queried.
  if (name) {
    executables_[pid] = *name;
  } else {
    executables_.erase(pid);
  }
}

std::vector<TopLevelWindow> FakeDesktopWindows::visible_windows() {
  std::lock_guard g(mutex_);
  // The list goes out as it was set, with no filtering, so a script has to leave out untitled or
  // hidden windows itself.
  return windows_;
}

std::optional<std::string> FakeDesktopWindows::process_executable_name(std::uint32_t pid) {
  std::lock_guard g(mutex_);
  auto it = executables_.find(pid);
  if (it == executables_.end()) return std::nullopt;
  return it->second;
}

// ---- accessibility

struct FakeAccessibility::State {
  std::mutex mutex;
  std::map<std::uint64_t, WindowScript> windows;
  // Read only by connect(): a session opened earlier goes on working after fail_with.
  std::optional<NativeError> error;

  // Gives a copy, so callers read it without holding the lock and see one consistent script even
  // if a setter runs meanwhile. None means the window isn't scripted or was removed.
  std::optional<WindowScript> script(std::uint64_t id) {
    std::lock_guard g(mutex);
    auto it = windows.find(id);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  }
};

namespace {

// Refers to a button by window id and position, not by its text. If the script is replaced, the
// element at index 1 reads the new second entry, or none when only one is left.
class FakeElement final : public AccessibleElement {
 public:
  FakeElement(std::shared_ptr<FakeAccessibility::State> state, std::uint64_t window, std::size_t index)
      : state_(std::move(state)), window_(window), index_(index) {}
  std::optional<std::string> current_name() override {
    auto s = state_->script(window_);
    if (!s || index_ >= s->button_names.size()) return std::nullopt;
    return s->button_names[index_];
  }

 private:
  std::shared_ptr<FakeAccessibility::State> state_;
  std::uint64_t window_;
  std::size_t index_;
};

// Keeps only the window's id, so one removed after opening yields no snapshot and no buttons
// instead of stale data.
class FakeWindow final : public AccessibleWindow {
 public:
  FakeWindow(std::shared_ptr<FakeAccessibility::State> state, std::uint64_t window)
      : state_(std::move(state)), window_(window) {}
  std::optional<ElementSnapshot> snapshot_main() override {
    auto s = state_->script(window_);
    if (!s) return std::nullopt;
    return s->main;
  }
  std::vector<std::unique_ptr<AccessibleElement>> find_buttons() override {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    auto s = state_->script(window_);
    if (!s) return out;
    for (std::size_t i = 0; i < s->button_names.size(); ++i)
      out.push_back(std::make_unique<FakeElement>(state_, window_, i));
    return out;
  }

 private:
  std::shared_ptr<FakeAccessibility::State> state_;
  std::uint64_t window_;
};

class FakeSession final : public AccessibilitySession {
 public:
  explicit FakeSession(std::shared_ptr<FakeAccessibility::State> state) : state_(std::move(state)) {}
  std::unique_ptr<AccessibleWindow> open_window(const TopLevelWindow& window) override {
    auto s = state_->script(window.id);
    // A window scripted without a main element can't be opened, just like an unknown one; both
    // give null.
    if (!s || !s->main) return nullptr;
    return std::make_unique<FakeWindow>(state_, window.id);
  }

 private:
  std::shared_ptr<FakeAccessibility::State> state_;
};

}  // namespace

FakeAccessibility::FakeAccessibility() : state_(std::make_shared<State>()) {}

void FakeAccessibility::set_window(std::uint64_t window_id, WindowScript script) {
  std::lock_guard g(state_->mutex);
  state_->windows[window_id] = std::move(script);
}

void FakeAccessibility::remove_window(std::uint64_t window_id) {
  std::lock_guard g(state_->mutex);
  state_->windows.erase(window_id);
}

void FakeAccessibility::fail_with(std::optional<NativeError> error) {
  std::lock_guard g(state_->mutex);
  state_->error = std::move(error);
}

std::expected<std::unique_ptr<AccessibilitySession>, NativeError> FakeAccessibility::connect() {
  {
    std::lock_guard g(state_->mutex);
    if (state_->error) return std::unexpected(*state_->error);
  }
  return std::make_unique<FakeSession>(state_);
}

// ---- screen capture

void FakeScreenCapture::set_screen(std::int32_t width, std::int32_t height) {
  std::lock_guard g(mutex_);
  width_ = width;
  height_ = height;
}

void FakeScreenCapture::set_monitor_at_pointer(std::optional<ScreenRect> rect) {
  std::lock_guard g(mutex_);
  monitor_ = rect;
}

void FakeScreenCapture::fail_with(std::optional<NativeError> error) {
  std::lock_guard g(mutex_);
  error_ = std::move(error);
}

std::vector<std::optional<ScreenRect>> FakeScreenCapture::requests() const {
  std::lock_guard g(mutex_);
  return requests_;
}

// The colour encodes the screen position modulo 256, so a test can work out the pixel expected
// anywhere: (300, 10) gives 44, 10, 54, 255. Negative coordinates wrap as well, -1 becoming 255.
std::array<std::uint8_t, 4> FakeScreenCapture::pixel_at(std::int32_t x, std::int32_t y) {
  return {static_cast<std::uint8_t>(x & 0xff), static_cast<std::uint8_t>(y & 0xff),
          static_cast<std::uint8_t>((x + y) & 0xff), 255};
}

std::expected<Screenshot, NativeError> FakeScreenCapture::capture_screen(std::optional<ScreenRect> area) {
  std::lock_guard g(mutex_);
  // Recorded before any check, so refused requests are listed too; a full-screen request is kept
  // as none.
  requests_.push_back(area);
  if (error_) return std::unexpected(*error_);
  // A given area is used as it is, without clipping to the screen size.
  ScreenRect r = area.value_or(ScreenRect{0, 0, width_, height_});
  if (r.width <= 0 || r.height <= 0) return std::unexpected(NativeError::screen("no screen"));
  Screenshot shot{r.width, r.height, {}};
  // Widened before multiplying, because the byte count can exceed 32 bits: 30000 x 20000 x 4 is
  // 2.4 billion.
  shot.pixels.reserve(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 4);
  for (std::int32_t y = 0; y < r.height; ++y)
    for (std::int32_t x = 0; x < r.width; ++x) {
      // Coordinates are offset by the area's origin, so an area starting at (100, 50) begins with
      // the pixel 100, 50, 150, 255.
      auto px = pixel_at(r.x + x, r.y + y);
      shot.pixels.insert(shot.pixels.end(), px.begin(), px.end());
    }
  return shot;
}

std::optional<ScreenRect> FakeScreenCapture::monitor_at_pointer() {
  std::lock_guard g(mutex_);
  return monitor_;
}

// ---- M4A encoder

void FakeM4aEncoder::fail_with(std::optional<NativeError> error) {
  std::lock_guard g(mutex_);
  error_ = std::move(error);
}

std::vector<std::pair<std::filesystem::path, std::filesystem::path>> FakeM4aEncoder::calls() const {
  std::lock_guard g(mutex_);
  return calls_;
}

std::expected<void, NativeError> FakeM4aEncoder::encode_m4a(const std::filesystem::path& input,
                                                            const std::filesystem::path& output) {
  std::lock_guard g(mutex_);
  calls_.emplace_back(input, output);
  if (error_) return std::unexpected(*error_);
  std::error_code ec;
  // The error_code overload turns a missing input into a returned error rather than an exception,
  // before the output is touched.
  auto size = std::filesystem::file_size(input, ec);
  if (ec) return std::unexpected(NativeError::audio("recording: " + ec.message()));
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << "fake m4a of " << size;
  // Closing flushes the buffer, so the check below catches a failed write as well as a failed
  // open.
  out.close();
  if (!out) {
    // Leaves no partial output behind; the outcome of the removal itself is ignored.
    std::filesystem::remove(output, ec);
    return std::unexpected(NativeError::audio("recording: couldn't write " + output.string()));
  }
  return {};
}

// ---- the bundle

void FakeMicrophoneConsent::set_value(ConsentRoot root, std::string subkey, std::optional<std::string> value) {
  std::lock_guard g(mutex_);
  // The root is part of the key, so the same subkey under two roots holds two separate values.
  auto key = std::make_pair(root, std::move(subkey));
  if (value)
    values_[key] = std::move(*value);
  else
    values_.erase(key);
}

void FakeMicrophoneConsent::set_platform_denies(bool denies) {
  std::lock_guard g(mutex_);
  denies_ = denies;
}

std::vector<std::pair<ConsentRoot, std::string>> FakeMicrophoneConsent::reads() const {
  std::lock_guard g(mutex_);
  return reads_;
}

std::optional<std::string> FakeMicrophoneConsent::read_consent_value(ConsentRoot root, std::string_view subkey) {
  std::lock_guard g(mutex_);
  auto key = std::make_pair(root, std::string(subkey));
  // Lookups that find nothing are recorded too, so reads() shows the full order in which keys were
  // tried.
  reads_.push_back(key);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool FakeMicrophoneConsent::platform_denies() {
  std::lock_guard g(mutex_);
  return denies_;
}

// The fakes are passed by position, so their order here has to follow Platform's own.
Platform FakePlatform::platform() const {
  return Platform{audio_capture, audio_devices,  microphone_sessions, desktop_windows,
                  accessibility, screen_capture, m4a_encoder,         microphone_consent};
}

}  // namespace brunq::native::fake

BRUNQ_SILENCE_VARIANT_MOVE_END
