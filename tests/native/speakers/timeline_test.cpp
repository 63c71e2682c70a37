// The speaker timeline's functions: name comparison, span arithmetic and the choice of a segment's speaker.
#include "native/speakers/timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brunq::native::speakers {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NormalizeSpeakerName, ComparisonForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"\u00c9LODIE  M\u00fcller", "elodie muller"},
      {"  Ana\tMar\u00eda \u00a0 P\u00e9rez\u3000", "ana maria perez"},
      {"Zo\u00eb\u2003\u2029O\u2019Brien", "zoe o\u2019brien"},
      {"\u00c6r\u00f8", "\u00e6r\u00f8"},                         // æ and ø stay
      {"\u00c7a\u00f1\u00f0\u00f7\u00fd\u00ff", "can\u00f0\u00f7\u00fd\u00ff"},  // ç ñ fold; ð ÷ ý ÿ stay
      {"\u03a3\u039f\u03a6\u039f\u03a3", "\u03c3\u03bf\u03c6\u03bf\u03c2"},  // final sigma
      {"\u0130", "i\u0307"},                                     // full lower-casing, not the Turkish one
      {"\t\t\t", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_speaker_name(c.in), c.out) << c.in;
}

TEST(MergeSpans, SortsAndJoinsTouchingAndOverlapping) {
  struct Case {
    SpanList in;
    SpanList out;
  };
  const Case cases[] = {
      {{{2, 3}, {0, 1}, {1, 1.5}}, {{0, 1.5}, {2, 3}}},
      {{{0, 1}, {1, 2}}, {{0, 2}}},
      {{}, {}},
      {{{0, 5}, {1, 2}, {6, 7}}, {{0, 5}, {6, 7}}},  // a span inside another keeps the longer end
      {{{3, 4}, {-1, 0.5}, {0.5, 0.7}}, {{-1, 0.7}, {3, 4}}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_spans(c.in), c.out);
}

TEST(MergeSpans, NotANumber) {
  // A NaN start sorts last and never merges; a NaN end leaves the end it merges into unchanged.
  const SpanList merged = merge_spans({{kNaN, 1}, {0, 2}, {1, kNaN}, {5, 6}});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], (Span{0, 2}));
  EXPECT_EQ(merged[1], (Span{5, 6}));
  EXPECT_TRUE(std::isnan(merged[2].start));
  EXPECT_EQ(merged[2].end, 1);

  // Equal starts keep their input order: a NaN end first takes nothing in, a NaN end second changes nothing.
  const SpanList nan_first = merge_spans({{1, kNaN}, {1, 2}});
  ASSERT_EQ(nan_first.size(), 2u);
  EXPECT_TRUE(std::isnan(nan_first[0].end));
  EXPECT_EQ(nan_first[1], (Span{1, 2}));
  EXPECT_EQ(merge_spans({{1, 2}, {1, kNaN}}), (SpanList{{1, 2}}));
}

TEST(SubtractSpans, KeepsWhatLiesHalfASecondAway) {
  struct Case {
    SpanList covered;
    SpanList spans;
    SpanList out;
  };
  const Case cases[] = {
      {{{10, 11}}, {{0, 20}}, {{0, 9.5}, {11.5, 20}}},
      {{{0, 30}}, {{5, 6}}, {}},
      {{{10, 11}}, {{9.6, 9.8}}, {}},                    // inside the widening
      {{}, {{3, 4}, {0, 1}, {1, 2}}, {{0, 2}, {3, 4}}},  // nothing covered: the spans merged
      {{{2, 3}, {6, 7}}, {{0, 10}}, {{0, 1.5}, {3.5, 5.5}, {7.5, 10}}},
      {{{2, 3}, {3.5, 4}}, {{0, 10}}, {{0, 1.5}, {4.5, 10}}},  // widened covers merge
      {{{5, 6}}, {{0, 4.5}, {6.5, 8}}, {{0, 4.5}, {6.5, 8}}},  // touching the widening leaves no zero piece
      {{{1, 2}}, {{0, 3}, {2.2, 2.4}, {4, 5}}, {{0, 0.5}, {2.5, 3}, {4, 5}}},
  };
  for (const Case& c : cases) EXPECT_EQ(subtract_spans(c.covered, c.spans), c.out);
}

TEST(HasOtherDominantSpeaker, NeedsAnotherNameWithAtLeastOneSecondMore) {
  const std::string ana = "Ana";
  const std::string ben = "Ben";
  struct Case {
    std::vector<ChannelScore> entries;
    bool out;
  };
  const Case cases[] = {
      {{{ben, 0.5, 1.0}}, true},
      {{{ana, 0.0, 5.0}}, false},  // the name itself never counts
      {{{ben, 0.5, 0.9}}, false},  // under 1 s
      {{{ben, 1.0, 1.0}}, false},  // not greater than a
      {{{ben, kNaN, 2.0}}, false},
      {{{ben, 0.0, kNaN}}, false},
      {{{ben, 3.0, 2.0}, {"Cy", 0.0, 1.5}}, true},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_other_dominant_speaker(c.entries, ana), c.out);
}

SpeakerTimeline timeline_of(std::vector<std::string> names,
                            std::unordered_map<std::string, SpanList> talking, SpanList muted = {}) {
  SpeakerTimeline t;
  t.names = std::move(names);
  t.talking = std::move(talking);
  t.muted = std::move(muted);
  return t;
}

TEST(SpeakerForSpan, WithoutExclusionsTheMicrophoneMustHaveBeenMutedThroughout) {
  // Ana talks through the whole window; the widened window is (9.5, 12.5).
  const std::unordered_map<std::string, SpanList> talking{{"Ana", {{0, 20}}}};
  struct Case {
    SpanList muted;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{0, 30}}, "Ana"},
      {{{9.5, 12.495}}, "Ana"},                // less than 0.01 s short
      {{{9.5, 12.48}}, std::nullopt},          // 0.02 s short
      {{{9.0, 11.0}, {11.0, 13.0}}, "Ana"},    // pieces add up
      {{{10.0, 13.0}}, std::nullopt},          // the widening counts too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speaker_for_span(timeline_of({"Ana", "Ben"}, talking, c.muted), 10, 12, {}, {}), c.out);
  }
  // An empty or inverted window names no one.
  EXPECT_EQ(speaker_for_span(timeline_of({"Ana"}, talking, {{0, 30}}), 12, 10.5, {}, {}), std::nullopt);
}

TEST(SpeakerForSpan, Thresholds) {
  const std::set<std::string> me{"Me"};
  struct Case {
    double start, end;
    SpanList ana;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      // A 0.2 s segment: the 0.3 s floor applies.
      {10, 10.2, {{10.0, 10.3}}, "Ana"},
      {10, 10.2, {{10.0, 10.29}}, std::nullopt},
      // A 10 s segment needs 2.5 s inside the widened window (9.5, 20.5).
      {10, 20, {{8, 12}}, "Ana"},         // 2.5 s inside
      {10, 20, {{8, 11.9}}, std::nullopt},
      {10, 20, {{20, 23}}, std::nullopt},  // 0.5 s inside
  };
  for (const Case& c : cases) {
    // Three names, so the single-candidate rule does not apply.
    const auto t = timeline_of({"Me", "Ana", "Ben"}, {{"Ana", c.ana}});
    EXPECT_EQ(speaker_for_span(t, c.start, c.end, me, {}), c.out) << c.start << "-" << c.end;
  }
}

TEST(SpeakerForSpan, RatioBetweenTheTwoStrongest) {
  const std::set<std::string> me{"Me"};
  struct Case {
    double ana, ben;
    std::optional<std::string> out;
  };
  // A 4 s segment: threshold 1 s; both talk from its start, so each score is the span's length.
  const Case cases[] = {
      {3.0, 1.8, std::nullopt},  // 1.8 is not under 0.6 × 3.0
      {3.0, 1.7, "Ana"},
      {1.7, 3.0, "Ben"},
      {1.8, 3.0, std::nullopt},
      {3.0, 3.0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto t = timeline_of({"Me", "Ana", "Ben"}, {{"Ana", {{0, c.ana}}}, {"Ben", {{0, c.ben}}}});
    EXPECT_EQ(speaker_for_span(t, 0, 4, me, {}), c.out) << c.ana << " " << c.ben;
  }
}

TEST(SpeakerForSpan, PenaltiesLowerTheRankNotTheStrongTest) {
  const std::set<std::string> me{"Me"};
  // Window 0..4, widened 5 s; threshold 1.0 s.
  const auto t = timeline_of({"Me", "Ana", "Ben"}, {{"Ana", {{0, 4}}}, {"Ben", {{0, 1.2}}}});
  EXPECT_EQ(speaker_for_span(t, 0, 4, me, {}), "Ana");
  // Ana's 4 s minus 1.0 × 5 s is 0: Ben, still strong with 1.2 s, now ranks first.
  EXPECT_EQ(speaker_for_span(t, 0, 4, me, {{"Ana", 1.0}}), "Ben");
  // A penalty on a name under the threshold does not make it strong, and Ana alone stays strong.
  const auto weak = timeline_of({"Me", "Ana", "Ben"}, {{"Ana", {{0, 4}}}, {"Ben", {{0, 0.9}}}});
  EXPECT_EQ(speaker_for_span(weak, 0, 4, me, {{"Ana", 1.0}}), "Ana");
  // Both zeroed: the second is not under 0.6 × the first, so no one.
  EXPECT_EQ(speaker_for_span(t, 0, 4, me, {{"Ana", 1.0}, {"Ben", 1.0}}), std::nullopt);
}

TEST(SpeakerForSpan, TheOnlyCandidateLeft) {
  // With A excluded and no talking at all, B is the only one left.
  EXPECT_EQ(speaker_for_span(timeline_of({"A", "B"}, {}), 0, 3, {"A"}, {}), "B");
  // A timeline of one name names no one that way.
  EXPECT_EQ(speaker_for_span(timeline_of({"B"}, {}), 0, 3, {"A"}, {}), std::nullopt);
  // Two candidates left and no one strong: no one.
  EXPECT_EQ(speaker_for_span(timeline_of({"A", "B", "C"}, {}), 0, 3, {"A"}, {}), std::nullopt);
  // Without exclusions, with the microphone muted throughout, a two-name roster still names no one (two
  // candidates).
  EXPECT_EQ(speaker_for_span(timeline_of({"A", "B"}, {}, {{0, 10}}), 1, 2, {}, {}), std::nullopt);
  // The name is a copy of the roster's text.
  EXPECT_EQ(speaker_for_span(timeline_of({"A", "B\u00e9"}, {}), 0, 1, {"A"}, {}), "B\u00e9");
}

TEST(ExtendSpan, GrowsWithinPointEightSecondsElseStartsAnew) {
  SpanList spans;
  extend_span(spans, 0, 0.1);      // a look before 0.25 s starts at 0
  extend_span(spans, 0.1, 0.35);   // the next look, 0.25 s later
  EXPECT_EQ(spans, (SpanList{{0, 0.35}}));
  extend_span(spans, 1.15, 1.4);   // s is 0.8 s after the end: still the same span
  EXPECT_EQ(spans, (SpanList{{0, 1.4}}));
  extend_span(spans, 2.25, 2.5);   // a gap over 1.05 s between looks
  EXPECT_EQ(spans, (SpanList{{0, 1.4}, {2.25, 2.5}}));
}

}  // namespace
}  // namespace brunq::native::speakers
