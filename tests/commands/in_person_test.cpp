// The pieces of the in-person switch that read service answers: the features refusal and the stream settings
// a transcription-session answer leaves; and a room voice's default name.
#include "commands/in_person.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brunq::commands {
namespace {

using nlohmann::json;

// A refusal needs the boolean false at in_person_meetings.available. Missing, mistyped or
// malformed answers let the switch go on, so an odd service answer does not block the user.
TEST(InPersonRefusal, OnlyAnAvailableThatIsFalseRefuses) {
  struct Case {
    const char* name;
    json features;
    // When the refusal carries no text message, the feature's key stands in for it, as in the
    // second and third cases.
    std::optional<std::string> message;  // none: not refused
  };
  const Case cases[] = {
      {"false with a message", {{"in_person_meetings", {{"available", false}, {"message", "Ask your admin"}}}},
       "Ask your admin"},
      {"false without a message", {{"in_person_meetings", {{"available", false}}}}, "in_person_meetings"},
      {"false with a message that is no text", {{"in_person_meetings", {{"available", false}, {"message", 3}}}},
       "in_person_meetings"},
      {"true", {{"in_person_meetings", {{"available", true}, {"message", "no"}}}}, std::nullopt},
      {"available as a text", {{"in_person_meetings", {{"available", "false"}}}}, std::nullopt},
      {"available missing", {{"in_person_meetings", {{"message", "no"}}}}, std::nullopt},
      {"feature missing", {{"ask", {{"available", false}}}}, std::nullopt},
      {"feature not an object", {{"in_person_meetings", false}}, std::nullopt},
      {"answer not an object", json::array({false}), std::nullopt},
      {"answer null", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = in_person_refusal(c.features);
    // Stops the test on a mismatch, so the dereferences below run only when both the refusal and
    // the expected message exist.
    ASSERT_EQ(refused.has_value(), c.message.has_value());
    if (!refused) continue;
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->error, "in_person_unavailable");
    EXPECT_EQ(refused->message, *c.message);
  }
}

// The settings are merged field by field: a text in the answer replaces the current value, and
// languages and terms carry over from the current settings.
TEST(InPersonSettings, TheAnswerReplacesWhatItHasAndTheTokenIsNeverEmptied) {
  transcription::StreamSettings current;
  current.url = "wss://old";
  current.token = "old-key";
  current.model = "old-model";
  current.languages = {"en"};
  current.terms = {"Brunq"};

  auto whole = in_person_settings(current, {{"token", "new-key"}, {"url", "wss://new"}, {"model", "m2"}}, true);
  EXPECT_EQ(whole.token, "new-key");
  EXPECT_EQ(whole.url, "wss://new");
  EXPECT_EQ(whole.model, "m2");
  EXPECT_TRUE(whole.in_person);
  EXPECT_EQ(whole.languages, current.languages);
  EXPECT_EQ(whole.terms, current.terms);

  // A null url and a numeric model count as absent, so the old values stay while the new token is
  // still taken.
  auto token_only = in_person_settings(current, {{"token", "new-key"}, {"url", nullptr}, {"model", 7}}, true);
  EXPECT_EQ(token_only.token, "new-key");
  EXPECT_EQ(token_only.url, "wss://old");
  EXPECT_EQ(token_only.model, "old-model");

  // No usable key: the current one stays, so the streams opened next can still authenticate.
  for (const json& answer : {json{{"url", "wss://new"}}, json{{"token", nullptr}, {"url", "wss://new"}}, json(nullptr)}) {
    SCOPED_TRACE(answer.dump());
    // Starting from true shows that the flag comes from the last argument and is not carried over
    // from the current settings.
    current.in_person = true;
    auto kept = in_person_settings(current, answer, false);
    EXPECT_EQ(kept.token, "old-key");
    EXPECT_FALSE(kept.in_person);
  }
}

// Every leading s is dropped, not just one, and the rest is kept without checking that it is a
// number: "ss12" gives "12" and "sam" gives "am". A label made only of s leaves nothing, so the
// name ends in the space after "Speaker".
TEST(DefaultVoiceName, TheLabelLosesItsLeadingLettersS) {
  EXPECT_EQ(default_voice_name("s1"), "Speaker 1");
  EXPECT_EQ(default_voice_name("ss12"), "Speaker 12");
  EXPECT_EQ(default_voice_name("2"), "Speaker 2");
  EXPECT_EQ(default_voice_name("sam"), "Speaker am");
  EXPECT_EQ(default_voice_name("sss"), "Speaker ");
}

}  // namespace
}  // namespace brunq::commands
