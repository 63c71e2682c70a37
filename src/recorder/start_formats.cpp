/*
 * Reads the service's JSON answers into typed values, builds the meeting creation body and derives
 * language hints from locale variables. The readers go through small helpers that accept any JSON
 * shape, so a wrong type becomes a default or none instead of an exception. Only the features
 * check and the created id report an error. Nothing is kept between calls.
 */
#include "recorder/start_formats.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/platform.h"
#include "base/text.h"

namespace brunq::recorder {

using nlohmann::json;

namespace {

// The pointer leads into `object`, so it must not outlive it. Null stands both for a missing key
// and for a value that is not an object; a member holding JSON null is still found.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// U8_NEXT moves `i` past one character and makes `c` negative on a malformed sequence. Its index
// is 32-bit, so the text must fit that range; empty text is valid.
bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

// A feature that is not an object has no "available" member to find, so even {"recording": false}
// counts as available.
bool feature_available(const json& features, std::string_view key) {
  const json* feature = member(features, key);
  if (!feature) return true;
  const json* available = member(*feature, "available");
  return !(available && available->is_boolean() && !available->get<bool>());
}

std::expected<bool, api::ApiError> check_recording_features(const json& features, bool notes_after_meeting) {
  for (std::string_view key : {std::string_view("recording"), std::string_view("cloud_transcription")}) {
    if (feature_available(features, key)) continue;
    const json* feature = member(features, key);
    // A missing feature counts as available, so here it exists and the key replaces only a missing
    // or non-text message. {"recording": {"available": false}} gives the message "recording" and
    // the code "recording_unavailable".
    std::string message = feature ? optional_text(*feature, "message").value_or(std::string(key)) : std::string(key);
    return std::unexpected(api::ApiError{std::move(message), std::string(key) + "_unavailable", 403});
  }
  // Unavailable notes are no error: the recording starts and just makes none.
  return notes_after_meeting && feature_available(features, "notes");
}

TranscriptionSession parse_transcription_session(const json& answer) {
  TranscriptionSession session;
  session.endpoint_slug = text_or_empty(answer, "endpoint_slug");
  // An unknown name leaves the provider none, which create_meeting turns into an error before any
  // meeting is created.
  if (auto name = optional_text(answer, "provider")) session.provider = transcription::provider_from_name(*name);
  session.url = text_or_empty(answer, "url");
  session.token = text_or_empty(answer, "token");
  session.model = text_or_empty(answer, "model");
  session.expires_at = optional_text(answer, "expires_at");
  return session;
}

json meeting_creation_body(const MeetingBodyInputs& inputs) {
  // json objects keep their members in key order, so the body goes out sorted.
  json body = json::object();
  body["client_id"] = inputs.client_id;
  body["source"] = std::string("desktop_") + std::string(base::platform::os());
  body["kind"] = inputs.voice_note ? "quick_thought" : "meeting";
  body["started_at"] = inputs.started_at;
  body["manifest"] = json{{"processing_mode", "cloud_enhanced"},
                          {"channels", transcription::channel_kinds_json(inputs.channels)},
                          {"captures_screen", false},
                          {"transcriber_id", inputs.endpoint_slug},
                          {"transcriber_is_local", false},
                          {"sync_enabled", true}};
  if (!inputs.voice_note) {
    if (inputs.title) {
      std::string_view trimmed = base::trim_white_space(*inputs.title);
      if (!trimmed.empty()) body["title"] = std::string(trimmed);
    }
    // Unlike the title, these go as given, even when empty.
    if (inputs.folder_id) body["folder_id"] = *inputs.folder_id;
    if (inputs.series_uid) body["series_uid"] = *inputs.series_uid;
  }
  return body;
}

std::expected<std::string, api::ApiError> created_meeting_id(const json& answer) {
  std::optional<std::string> id = optional_text(answer, "id");
  // Status 0 and no code, because the request itself succeeded and only its content is unusable.
  if (!id || id->empty()) return std::unexpected(api::ApiError{std::string(kMeetingWithoutIdText), std::nullopt, 0});
  return *id;
}

UserIdentity user_identity_from_state(const json& state) {
  UserIdentity identity;
  const json* user = member(state, "user");
  if (!user) return identity;
  identity.user_id = optional_text(*user, "id");
  // Trimming removes the joining space when a name is missing: "" and "Ann" give "Ann", while two
  // empty names leave only the space and so no display name.
  std::string full = text_or_empty(*user, "first_name") + " " + text_or_empty(*user, "last_name");
  std::string_view trimmed = base::trim_white_space(full);
  if (!trimmed.empty()) identity.display_name = std::string(trimmed);
  return identity;
}

std::vector<std::string> language_hints(const std::function<std::optional<std::string>(const char*)>& getenv) {
  std::vector<std::string> hints;
  for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
    std::optional<std::string> value = getenv(name);
    if (!value || !valid_utf8(*value)) continue;
    // "de_DE.UTF-8" gives "de", and a value without a separator is taken whole. "C.UTF-8" gives
    // "C", which the length test drops.
    std::string part = value->substr(0, value->find_first_of("-._"));
    if (part.size() != 2) continue;
    // The cast matters: std::tolower is undefined for negative values, which a plain char may
    // hold.
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    hints.push_back(std::move(part));
  }
  if (std::find(hints.begin(), hints.end(), "en") == hints.end()) hints.emplace_back("en");
  // Only neighbours are compared, which keeps the order: de, de, en becomes de, en, but de, en, de
  // stays whole.
  hints.erase(std::unique(hints.begin(), hints.end()), hints.end());
  return hints;
}

std::vector<std::string> language_hints_from_environment() {
  return language_hints([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied at once, since a later change to the environment may overwrite the text getenv points
    // to.
    return std::string(value);
  });
}

}  // namespace brunq::recorder
