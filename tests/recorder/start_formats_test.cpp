/*
 * Checks the conversions that surround the start of a recording: server answers, user state and
 * locale variables are read into values, and the meeting request is built from plain inputs. The
 * JSON is written in the tests, so no server is involved. In the answers tried here a field of the
 * wrong type counts as absent; for a created meeting's id that is an error, elsewhere a default or
 * no value takes its place. The tests share no state and can run in any order.
 */
#include "recorder/start_formats.h"

#include <gtest/gtest.h>

#include <map>

namespace brunq::recorder {
namespace {

using nlohmann::json;
using transcription::ChannelKind;
using transcription::TranscriptionProvider;

TEST(RecordingFeatures, OnlyABooleanFalseRefusesAndTheFirstRefusalWins) {
  struct Case {
    const char* name;
    json features;
    std::optional<api::ApiError> error;
  };
  const std::vector<Case> cases = {
      {"not an object", json::array({1, 2}), std::nullopt},
      {"empty", json::object(), std::nullopt},
      {"null", nullptr, std::nullopt},
      {"available as text", {{"recording", {{"available", "false"}}}}, std::nullopt},
      {"feature not an object", {{"recording", false}}, std::nullopt},
      {"recording refused without message",
       {{"recording", {{"available", false}}}},
       api::ApiError{"recording", "recording_unavailable", 403}},
      {"message not text",
       {{"recording", {{"available", false}, {"message", 7}}}},
       api::ApiError{"recording", "recording_unavailable", 403}},
      {"transcription refused with message",
       {{"recording", {{"available", true}}},
        {"cloud_transcription", {{"available", false}, {"message", "Upgrade to transcribe"}}}},
       api::ApiError{"Upgrade to transcribe", "cloud_transcription_unavailable", 403}},
      {"both refused: recording first",
       {{"recording", {{"available", false}, {"message", "no"}}},
        {"cloud_transcription", {{"available", false}, {"message", "nope"}}}},
       api::ApiError{"no", "recording_unavailable", 403}},
  };
  for (const Case& c : cases) {
    auto result = check_recording_features(c.features, true);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      // A refusal without a usable message falls back to the feature's key as the message, and the
      // code is that key with _unavailable added. recording with message 7 thus gives "recording",
      // "recording_unavailable" and 403.
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST(RecordingFeatures, NotesNeedThePreferenceAndTheFeature) {
  const json notes_off = {{"notes", {{"available", false}}}};
  // 0 is a number and not the boolean false, so it does not switch notes off.
  const json notes_odd = {{"notes", {{"available", 0}}}};
  // The star reads the value inside the result: whether notes are wanted, not whether the check
  // passed.
  EXPECT_TRUE(*check_recording_features(json::object(), true));
  EXPECT_FALSE(*check_recording_features(json::object(), false));
  EXPECT_FALSE(*check_recording_features(notes_off, true));
  EXPECT_TRUE(*check_recording_features(notes_odd, true));
}

TEST(TranscriptionSessionAnswer, ProviderMustBeExactAndMissingTextsReadEmpty) {
  // Names are compared as they stand: a capital letter or a trailing space already gives no
  // provider, and so do a number and null.
  const std::vector<std::pair<json, std::optional<TranscriptionProvider>>> providers = {
      {"deepgram", TranscriptionProvider::Deepgram}, {"soniox", TranscriptionProvider::Soniox},
      {"Deepgram", std::nullopt}, {"soniox ", std::nullopt}, {1, std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& [name, expected] : providers) {
    EXPECT_EQ(parse_transcription_session({{"provider", name}}).provider, expected) << name.dump();
  }
  const auto session = parse_transcription_session(
      {{"endpoint_slug", "dg-1"}, {"provider", "deepgram"}, {"url", 5}, {"token", "t"}, {"expires_at", nullptr}});
  // The number in url and the text that is absent read as empty, while a null expires_at becomes
  // no value, so the two kinds of missing stay apart.
  EXPECT_EQ(session, (TranscriptionSession{"dg-1", TranscriptionProvider::Deepgram, "", "t", "", std::nullopt}));
  EXPECT_EQ(parse_transcription_session({{"expires_at", "2026-01-01T00:00:00Z"}}).expires_at,
            "2026-01-01T00:00:00Z");
}

TEST(MeetingCreationBody, AMeetingCarriesTrimmedTitleFolderAndSeriesInSortedOrder) {
  MeetingBodyInputs inputs{.client_id = "c0ffee00-0000-4000-8000-000000000000",
                           .started_at = "2026-03-04T05:06:07.089Z",
                           .voice_note = false,
                           .channels = {ChannelKind::Microphone, ChannelKind::System},
                           .endpoint_slug = "dg-eu",
                           .title = "  Weekly sync \t",
                           .folder_id = "f1",
                           .series_uid = "s1"};
  // The comparison is on the dumped text, so it also fixes the key order; nlohmann::json keeps
  // object keys sorted.
  EXPECT_EQ(meeting_creation_body(inputs).dump(),
            R"({"client_id":"c0ffee00-0000-4000-8000-000000000000","folder_id":"f1","kind":"meeting",)"
            R"("manifest":{"captures_screen":false,"channels":["microphone","system"],)"
            R"("processing_mode":"cloud_enhanced","sync_enabled":true,"transcriber_id":"dg-eu",)"
            R"("transcriber_is_local":false},"series_uid":"s1","source":"desktop_linux",)"
            R"("started_at":"2026-03-04T05:06:07.089Z","title":"Weekly sync"})");
}

TEST(MeetingCreationBody, BlankTitlesAndVoiceNotesSendNoTitle) {
  MeetingBodyInputs meeting{.client_id = "c", .started_at = "t", .channels = {ChannelKind::Microphone},
                            .endpoint_slug = "s", .title = "   "};
  json body = meeting_creation_body(meeting);
  // Three spaces trim to nothing, and the key is left out instead of being sent empty.
  EXPECT_FALSE(body.contains("title"));
  EXPECT_FALSE(body.contains("folder_id"));

  MeetingBodyInputs note = meeting;
  // The copy is then given a title, a folder and a series, so their absence from the body comes
  // from voice_note alone.
  note.voice_note = true;
  note.title = "Idea";
  note.folder_id = "f";
  note.series_uid = "s";
  body = meeting_creation_body(note);
  EXPECT_EQ(body["kind"], "quick_thought");
  EXPECT_EQ(body["manifest"]["channels"], json::array({"microphone"}));
  for (const char* key : {"title", "folder_id", "series_uid"}) EXPECT_FALSE(body.contains(key)) << key;
}

TEST(CreatedMeetingId, OnlyANonEmptyTextIdIsAnId) {
  EXPECT_EQ(created_meeting_id({{"id", "m-1"}, {"organization_id", "o"}}), "m-1");
  const api::ApiError missing{"meeting created without an id", std::nullopt, 0};
  for (const json& answer : {json::object(), json{{"id", 12}}, json{{"id", ""}}, json(nullptr), json("m")}) {
    auto id = created_meeting_id(answer);
    ASSERT_FALSE(id.has_value()) << answer.dump();
    EXPECT_EQ(id.error(), missing);
  }
}

TEST(UserIdentity, ReadsIdAndTrimmedName) {
  EXPECT_EQ(user_identity_from_state({{"user", {{"id", "u1"}, {"first_name", "Ada"}, {"last_name", "Lovelace"}}}}),
            (UserIdentity{"u1", "Ada Lovelace"}));
  // A bad id does not spoil the name, and a single name part gets no space after it.
  EXPECT_EQ(user_identity_from_state({{"user", {{"id", 3}, {"first_name", "Ada"}}}}), (UserIdentity{std::nullopt, "Ada"}));
  // With no usable part the name has no value at all, not an empty text.
  EXPECT_EQ(user_identity_from_state({{"user", {{"id", "u1"}, {"last_name", nullptr}}}}),
            (UserIdentity{"u1", std::nullopt}));
  EXPECT_EQ(user_identity_from_state(json::object()), UserIdentity{});
}

TEST(LanguageHints, FromTheLocaleVariablesInOrder) {
  using Env = std::map<std::string, std::string>;
  // The variables are read in the order LANG, LC_ALL, LC_MESSAGES. A code must have two letters,
  // so C and fil give nothing, and it is lowered, PT-br to pt. A repeat of the code just before is
  // dropped, as with de twice, but fr, en, fr stays whole. en is added at the end only if it is
  // not there yet.
  const std::vector<std::pair<Env, std::vector<std::string>>> cases = {
      {{}, {"en"}},
      {{{"LANG", "de_DE.UTF-8"}}, {"de", "en"}},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "fr"}}, {"en", "fr"}},
      {{{"LANG", "C"}}, {"en"}},
      {{{"LANG", "fil_PH"}}, {"en"}},
      {{{"LC_ALL", "de"}, {"LC_MESSAGES", "de"}}, {"de", "en"}},
      {{{"LANG", "PT-br"}}, {"pt", "en"}},
      {{{"LANG", "fr.UTF-8"}, {"LC_ALL", "en_GB"}, {"LC_MESSAGES", "fr_FR"}}, {"fr", "en", "fr"}},
      {{{"LANG", "\xff\xfe"}}, {"en"}},
  };
  for (const auto& [env, expected] : cases) {
    auto lookup = [&env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(language_hints(lookup), expected) << (env.empty() ? "unset" : env.begin()->second);
  }
}

}  // namespace
}  // namespace brunq::recorder
