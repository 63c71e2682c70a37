// The service formats and small decisions of a recording's start: the features check, the transcription
// session answer, the meeting creation body, the signed-in user read from "/state", and the language hints
// the provider streams get.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "transcription/channel_kind.h"
#include "transcription/stream_settings.h"

namespace brunq::recorder {

// Whether a feature of the GET "/policy/features" answer is available: only a boolean false says no. A
// missing member, or an answer that is not a non-empty object, counts as an empty feature (available).
bool feature_available(const nlohmann::json& features, std::string_view key);

// The start's features check: "recording", then "cloud_transcription"; the first unavailable one fails with
// status 403, code "<key>_unavailable" and the feature's "message" text (the key when there is none). On
// success, whether notes are generated at the end: `notes_after_meeting` and the "notes" feature.
std::expected<bool, api::ApiError> check_recording_features(const nlohmann::json& features,
                                                            bool notes_after_meeting);

// The answer of POST "/transcription/sessions". Missing or non-text fields read as empty text (`expires_at`
// as none); `provider` is none for anything but exactly "deepgram" or "soniox".
struct TranscriptionSession {
  std::string endpoint_slug;
  std::optional<transcription::TranscriptionProvider> provider;
  std::string url;
  std::string token;
  std::string model;
  std::optional<std::string> expires_at;
  bool operator==(const TranscriptionSession&) const = default;
};
TranscriptionSession parse_transcription_session(const nlohmann::json& answer);

inline constexpr std::string_view kUnknownProviderText = "unknown transcription provider";
inline constexpr std::string_view kMeetingWithoutIdText = "meeting created without an id";

// What the meeting creation body is made of besides the fixed members.
struct MeetingBodyInputs {
  std::string client_id;   // a new random UUID
  std::string started_at;  // RFC 3339, taken when the body is built
  bool voice_note = false;
  std::vector<transcription::ChannelKind> channels;
  std::string endpoint_slug;
  std::optional<std::string> title;
  std::optional<std::string> folder_id;
  std::optional<std::string> series_uid;
};
// The body of POST "/meetings", members in sorted key order. Title, folder and series go only with a meeting
// (never a voice note); the title only when its trimmed form is not empty, and then trimmed.
nlohmann::json meeting_creation_body(const MeetingBodyInputs& inputs);

// The meeting id of the POST "/meetings" answer: a non-empty text `id`, else "meeting created without an id".
std::expected<std::string, api::ApiError> created_meeting_id(const nlohmann::json& answer);

// The signed-in user as GET "/state" gives it: `user.id` when it is text, and the display name (first name, a
// space, last name, trimmed; none when that is empty).
struct UserIdentity {
  std::optional<std::string> user_id;
  std::optional<std::string> display_name;
  bool operator==(const UserIdentity&) const = default;
};
UserIdentity user_identity_from_state(const nlohmann::json& state);

// The provider streams' language hints from LANG, LC_ALL and LC_MESSAGES (in that order) as `getenv` reads
// them: the part before the first "-", "." or "_", kept lower-cased when exactly two bytes long; "en" added
// when absent; a hint equal to the one just before it dropped.
std::vector<std::string> language_hints(
    const std::function<std::optional<std::string>(const char*)>& getenv);
// The same from the process environment.
std::vector<std::string> language_hints_from_environment();

}  // namespace brunq::recorder
