/*
 * Both overloads forward to one template, so nlohmann's sorted and insertion-ordered objects get
 * the same member.
 */
#include "recorder/system_audio_mode.h"

#include <string>

namespace brunq::recorder {

namespace {

template <typename Json>
void write_mode(Json& object, std::string_view key, std::optional<native::SystemAudioMode> mode) {
  // Without a mode this stays null, and the key is still written rather than left out.
  Json value = nullptr;
  if (mode) value = native::system_audio_mode_name(*mode);
  // Replaces a value already under the key; an array or scalar `object` makes operator[] throw.
  object[std::string(key)] = std::move(value);
}

}  // namespace

void serialize_system_audio_mode(nlohmann::json& object, std::string_view key,
                                 std::optional<native::SystemAudioMode> mode) {
  write_mode(object, key, mode);
}

void serialize_system_audio_mode(nlohmann::ordered_json& object, std::string_view key,
                                 std::optional<native::SystemAudioMode> mode) {
  write_mode(object, key, mode);
}

}  // namespace brunq::recorder
