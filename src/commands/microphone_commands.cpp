/*
 * Backs the microphone picker: it lists inputs, runs a level meter and tells whether microphone
 * use is denied. Starting a meter empties the state's level_meter slot, starts the captures on one
 * channel and gives the receiving end to a detached thread, which turns chunks into events; the
 * capture handles go into the slot. That slot, used under its lock, is how a later start or stop
 * finds the running captures. The thread is not joined: it is left to end when its channel closes
 * or the event sink has gone. The registration at the end wraps these functions as commands and
 * hands their error texts on.
 */
#include "commands/microphone_commands.h"

#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/poisonable.h"
#include "base/thread_name.h"
#include "commands/level_meter.h"
#include "commands/log_targets.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/event_sink.h"
#include "native/audio_capture.h"
#include "native/audio_devices.h"
#include "native/microphone_consent.h"
#include "recorder/system_audio_mode.h"

namespace brunq::commands {

using namespace core;

namespace {

// Linux keeps 15 bytes of a thread's name.
constexpr std::string_view kMeterThreadName = "brunq-levels";

// Stops each capture in list order (microphone, then system audio) and releases them.
void stop_captures(std::optional<std::vector<native::CaptureHandle>>& slot) {
  // The slot is emptied before the first stop, so a second call finds nothing to stop. Both
  // callers hold the slot's lock.
  auto captures = std::exchange(slot, std::nullopt);
  if (!captures) return;
  for (auto& capture : *captures) native::stop_capture(capture);
}

// The thread owns its receiver but has only a weak reference to the sink, so it does not keep the
// sink alive between events. The lock is tried again for each payload; the first failure returns
// false, which ends level_meter_thread.
void spawn_meter_thread(native::ChunkReceiver chunks, bool system_started, std::weak_ptr<host::EventSink> events) {
  std::thread([chunks = std::move(chunks), system_started, events = std::move(events)]() mutable {
    base::set_current_thread_name(kMeterThreadName);
    // An exception leaving a thread function would end the whole process through std::terminate,
    // so it is logged here instead.
    try {
      level_meter_thread(std::move(chunks), system_started, [&events](const nlohmann::json& payload) {
        auto sink = events.lock();
        if (!sink) return false;
        sink->emit(kLevelsEvent, payload);
        return true;
      });
    } catch (const std::exception& e) {
      base::log::error(log_targets::commands, "level meter failed: {}", e.what());
    }
  }).detach();
}

struct MicrophoneArgs {
  std::optional<std::string> microphone;
  static constexpr auto fields = std::tuple{field("microphone", &MicrophoneArgs::microphone)};
};

}  // namespace

// Marks the default by comparing names, so two devices with the same name are both marked, and
// none is when the platform reports no default.
std::expected<nlohmann::ordered_json, std::string> list_microphones(native::AudioDevices& devices) {
  const std::optional<std::string> default_name = devices.default_input_name();
  auto names = devices.input_device_names();
  if (!names) return std::unexpected(native::fmt_native_error(names.error()));
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (auto& name : *names) {
    // Compared before the name is moved into the entry below.
    const bool is_default = default_name && *default_name == name;
    nlohmann::ordered_json entry;
    entry["name"] = std::move(name);
    entry["is_default"] = is_default;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<nlohmann::ordered_json, std::string> start_level_meter(AppState& state,
                                                                     std::optional<std::string> microphone,
                                                                     std::weak_ptr<host::EventSink> events) {
  // Held across both capture starts, so a concurrent start or stop waits for this one.
  auto slot = state.level_meter.lock();
  if (!slot) return std::unexpected(std::string(base::kPoisonedText));
  // The old meter is gone from here on, so a later failure leaves the slot empty rather than
  // holding stopped captures.
  stop_captures(slot->get());

  auto capture = state.platform.audio_capture;
  if (!capture)
    return std::unexpected(native::fmt_native_error(native::NativeError::unsupported("microphone capture")));

  // Both captures send into this one channel; the meter tells them apart by each chunk's source.
  auto [sender, receiver] = native::make_capture_channel();
  auto mic = capture->start_microphone(std::move(microphone), sender);
  if (!mic) return std::unexpected(native::fmt_native_error(mic.error()));

  std::optional<native::SystemAudioCapture> system;
  std::optional<std::string> system_error;
  // A failure here does not fail the command: the microphone alone is metered, each event has a
  // null system level and the reason goes into system_error.
  if (auto started = capture->start_system_audio(sender))
    system = std::move(*started);
  else
    system_error = native::fmt_native_error(started.error());
  // Only the capture threads hold senders now: the meter sees the channel closed once both have ended.
  sender.reset();

  spawn_meter_thread(std::move(receiver), system.has_value(), std::move(events));

  std::vector<native::CaptureHandle> captures;
  captures.push_back(std::move(*mic));
  // Only the handle member is moved out; system still has a value, so its mode can be read for the
  // answer below.
  if (system) captures.push_back(std::move(system->handle));
  slot->get() = std::move(captures);

  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  std::optional<native::SystemAudioMode> mode;
  if (system) mode = system->mode;
  recorder::serialize_system_audio_mode(answer, "system", mode);
  answer["system_error"] = system_error ? nlohmann::ordered_json(*system_error) : nlohmann::ordered_json(nullptr);
  return answer;
}

std::expected<void, std::string> stop_level_meter(AppState& state) {
  auto slot = state.level_meter.lock();
  if (!slot) return std::unexpected(std::string(base::kPoisonedText));
  stop_captures(slot->get());
  return {};
}

// The length test comes first and keeps the index inside kDeny: "DENY" folds letter by letter to
// "deny" and matches, while "deny " has five characters and does not.
bool is_consent_denial(std::string_view value) {
  constexpr std::string_view kDeny = "deny";
  if (value.size() != kDeny.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDeny[i]) return false;
  }
  return true;
}

bool microphone_allowed(native::MicrophoneConsent& consent) {
  const std::string key(kMicrophoneConsentKey);
  const std::string non_packaged = key + std::string(kNonPackagedSuffix);
  const std::array<std::optional<std::string>, 3> values = {
      consent.read_consent_value(native::ConsentRoot::LocalMachine, key),
      consent.read_consent_value(native::ConsentRoot::CurrentUser, key),
      consent.read_consent_value(native::ConsentRoot::CurrentUser, non_packaged),
  };
  // A missing value is not a denial, so with no denial recorded the platform's own verdict
  // decides.
  for (const auto& value : values)
    if (value && is_consent_denial(*value)) return false;
  return !consent.platform_denies();
}

void register_microphone_commands(CommandRegistry& registry) {
  registry.add_sync({.name = "list_microphones", .state = true}, [](CommandCall& call) -> CommandResult {
    auto devices = call.state->platform.audio_devices;
    if (!devices)
      return std::unexpected(native::fmt_native_error(native::NativeError::unsupported("audio devices")));
    auto entries = list_microphones(*devices);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return std::move(*entries);
  });

  registry.add_sync<MicrophoneArgs>({.name = "start_level_meter", .state = true},
                                    [](CommandCall& call, MicrophoneArgs args) -> CommandResult {
                      auto answer = start_level_meter(*call.state, std::move(args.microphone), call.context->events());
                      if (!answer) return std::unexpected(std::move(answer.error()));
                      return std::move(*answer);
                    });

  registry.add_sync({.name = "stop_level_meter", .state = true}, [](CommandCall& call) -> CommandResult {
    if (auto stopped = stop_level_meter(*call.state); !stopped) return std::unexpected(std::move(stopped.error()));
    return nullptr;
  });

  // Bounded: the sound server's probe gives up after a second, since this runs on the main thread.
  registry.add_sync({.name = "microphone_allowed", .state = true}, [](CommandCall& call) -> CommandResult {
    auto consent = call.state->platform.microphone_consent;
    // Without a consent reader on this platform the answer is true.
    return consent ? microphone_allowed(*consent) : true;
  });

  // No settings page governs a desktop program's microphone here: the answer says so and opens nothing.
  registry.add_async({.name = "open_microphone_settings"},
                     [](CommandCall) -> boost::asio::awaitable<CommandResult> {
                       co_return CommandResult(std::unexpect, kNoMicrophoneSettingsText);
                     });

  registry.add_event({.name = std::string(kLevelsEvent), .payload = "levels"});
}

}  // namespace brunq::commands
