// The call detection task: a pass every 2 s (every second while anything records, 5 s after a failed probe)
// that lists the microphone's users, decides the prompt card, and tells the service which call app a recorded
// meeting is; and the `detect_calls` command, the raw classification for the audio check. While nothing but
// this process holds the microphone, nothing records and no card is up, a pass changes nothing until a capture
// stream starts: where the platform can watch the streams, the task then waits for that (or for its next timed
// change, at most kCallsQuietLimit) instead of passing every 2 s.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "awareness/awareness_state.h"
#include "native/meeting_apps.h"
#include "store/preferences.h"

namespace brunq::core {
class AppState;
class CommandRegistry;
}  // namespace brunq::core
namespace brunq::host {
class Host;
}

namespace brunq::awareness {

inline constexpr auto kCallsIdlePeriod = std::chrono::seconds(2);
inline constexpr auto kCallsRecordingPeriod = std::chrono::seconds(1);
inline constexpr auto kCallsProbeErrorWait = std::chrono::seconds(5);
inline constexpr auto kCallsQuietLimit = std::chrono::seconds(60);
inline constexpr auto kDetectCallsBound = std::chrono::seconds(2);
inline constexpr std::string_view kMeetingPromptShown = "meeting_prompt_shown";

using ProbeResult = std::expected<std::vector<native::MicrophoneUser>, native::NativeError>;

// What a pass works with; the program's come from `calls_deps`, tests and benchmarks give their own.
struct CallsDeps {
  std::function<ProbeResult()> scan;  // blocking: runs on `blocking`
  boost::asio::any_io_executor blocking;
  // Blocking, on `blocking`: makes sure the platform tells `changed` of each start or end of a capture stream
  // (native::MicrophoneSessions::watch); answers whether it does. Unset: no watch, a pass every 2 s.
  std::function<bool(std::function<void()> changed)> watch;
  RecordingQuery recording;  // unset: nothing records
  std::function<boost::asio::awaitable<bool>()> signed_in;
  std::function<store::AccountPreferences()> preferences;
  std::function<void(const nlohmann::json& properties)> prompt_shown;  // the analytics event
  std::function<void(const CardUpdate&)> apply;
  std::function<boost::asio::awaitable<api::ApiResult>(std::string path, nlohmann::json body)> patch;
};

// How a pass ended, and so how long the task waits before the next one.
enum class PassEnd : std::uint8_t {
  idle,         // 2 s
  recording,    // 1 s
  probe_error,  // 5 s
  stop,         // the task ends: an unsupported or failed probe, or a broken calls lock
};

// The task's own memory between passes.
struct CallsTaskState {
  bool probe_failing = false;  // the last probe failed; its warning has been logged
  // Set by an idle pass that found nobody else on the microphone and no card up: until a capture stream
  // starts, the next pass that can change anything is the one that forgets a seen meeting page, `quiet_for`
  // from now.
  bool quiet = false;
  std::chrono::steady_clock::duration quiet_for{};
};

// One pass, without its closing wait.
boost::asio::awaitable<PassEnd> calls_pass(AwarenessState& state, CallsTaskState& task, const CallsDeps& deps,
                                           std::uint32_t own_pid);
// Passes until one says stop, each followed by its wait on the awareness clock.
boost::asio::awaitable<void> run_call_detection(AwarenessState& state, CallsDeps deps, std::uint32_t own_pid);

// The program's dependencies: the platform, recorder, service client, preferences and analytics of `app`, the
// prompt window on `host`, and `blocking` for the probe.
CallsDeps calls_deps(host::Host& host, std::shared_ptr<core::AppState> app, boost::asio::any_io_executor blocking);
// For the life of the process (or until a pass says stop), with this process's id read once.
boost::asio::awaitable<void> call_detection_task(host::Host& host, std::shared_ptr<core::AppState> app,
                                                 boost::asio::any_io_executor blocking);

// [{app, pid, executable, in_browser, window_title}] of every classified user but `own_pid`; nothing filtered.
nlohmann::ordered_json detected_calls_json(const std::vector<native::DetectedCall>& calls);
// The scan on `pool`, waited for at most `bound`, classified; the native error's text on failure, and a text
// of its own when the scan did not answer in time (it goes on in the background).
std::expected<nlohmann::ordered_json, std::string> detect_calls(std::function<ProbeResult()> scan,
                                                                boost::asio::any_io_executor pool,
                                                                std::uint32_t own_pid,
                                                                std::chrono::milliseconds bound = kDetectCallsBound);

// `detect_calls` (synchronous, main thread).
void register_calls_commands(core::CommandRegistry& registry);

}  // namespace brunq::awareness
