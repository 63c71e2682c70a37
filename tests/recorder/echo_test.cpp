// Echo detection: normalised words in several scripts, the word comparisons, the ordered overlap, and the
// decision with its language, one-word, strict, placed-word and coverage rules, its time windows and NaN times.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "recorder/echo.h"

namespace brunq::recorder {
namespace {

constexpr double kEchoNaN = std::numeric_limits<double>::quiet_NaN();
using Words = std::vector<std::string>;

struct WordsCase {
  const char* name;
  const char* text;
  Words words;
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class EchoWordsCase : public testing::TestWithParam<WordsCase> {};

TEST_P(EchoWordsCase, TextsBecomeNormalisedWords) { EXPECT_EQ(echo_words(GetParam().text), GetParam().words); }

INSTANTIATE_TEST_SUITE_P(
    Texts, EchoWordsCase,
    testing::Values(
        WordsCase{"latin_punctuation", "Hello, World!", {"hello", "world"}},
        WordsCase{"apostrophe_and_hyphen_split", "Don't e-mail", {"don", "t", "e", "mail"}},
        WordsCase{"punctuation_only", " ...?! -- \u2026 ", {}},
        WordsCase{"emoji_only", "\U0001F44D\U0001F389 \u2764\uFE0F", {}},
        WordsCase{"empty", "", {}},
        // Full lower-casing: a capital sigma at the end of a word becomes the final sigma.
        WordsCase{"greek_final_sigma", "\u039F\u0394\u039F\u03A3 \u03A3\u039F\u03A6\u0399\u0391",
                  {"\u03BF\u03B4\u03BF\u03C2", "\u03C3\u03BF\u03C6\u03B9\u03B1"}},
        // The dotted capital I lower-cases to i and a combining dot, and the dot goes.
        WordsCase{"dotted_capital_i", "\u0130stanbul", {"istanbul"}},
        // Arabic kaf, yeh, alef maksura and teh marbuta become keheh, Farsi yeh and heh; the shadda goes.
        WordsCase{"arabic_letters", "\u0645\u0643\u062A\u0628\u0629 \u0639\u0644\u064A\u0651\u0649",
                  {"\u0645\u06A9\u062A\u0628\u0647", "\u0639\u0644\u06CC\u06CC"}},
        // A Persian word written with a zero-width non-joiner stays one word.
        WordsCase{"persian_zwnj", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645",
                  {"\u0645\u06CC\u062E\u0648\u0627\u0647\u0645"}},
        WordsCase{"superscript_alef", "\u0647\u0670\u0630\u0627", {"\u0647\u0630\u0627"}},
        // Numbers of every kind are word characters; other symbols split.
        WordsCase{"numbers", "Room 42, \u00BD \u0663\u0664 \u2167+1",
                  {"room", "42", "\u00BD", "\u0663\u0664", "\u2177", "1"}},
        WordsCase{"cjk_runs", "\u4F60\u597D\u4E16\u754C\u3002\u3053\u3093\u306B\u3061\u306F",
                  {"\u4F60\u597D\u4E16\u754C", "\u3053\u3093\u306B\u3061\u306F"}},
        WordsCase{"cyrillic", "\u041F\u0420\u0418\u0412\u0415\u0422, \u043C\u0438\u0440",
                  {"\u043F\u0440\u0438\u0432\u0435\u0442", "\u043C\u0438\u0440"}}),
    [](const testing::TestParamInfo<WordsCase>& info) { return std::string(info.param.name); });

TEST(EchoLanguage, TheBaseLanguageIsTheLowerCasedPrimaryPart) {
  EXPECT_EQ(base_language("en-US"), "en");
  EXPECT_EQ(base_language("EN_us"), "en");
  EXPECT_EQ(base_language("zh-Hant-TW"), "zh");
  EXPECT_EQ(base_language("FA"), "fa");
  EXPECT_EQ(base_language(""), "");
}

struct MatchCase {
  const char* a;
  const char* b;
  bool strict;
  bool loose;
};

TEST(EchoWordMatch, StrictMatchesShareFourCharactersAndLooseOnesAShortPrefix) {
  for (const MatchCase& c : {
           MatchCase{"recording", "record", true, true},
           MatchCase{"record", "recording", true, true},
           MatchCase{"cat", "cats", false, true},
           MatchCase{"cats", "cat", false, true},
           MatchCase{"cat", "cat", true, true},
           MatchCase{"ab", "abc", false, false},    // a two-letter word never matches by prefix
           MatchCase{"abc", "abcdefg", false, false},  // four characters apart
           MatchCase{"abc", "abcdef", false, true},    // three apart
           MatchCase{"cat", "cut", false, false},
           // Characters, not bytes: "ñaña" and "ñaño" share their first four bytes but not four characters.
           MatchCase{"\u00F1a\u00F1a", "\u00F1a\u00F1o", false, false},
           MatchCase{"\u00E9cla", "\u00E9clair", true, true},
           // Two characters (three bytes) are too short for a prefix match.
           MatchCase{"a\u00F1", "a\u00F1ob", false, false},
           MatchCase{"\u00E9\u00E9\u00E9", "\u00E9\u00E9\u00E9xyz", false, true},
       }) {
    EXPECT_EQ(words_match(c.a, c.b), c.strict) << c.a << " / " << c.b;
    EXPECT_EQ(words_match_loose(c.a, c.b), c.loose) << c.a << " / " << c.b;
  }
}

TEST(EchoOverlap, TheRatioCountsWordsOfTheFirstListFoundInOrder) {
  const Words a{"alpha", "bravo", "charlie", "delta"};
  EXPECT_DOUBLE_EQ(lcs_ratio(a, Words{"xray", "alpha", "charlie", "yankee", "delta"}, words_match), 0.75);
  EXPECT_DOUBLE_EQ(lcs_ratio(a, Words{"delta", "charlie", "bravo", "alpha"}, words_match), 0.25);
  // A short line inside a long passage is wholly found.
  EXPECT_DOUBLE_EQ(lcs_ratio(Words{"bravo", "charlie"}, a, words_match), 1.0);
  // A word of b counts once.
  EXPECT_DOUBLE_EQ(lcs_ratio(Words{"cat", "cat"}, Words{"cats"}, words_match_loose), 0.5);
  EXPECT_DOUBLE_EQ(lcs_ratio(Words{}, a, words_match), 0.0);
  EXPECT_DOUBLE_EQ(lcs_ratio(a, Words{}, words_match), 0.0);
}

TranscriptLine sys(const char* text, double start, double end, std::optional<std::string> language = std::nullopt) {
  return TranscriptLine{"", text, std::move(language), start, end, ChannelKind::System};
}

struct EchoCase {
  const char* name;
  std::vector<TranscriptLine> lines;
  const char* text;
  double start;
  double end;
  std::optional<std::string> language;
  bool echo;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class IsEchoCase : public testing::TestWithParam<EchoCase> {};

TEST_P(IsEchoCase, Decides) {
  const auto& c = GetParam();
  const TranscriptLine candidate{"", c.text, c.language, c.start, c.end, ChannelKind::Microphone};
  EXPECT_EQ(is_echo(c.lines, candidate), c.echo);

  // The same decision through a history's index, in a long transcript whose other lines (the same words, on
  // both channels) lie far before and after.
  TranscriptHistory history;
  auto far_lines = [&](double from, double step) {
    for (int i = 0; i < 150; ++i) {
      add_line(history, sys(c.text, from + step * i, from + step * i + 1.0));
      add_line(history, TranscriptLine{"m" + std::to_string(i), c.text, c.language, from + step * i,
                                       from + step * i + 1.0, ChannelKind::Microphone});
    }
  };
  far_lines(-1000.0, -2.0);
  for (const auto& line : c.lines) add_line(history, line);
  far_lines(1000.0, 2.0);
  EXPECT_EQ(history_echo(history, candidate), c.echo);
}

const char* const kTenWords = "alpha bravo charlie delta echo foxtrot golf hotel india juliet";
// Matches four of the ten words, loosely and strictly alike.
const char* const kFourOfTen = "alpha zulu charlie yankee echo xray golf whiskey";
const char* const kThirteen = "uno dos tres cuatro cinco seis siete ocho nueve diez once doce trece";
const char* const kTwelve = "uno dos tres cuatro cinco seis siete ocho nueve diez once doce";

INSTANTIATE_TEST_SUITE_P(
    Rules, IsEchoCase,
    testing::Values(
        // Only System lines are compared against.
        EchoCase{"no_system_line",
                 {TranscriptLine{"x", "we should ship it", std::nullopt, 10, 11, ChannelKind::Microphone},
                  TranscriptLine{"y", "we should ship it", std::nullopt, 10, 11, ChannelKind::Room}},
                 "we should ship it", 10, 11, std::nullopt, false},
        EchoCase{"punctuation_candidate", {sys("?! ...", 10, 11)}, "?! ...", 10, 11, std::nullopt, false},
        EchoCase{"emoji_candidate", {sys("\U0001F44D", 10, 11)}, "\U0001F44D", 10, 11, std::nullopt, false},
        // One word: only a near system line of exactly that one word.
        EchoCase{"one_word_same", {sys("Yes.", 8.0, 8.4)}, "yes", 10.0, 10.4, std::nullopt, true},
        EchoCase{"one_word_in_longer_line", {sys("yes please", 8.0, 8.6)}, "yes", 10.0, 10.4, std::nullopt, false},
        EchoCase{"one_word_prefix_is_not_enough", {sys("yesterday", 8.0, 8.6)}, "yesterdays", 10.0, 10.4,
                 std::nullopt, false},
        // The language rule: short lines in another language than the system speech within 1 s.
        EchoCase{"language_differs", {sys("the quarterly figures", 9.0, 9.5, "en-US")}, "hola amigos", 10.0, 11.0,
                 "es", true},
        EchoCase{"language_same_base", {sys("the quarterly figures", 9.0, 9.5, "ES_mx")}, "hola amigos", 10.0, 11.0,
                 "es", false},
        EchoCase{"language_one_of_several_same",
                 {sys("the quarterly figures", 9.0, 9.5, "en"), sys("muy bien", 9.6, 9.9, "es-ES")}, "hola amigos",
                 10.0, 11.0, "es", false},
        EchoCase{"language_entry_beyond_one_second", {sys("the quarterly figures", 8.0, 8.9, "en")}, "hola amigos",
                 10.0, 11.0, "es", false},
        EchoCase{"language_entry_untagged", {sys("the quarterly figures", 9.0, 9.5)}, "hola amigos", 10.0, 11.0,
                 "es", false},
        EchoCase{"language_candidate_untagged", {sys("the quarterly figures", 9.0, 9.5, "en")}, "hola amigos", 10.0,
                 11.0, std::nullopt, false},
        EchoCase{"language_twelve_words", {sys("the quarterly figures", 9.0, 9.5, "en")}, kTwelve, 10.0, 14.0, "es",
                 true},
        EchoCase{"language_thirteen_words", {sys("the quarterly figures", 9.0, 9.5, "en")}, kThirteen, 10.0, 14.0,
                 "es", false},
        // The near window: 3 s on both sides, by effective end.
        EchoCase{"near_exactly_three_before", {sys("we should ship it", 6.0, 7.0)}, "we should ship it", 10.0, 11.0,
                 std::nullopt, true},
        EchoCase{"beyond_three_before", {sys("we should ship it", 6.0, 6.5)}, "we should ship it", 10.0, 11.0,
                 std::nullopt, false},
        EchoCase{"near_by_effective_end", {sys("we should ship it", 7.0, 5.0)}, "we should ship it", 10.0, 11.0,
                 std::nullopt, true},
        EchoCase{"near_exactly_three_after", {sys("we should ship it", 14.0, 15.0)}, "we should ship it", 10.0,
                 11.0, std::nullopt, true},
        EchoCase{"beyond_three_after", {sys("we should ship it", 14.5, 15.0)}, "we should ship it", 10.0, 11.0,
                 std::nullopt, false},
        // A long system line is near a candidate far from its start.
        EchoCase{"inside_a_long_line", {sys("we should ship it", 0.0, 100.0)}, "we should ship it", 50.0, 51.0,
                 std::nullopt, true},
        // Strict pass: the first four characters; every near word takes part, wherever it lies.
        EchoCase{"strict_shared_prefix", {sys("record stopping", 8.0, 12.5)}, "recording stopped now", 15.0, 16.0,
                 std::nullopt, true},
        // Loose pass: only words placed from 3 s before to 1 s after the candidate.
        EchoCase{"loose_placed_inside", {sys("cats nap", 14.0, 16.0)}, "fox cat naps", 15.0, 16.0, std::nullopt,
                 true},
        EchoCase{"loose_placed_three_before", {sys("cats nap", 12.0, 12.5)}, "fox cat naps", 15.0, 16.0,
                 std::nullopt, true},
        EchoCase{"loose_placed_too_early", {sys("cats nap", 8.0, 12.5)}, "fox cat naps", 15.0, 16.0, std::nullopt,
                 false},
        EchoCase{"loose_placed_too_late", {sys("cats nap", 17.5, 18.0)}, "fox cat naps", 15.0, 16.0, std::nullopt,
                 false},
        // Arabic letter variants compare equal: kaf and keheh, yeh and Farsi yeh, teh marbuta and heh.
        EchoCase{"arabic_variants",
                 {sys("\u06A9\u062A\u0627\u0628 \u06A9\u0628\u06CC\u0631 \u063A\u0631\u0641\u0647", 9.0, 10.0)},
                 "\u0643\u062A\u0627\u0628 \u0643\u0628\u064A\u0631 \u063A\u0631\u0641\u0629", 10.0, 11.0, std::nullopt,
                 true},
        // Near lines are compared in order of start, not in the order they arrived.
        EchoCase{"sorted_by_start",
                 {sys("delta", 11.5, 11.8), sys("charlie", 11.0, 11.3), sys("bravo", 10.5, 10.8),
                  sys("alpha", 10.0, 10.3)},
                 "alpha bravo charlie delta", 10.0, 12.0, std::nullopt, true},
        // Coverage: four loosely matched words of ten decide by time covered (widened by 0.5 s each side).
        EchoCase{"coverage_nine_of_ten", {sys(kFourOfTen, 10.5, 18.5)}, kTenWords, 10.0, 20.0, std::nullopt, true},
        EchoCase{"coverage_eight_of_ten", {sys(kFourOfTen, 10.5, 17.5)}, kTenWords, 10.0, 20.0, std::nullopt,
                 false},
        EchoCase{"coverage_overlaps_count_once",
                 {sys("alpha zulu charlie yankee", 10.5, 14.5), sys("echo xray golf whiskey", 10.5, 14.5)}, kTenWords,
                 10.0, 20.0, std::nullopt, false},
        EchoCase{"coverage_needs_four_words", {sys("alpha zulu charlie yankee", 10.0, 15.0)},
                 "alpha bravo charlie delta kilo", 10.0, 15.0, std::nullopt, false},
        // NaN times fail every window they take part in.
        EchoCase{"candidate_start_nan", {sys("we should ship it", 10.0, 11.0)}, "we should ship it", kEchoNaN, 11.0,
                 std::nullopt, false},
        EchoCase{"candidate_end_nan", {sys("we should ship it", 10.0, 11.0)}, "we should ship it", 10.0, kEchoNaN,
                 std::nullopt, true},
        EchoCase{"system_start_nan", {sys("we should ship it", kEchoNaN, 11.0)}, "we should ship it", 10.0, 11.0,
                 std::nullopt, false},
        EchoCase{"language_entry_start_nan", {sys("the quarterly figures", kEchoNaN, 10.5, "en")}, "hola amigos", 10.0,
                 11.0, "es", false}),
    [](const testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

TEST(EchoCoverage, OnlyTheCandidatesSpanCountsAndOverlapsOnce) {
  const auto a = sys("x", 10.5, 14.5);
  const auto b = sys("x", 12.0, 16.0);
  const auto c = sys("x", 16.0, 19.0);
  const std::vector<const TranscriptLine*> near{&a, &b, &c};
  // Widened: 10–15, 11.5–16.5, 15.5–19.5; counted once from 10 to 19.5 within 10–20.
  EXPECT_TRUE(covered_by_system(10.0, 20.0, near));
  const std::vector<const TranscriptLine*> first_two{&a, &b};
  EXPECT_FALSE(covered_by_system(10.0, 20.0, first_two));  // 6.5 of 10
  // The span runs to the larger of start and end; an empty span is never covered.
  EXPECT_FALSE(covered_by_system(20.0, 10.0, near));
  EXPECT_FALSE(covered_by_system(15.0, 15.0, near));
  EXPECT_FALSE(covered_by_system(15.0, kEchoNaN, near));
  EXPECT_FALSE(covered_by_system(kEchoNaN, 20.0, near));
}

TEST(EchoHistory, TheSystemInterimTakesPartOnlyWhenAsked) {
  TranscriptHistory history;
  add_line(history, TranscriptLine{"m", "we should ship it", std::nullopt, 10.0, 11.0, ChannelKind::Microphone});
  history.system_interim = TranscriptLine{"", "we should ship it today", std::nullopt, 9.5, 11.0, ChannelKind::System};
  EXPECT_TRUE(line_is_echo(history, "we should ship it", 10.0, 11.0, std::nullopt, true));
  EXPECT_FALSE(line_is_echo(history, "we should ship it", 10.0, 11.0, std::nullopt, false));

  add_line(history, sys("we should ship it today", 9.5, 11.0));
  history.system_interim.reset();
  EXPECT_TRUE(line_is_echo(history, "We should ship it!", 10.0, 11.0, "en", false));
  EXPECT_TRUE(line_is_echo(history, "We should ship it!", 10.0, 11.0, "en", true));
}

// The history's lookup by time: the lines of one channel around a stretch, in acceptance order, a long line
// included far from its start, a removed line gone from the lines and from the lookup alike.
TEST(EchoHistory, LinesNearAStretchComeInAcceptanceOrder) {
  auto mic = [](const char* id, double start, double end) {
    return TranscriptLine{id, "words", std::nullopt, start, end, ChannelKind::Microphone};
  };
  auto ids = [](const std::vector<const TranscriptLine*>& lines) {
    std::vector<std::string> out;
    for (const auto* l : lines) out.push_back(l->id);
    return out;
  };
  TranscriptHistory history;
  add_line(history, mic("late", 20.0, 21.0));
  add_line(history, mic("early", 5.0, 6.0));
  add_line(history, sys("system", 5.0, 6.0));
  add_line(history, mic("long", 4.0, 30.0));
  add_line(history, mic("no start", kEchoNaN, 6.0));
  EXPECT_EQ(ids(lines_near(history, ChannelKind::Microphone, 5.5, 20.0)), (Words{"late", "early", "long"}));
  EXPECT_EQ(ids(lines_near(history, ChannelKind::Microphone, 25.0, 26.0)), Words{"long"});
  EXPECT_EQ(ids(lines_near(history, ChannelKind::Microphone, 21.5, 22.0)), Words{"long"});
  EXPECT_TRUE(lines_near(history, ChannelKind::Microphone, kEchoNaN, 10.0).empty());

  remove_line(history, "early");
  EXPECT_EQ(ids(lines_near(history, ChannelKind::Microphone, 0.0, 100.0)), (Words{"late", "long"}));
  Words left;
  for (const auto& l : history.lines) left.push_back(l.id);
  EXPECT_EQ(left, (Words{"late", "", "long", "no start"}));
}

}  // namespace
}  // namespace brunq::recorder
