// The microphone picker's commands: `list_microphones`, the level meter (`start_level_meter`,
// `stop_level_meter`) and the microphone permission (`microphone_allowed`, `open_microphone_settings`).
// Their failures are plain texts, not the command error object.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brunq::core {
class AppState;
class CommandRegistry;
}  // namespace brunq::core
namespace brunq::host {
class EventSink;
}
namespace brunq::native {
class AudioDevices;
class MicrophoneConsent;
}  // namespace brunq::native

namespace brunq::commands {

// The consent key and its subkey for desktop programs that are not packaged.
inline constexpr std::string_view kMicrophoneConsentKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
inline constexpr std::string_view kNonPackagedSuffix = "\\NonPackaged";
inline constexpr std::string_view kNoMicrophoneSettingsText = "not supported on this platform: microphone settings";

// [{"name", "is_default"}] in the system's order; the enumeration failure's text.
std::expected<nlohmann::ordered_json, std::string> list_microphones(native::AudioDevices& devices);

// Replaces any running meter: stops its captures, starts the microphone (none: the default input) and the
// system audio, and a meter thread that emits through `events` (a sink that has gone away ends the thread).
// Answers {"system", "system_error"}; fails with the microphone failure's text or the poisoned-lock text,
// leaving no meter.
std::expected<nlohmann::ordered_json, std::string> start_level_meter(core::AppState& state,
                                                                     std::optional<std::string> microphone,
                                                                     std::weak_ptr<host::EventSink> events);

// Stops the running meter's captures, if any; its thread ends once their channel closes. Fails only with the
// poisoned-lock text.
std::expected<void, std::string> stop_level_meter(core::AppState& state);

// Exactly "deny" in ASCII letters of any case.
bool is_consent_denial(std::string_view value);
// False when one of the three consent values (all read first, then judged in order) is a denial, or the
// platform itself refuses; true otherwise.
bool microphone_allowed(native::MicrophoneConsent& consent);

void register_microphone_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
