/*
 * Checks how recognised tokens and words become transcript segments. A builder holds the state of
 * one stream: the final tokens still pending, the interim text now shown and the last end time.
 * update_interim replaces the shown line, and flush_segment turns what is pending into a final
 * segment or withdraws the line. For room audio, builders share one RoomVoices, which numbers
 * speakers across connections.
 */
#include "transcription/transcript_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brunq::transcription {
namespace {

// Only the text is required, so a test names just the fields it is about. Tokens are marked final
// even where a test builds an interim segment: the segment's own flag comes from the argument of
// segment_from_tokens.
SonioxToken tok(std::string text, std::optional<std::int64_t> start = {}, std::optional<std::int64_t> end = {},
                std::optional<std::string> language = {}, std::optional<std::string> speaker = {}) {
  return SonioxToken{.text = std::move(text),
                     .start_ms = start,
                     .end_ms = end,
                     .is_final = true,
                     .language = std::move(language),
                     .speaker = std::move(speaker)};
}

TEST(SegmentFromTokens, LanguageByMajorityWithTheFirstLabelWinningATie) {
  const auto b = make_soniox_builder(0.0, ChannelKind::Microphone);
  // Two votes each; "en" wins because it was seen first.
  const std::vector tie = {tok("a", {}, {}, "en"), tok("b", {}, {}, "de"), tok("c", {}, {}, "de"),
                           tok("d", {}, {}, "en")};
  EXPECT_EQ(segment_from_tokens(b, tie, "abcd", true).language, "en");
  // Tokens without a language do not vote: one "fr" among ten tokens decides, where counting the
  // nine others would give no language.
  std::vector<SonioxToken> one(10, tok("x"));
  one[6].language = "fr";
  EXPECT_EQ(segment_from_tokens(b, one, "x", true).language, "fr");
  EXPECT_EQ(segment_from_tokens(b, std::vector{tok("x")}, "x", true).language, std::nullopt);
  // The answer is lower case although the first label is "EN".
  EXPECT_EQ(segment_from_tokens(b, std::vector{tok("a", {}, {}, "EN"), tok("b", {}, {}, "en"), tok("c", {}, {}, "en")},
                                "abc", true)
                .language,
            "en");
}

TEST(SegmentFromTokens, TimesFallBackToLastEndAndEndNeverBeforeStart) {
  auto b = make_soniox_builder(2.0, ChannelKind::System);
  // Differs from the offset of 2.0 on purpose: the fallback is used as it stands, giving 7.25 and
  // not 9.25.
  b.last_end = 7.25;
  auto s = segment_from_tokens(b, std::vector{tok("a"), tok("b")}, "ab", false);
  EXPECT_EQ(s.start, 7.25);
  EXPECT_EQ(s.end, 7.25);
  EXPECT_EQ(s.channel, ChannelKind::System);
  EXPECT_FALSE(s.is_final);
  // The first token with a start and the last with an end; an end before the start gives end = start.
  s = segment_from_tokens(b, std::vector{tok("a", {}, 900), tok("b", 1500, {}), tok("c", 1000, 1200), tok("d")}, "abcd",
                          true);
  // The first start is 1500 ms, so 2.0 + 1.5 = 3.5. The last end is 1200 ms, or 3.2, which is
  // raised to the start.
  EXPECT_EQ(s.start, 3.5);
  EXPECT_EQ(s.end, 3.5);
  s = segment_from_tokens(b, std::vector{tok("a", 500, 700), tok("b", {}, 2250)}, "ab", true);
  EXPECT_EQ(s.start, 2.5);
  EXPECT_EQ(s.end, 4.25);
}

TEST(RoomVoices, NumbersPerGenerationAndLabelNeverReused) {
  auto voices = std::make_shared<RoomVoices>();
  const auto g1 = voices->next_generation();
  auto b1 = make_soniox_builder(0.0, ChannelKind::Room, voices, g1);
  auto voice = [](const SonioxBuilder& b, std::vector<SonioxToken> tokens, bool is_final) {
    return segment_from_tokens(b, tokens, "x", is_final).voice;
  };
  // Non-final segments get numbers too; the first labelled token decides.
  EXPECT_EQ(voice(b1, {tok("a"), tok("b", {}, {}, {}, "A"), tok("c", {}, {}, {}, "B")}, false), "s1");
  EXPECT_EQ(voice(b1, {tok("c", {}, {}, {}, "B")}, true), "s2");
  EXPECT_EQ(voice(b1, {tok("a", {}, {}, {}, "A")}, true), "s1");
  EXPECT_EQ(voice(b1, {tok("a")}, true), std::nullopt);
  // The same label "A" under a new generation may be another person, so it takes the next free
  // number, 3, instead of 1.
  auto b2 = make_soniox_builder(0.0, ChannelKind::Room, voices, voices->next_generation());
  EXPECT_EQ(voice(b2, {tok("a", {}, {}, {}, "A")}, true), "s3");
  EXPECT_EQ(voice(b1, {tok("a", {}, {}, {}, "A")}, true), "s1");  // the closing connection keeps its voices
  // Without room voices, labels give no voice.
  EXPECT_EQ(voice(make_soniox_builder(0.0, ChannelKind::Microphone), {tok("a", {}, {}, {}, "A")}, true), std::nullopt);
}

TEST(RoomVoices, OverlappingConnectionsNeverShareANumber) {
  auto voices = std::make_shared<RoomVoices>();
  const auto g1 = voices->next_generation();
  const auto g2 = voices->next_generation();
  std::vector<std::uint32_t> a, b;
  std::thread t1([&] {
    // Fifty labels, each asked for four times. Each thread fills its own vector, so the RoomVoices
    // object is the only thing both change.
    for (int i = 0; i < 200; ++i) a.push_back(voices->voice_number(g1, std::to_string(i % 50)));
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) b.push_back(voices->voice_number(g2, std::to_string(i % 50)));
  });
  t1.join();
  t2.join();
  std::set<std::uint32_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // Two generations of 50 labels give 100 different numbers. With 100 as the highest too, repeated
  // requests used up no extra numbers.
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(*all.rbegin(), 100u);
  EXPECT_EQ(a[0], a[50]);
}

TEST(UpdateInterim, SendsOnlyWhenTheTextChangesAndAgainAfterAFlush) {
  auto b = make_deepgram_builder("en", 0.0, ChannelKind::Microphone);
  const std::vector<DeepgramWord> line = {{"hello", 1.0, 1.5}};
  EXPECT_TRUE(update_interim(b, line));
  // Other times alone send nothing.
  EXPECT_FALSE(update_interim(b, std::vector<DeepgramWord>{{"hello", 1.0, 1.9}}));
  // With no final words pending, the flush takes back the shown line by sending empty text. It
  // also forgets that text, so the same words count as new afterwards.
  auto withdrawn = flush_segment(b);
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(withdrawn->text, "");
  auto again = update_interim(b, line);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, "hello");
  EXPECT_FALSE(again->is_final);
  EXPECT_EQ(again->language, "en");

  auto s = make_soniox_builder(0.0, ChannelKind::Microphone);
  EXPECT_TRUE(update_interim(s, std::vector{tok(" hi ")}));
  EXPECT_FALSE(update_interim(s, std::vector{tok("hi", 100, 200, "en")}));  // same trimmed text
}

TEST(FlushSegment, WithdrawsOnlyAShownLineAndOnlyOnce) {
  auto b = make_deepgram_builder("en", 4.0, ChannelKind::System);
  EXPECT_FALSE(flush_segment(b));
  b.last_end = 9.5;
  update_interim(b, std::vector<DeepgramWord>{{"maybe", 5.0, 6.0}});
  const auto w = flush_segment(b);
  ASSERT_TRUE(w);
  // The withdrawal is final, has no length and sits at last_end, not at the interim word's 5.0 to
  // 6.0.
  EXPECT_EQ(*w, (TranscriptSegment{.start = 9.5, .end = 9.5, .is_final = true, .channel = ChannelKind::System}));
  EXPECT_FALSE(flush_segment(b));
}

TEST(FlushSegment, DeepgramFinalSpansFirstStartToLastEnd) {
  auto b = make_deepgram_builder("pt", 0.0, ChannelKind::Microphone);
  // The last word ends at 2.0, before the first starts at 3.0. The end becomes 3.0; the larger end
  // of the first word, 4.0, is not used.
  b.pending_final = {{"Sim.", 3.0, 4.0}, {"Certo?", 4.5, 2.0}};
  auto f = flush_segment(b);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (TranscriptSegment{.text = "Sim. Certo?",
                                   .language = "pt",
                                   .start = 3.0,
                                   .end = 3.0,
                                   .is_final = true,
                                   .channel = ChannelKind::Microphone}));
  EXPECT_TRUE(b.pending_final.empty());
}

TEST(FlushSegment, SonioxWhiteSpaceOnlyPendingIsDiscarded) {
  auto b = make_soniox_builder(0.0, ChannelKind::Microphone);
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII white space.
  b.pending_final = {tok(" ", 100, 200), tok("\u3000", 200, 300)};
  EXPECT_FALSE(flush_segment(b));
  EXPECT_TRUE(b.pending_final.empty());
  b.pending_final = {tok(" ", 100, 200)};
  // With a line on show, blank pending tokens still lead to a withdrawal. Its start is last_end,
  // 0.3, and not the blank token's 0.1.
  b.shown_interim = "um";
  b.last_end = 0.3;
  const auto w = flush_segment(b);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->text, "");
  EXPECT_EQ(w->start, 0.3);
  EXPECT_TRUE(b.pending_final.empty());
}

TEST(StartsNewSegment, SpeakerChangeOrAGapOfOneSecond) {
  const std::vector pending = {tok("a", 0, 100), tok("b", 100, {}, {}, "1"), tok("c", 200, 300, {}, "2")};
  // With nothing pending there is no segment to break off, whatever the speaker or time.
  EXPECT_FALSE(starts_new_segment({}, tok("x", 5000, 5100, {}, "9")));
  EXPECT_TRUE(starts_new_segment(pending, tok("x", 310, 400, {}, "2")));  // differs from the first label, "1"
  EXPECT_FALSE(starts_new_segment(pending, tok("x", 310, 400, {}, "1")));
  // The gap runs from the last pending end, 300: 999 ms stays in the segment, and 1000 ms starts a
  // new one. A token without a speaker does not count as a change.
  EXPECT_FALSE(starts_new_segment(pending, tok("x", 1299, 1400)));
  EXPECT_TRUE(starts_new_segment(pending, tok("x", 1300, 1400)));
  EXPECT_FALSE(starts_new_segment(pending, tok("x")));
  EXPECT_FALSE(starts_new_segment(std::vector{tok("a", 0)}, tok("x", 5000)));  // nothing pending has an end
  // Extreme provider times do not overflow.
  EXPECT_TRUE(starts_new_segment(std::vector{tok("a", {}, INT64_MIN)}, tok("x", INT64_MAX)));
  EXPECT_FALSE(starts_new_segment(std::vector{tok("a", {}, INT64_MAX)}, tok("x", INT64_MIN)));
}

}  // namespace
}  // namespace brunq::transcription
