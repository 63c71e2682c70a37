// The controls that script what the back end sees of the machine: the fake screen, the fake platform's
// microphone users and captures, the updater's installer and restarter, the task clock, and the recorder's
// switches as the shell and call detection read them.
#include <boost/asio/awaitable.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/headless_driver.h"
#include "app/log_targets.h"
#include "awareness/awareness_state.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/time.h"
#include "core/app_state.h"
#include "native/fake/fake_audio_capture.h"
#include "native/fake/fake_platform.h"
#include "native/native_error.h"
#include "native/recording_wav.h"
#include "shell/shell_state.h"
#include "shell/shortcuts.h"

namespace brunq::app::headless {

namespace {

using Answer = std::optional<ControlAnswer>;

// The failing requests a "screen" control may name.
constexpr std::pair<std::string_view, bool host::FakeScreen::*> kScreenFailures[] = {
    {"current_monitor", &host::FakeScreen::current_monitor_fails},
    {"primary_monitor", &host::FakeScreen::primary_monitor_fails},
    {"scale_factor", &host::FakeScreen::scale_factor_fails},
    {"outer_position", &host::FakeScreen::outer_position_fails},
    {"outer_size", &host::FakeScreen::outer_size_fails},
    {"is_visible", &host::FakeScreen::is_visible_fails},
    {"set_position", &host::FakeScreen::set_position_fails},
    {"set_size", &host::FakeScreen::set_size_fails},
    {"set_focusable", &host::FakeScreen::set_focusable_fails},
    {"set_focus", &host::FakeScreen::set_focus_fails},
};

host::Monitor monitor_from(const json& m) {
  host::Monitor mon;
  mon.name = m.value("name", "");
  mon.position = {m.value("x", 0), m.value("y", 0)};
  mon.size = {m.at("width").get<int>(), m.at("height").get<int>()};
  mon.work_position = {m.value("work_x", mon.position.x), m.value("work_y", mon.position.y)};
  mon.work_size = {m.value("work_width", mon.size.width), m.value("work_height", mon.size.height)};
  mon.scale_factor = m.value("scale", 1.0);
  return mon;
}

Answer screen(Harness& h, const json&, const json& line) {
  host::FakeScreen screen;
  for (const auto& m : line.value("monitors", json::array())) screen.monitors.push_back(monitor_from(m));
  if (line.contains("primary") && line["primary"].is_number_unsigned())
    screen.primary = line["primary"].get<std::size_t>();
  for (const auto& f : line.value("fails", json::array())) {
    std::string name = f.get<std::string>();
    auto known = std::ranges::find(kScreenFailures, name, [](const auto& entry) { return entry.first; });
    if (known == std::end(kScreenFailures)) return std::unexpected("unknown failing request " + name);
    screen.*(known->second) = true;
  }
  screen.no_current_monitor = line.value("no_current_monitor", false);
  screen.capture_protection = line.value("capture_protection", false);
  h.host.set_screen(std::move(screen));
  return json(nullptr);
}

Answer capture_protection(Harness& h, const json&, const json& line) {
  host::FakeScreen screen = h.host.screen();
  screen.capture_protection = line.value("supported", true);
  h.host.set_screen(std::move(screen));
  return json(nullptr);
}

// Stands in for the recorder: its queries answer these values, pausing is logged, and the shortcuts are
// refreshed as a start or stop does.
Answer recording(Harness& h, const json&, const json& line) {
  auto switches = std::make_shared<shell::RecordingSwitches>();
  switches->recording = line.value("active", false);
  switches->paused = line.value("paused", false);
  switches->muted = line.value("muted", false);
  auto& actions = h.backend.state()->shell->actions;
  actions.recording = [switches](core::Context&) -> boost::asio::awaitable<shell::RecordingSwitches> {
    co_return *switches;
  };
  actions.apply_paused = [switches](core::Context&, bool paused) -> boost::asio::awaitable<void> {
    switches->paused = paused;
    base::log::info(log_targets::headless, "recording: apply_paused({})", paused);
    co_return;
  };
  shell::refresh_shortcuts(h.backend);
  awareness::RecordingView view;
  view.active = switches->recording;
  view.voice_note = line.value("voice_note", false);
  if (line.contains("meeting_id") && line["meeting_id"].is_string())
    view.meeting_id = line["meeting_id"].get<std::string>();
  h.backend.state()->awareness->set_recording_query(
      [view]() -> boost::asio::awaitable<awareness::RecordingView> { co_return view; });
  return json(nullptr);
}

// One microphone user's pid: a number, or "self" for this process.
std::uint32_t user_pid(const json& user) {
  const json& p = user.at("pid");
  return p.is_string() && p.get<std::string>() == "self" ? static_cast<std::uint32_t>(::getpid())
                                                         : p.get<std::uint32_t>();
}

// Scripts the fake platform's microphone users: their pids, executables and one window per title. Without
// "users" it changes nothing. Answers how many listings the platform has made.
Answer microphone_users(Harness& h, const json&, const json& line) {
  auto& platform = h.backend.state()->platform;
  auto sessions = std::dynamic_pointer_cast<native::fake::FakeMicrophoneSessions>(platform.microphone_sessions);
  auto windows = std::dynamic_pointer_cast<native::fake::FakeDesktopWindows>(platform.desktop_windows);
  if (!sessions || !windows) return std::unexpected("not the fake platform");
  if (!line.contains("users")) return json{{"scans", sessions->scans()}};
  std::vector<std::uint32_t> pids;
  std::vector<native::TopLevelWindow> shown;
  for (const auto& user : line.value("users", json::array())) {
    const auto pid = user_pid(user);
    pids.push_back(pid);
    if (user.contains("executable")) windows->set_executable(pid, user["executable"].get<std::string>());
    for (const auto& title : user.value("titles", std::vector<std::string>{}))
      shown.push_back({shown.size() + 1, pid, title});
  }
  windows->set_windows(std::move(shown));
  std::optional<native::NativeError> failure;
  if (line.contains("fails") && line["fails"].is_string()) {
    const std::string text = line["fails"].get<std::string>();
    failure = text == "unsupported" ? native::NativeError::unsupported("no list of the microphone's users")
                                    : native::NativeError::audio(text);
  }
  sessions->fail_with(std::move(failure));
  sessions->set(std::move(pids));
  return json{{"scans", sessions->scans()}};
}

// A fake capture stream of a 16-bit PCM WAV file (canonical header) in 20 ms chunks.
std::expected<native::fake::FakeStream, std::string> wav_stream(const std::filesystem::path& path) {
  native::fake::FakeStream stream;
  std::ifstream in(path, std::ios::binary);
  unsigned char header[28] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::unexpected("cannot read " + path.string());
  const std::uint16_t file_channels = static_cast<std::uint16_t>(header[22] | header[23] << 8);
  const std::uint32_t rate = header[24] | header[25] << 8 | header[26] << 16 | static_cast<std::uint32_t>(header[27]) << 24;
  auto samples = native::read_recording_samples(path);
  if (!samples) return std::unexpected(native::fmt_native_error(samples.error()));
  if (file_channels == 0 || rate == 0) return std::unexpected("not a PCM WAV file: " + path.string());
  stream.sample_rate = rate;
  stream.channels = file_channels;
  const std::size_t per_chunk = static_cast<std::size_t>(rate / 50) * file_channels;
  for (std::size_t at = 0; at < samples->size(); at += per_chunk) {
    std::vector<float> chunk;
    for (std::size_t i = at; i < std::min(samples->size(), at + per_chunk); ++i) chunk.push_back((*samples)[i] / 32768.0f);
    stream.chunks.push_back(std::move(chunk));
  }
  if (stream.chunks.empty()) return std::unexpected("no audio in " + path.string());
  return stream;
}

// A fake capture stream from {"wav": path}, {"tone": Hz} or null (the start fails), played at real-time pace
// in 20 ms chunks, over and over; with "on_task_clock": true, at the pace of `task_clock` instead, so that a
// source holds its audio back until the test moves that clock.
std::expected<native::fake::FakeStream, std::string> fake_stream(const json& source, std::uint16_t channels,
                                                                 const std::shared_ptr<base::TaskClock>& task_clock) {
  native::fake::FakeStream stream;
  if (source.is_null()) {
    stream.start = native::fake::FakeStart::Fail;
    stream.start_error = native::NativeError::audio("no such source in this run");
    return stream;
  }
  if (source.contains("tone")) {
    stream.channels = channels;
    stream.chunks = native::fake::FakeStream::tone(48000, channels, source["tone"].get<double>(), 960, 50);
  } else if (source.contains("wav")) {
    auto read = wav_stream(source["wav"].get<std::string>());
    if (!read) return read;
    stream = std::move(*read);
  } else {
    return std::unexpected(std::string("expected \"wav\" or \"tone\""));
  }
  stream.interval = std::chrono::milliseconds(20);
  stream.after_chunks = native::fake::FakeEnd::Repeat;
  if (source.value("on_task_clock", false)) stream.pace_clock = task_clock;
  return stream;
}

Answer fake_capture(Harness& h, const json&, const json& line) {
  auto fake = std::dynamic_pointer_cast<native::fake::FakeAudioCapture>(h.backend.state()->platform.audio_capture);
  if (!fake) return std::unexpected("not the fake platform");
  // The harness's clock outlives the back end and its captures: not owned here.
  const std::shared_ptr<base::TaskClock> task_clock(std::shared_ptr<void>(), &h.clock);
  for (const char* source : {"microphone", "system"}) {
    if (!line.contains(source)) continue;
    const bool system = std::string_view(source) == "system";
    auto stream = fake_stream(line[source], system ? 2 : 1, task_clock);
    if (!stream) return std::unexpected(stream.error());
    if (system) fake->set_system_audio(std::move(*stream));
    else fake->set_microphone(std::move(*stream));
  }
  return json(nullptr);
}

// The fake installer and restarter: a text makes every later install or restart fail with it, null makes them
// succeed, an absent key changes nothing.
Answer updater(Harness& h, const json&, const json& line) {
  auto failure = [&](const char* key) -> std::optional<std::string> {
    return line[key].is_string() ? std::optional(line[key].get<std::string>()) : std::nullopt;
  };
  if (line.contains("install_fails")) h.installer.fail_with(failure("install_fails"));
  if (line.contains("restart_fails")) h.restarter.fail_with(failure("restart_fails"));
  json installed = json::array();
  for (const auto& package : h.installer.installed())
    installed.push_back(base::base64_encode(std::span<const std::uint8_t>(package)));
  return json{{"installed", installed}, {"restarts", h.restarter.restarts()}};
}

// Moves the task clock: "set" the wall time, then "advance" both clocks; answers the time and the sleepers.
Answer clock(Harness& h, const json&, const json& line) {
  std::size_t woken = 0;
  if (line.contains("set")) {
    auto t = base::parse_rfc3339(line["set"].get<std::string>());
    if (!t) throw std::invalid_argument("\"set\" is not an RFC 3339 time");
    woken += h.clock.set(*t);
  }
  if (line.contains("advance")) {
    std::chrono::duration<double> seconds(line["advance"].get<double>());
    woken += h.clock.advance(std::chrono::duration_cast<base::TaskClock::Duration>(seconds));
  }
  json sleepers = json::array();
  for (const auto& s : h.clock.sleepers())
    sleepers.push_back({{"clock", s.monotonic ? "monotonic" : "wall"},
                        {"remaining", std::chrono::duration<double>(s.remaining).count()}});
  return json{{"now", base::format_rfc3339(h.clock.now())}, {"woken", woken}, {"sleepers", sleepers}};
}

}  // namespace

void add_fake_controls(ControlTable& table) {
  table.emplace("screen", screen);
  table.emplace("capture_protection", capture_protection);
  table.emplace("recording", recording);
  table.emplace("microphone_users", microphone_users);
  table.emplace("fake_capture", fake_capture);
  table.emplace("updater", updater);
  table.emplace("clock", clock);
}

}  // namespace brunq::app::headless
