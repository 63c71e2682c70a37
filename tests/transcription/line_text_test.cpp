/*
 * Checks the helpers that turn provider words and tokens into line text. Words get a single space
 * between them, while tokens bring their own spaces and are trimmed only at the two ends of the
 * joined text. The sentence mark is judged on the last character, not on the last byte.
 */
#include "transcription/line_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brunq::transcription {
namespace {

SonioxToken token(std::string text) { return SonioxToken{.text = std::move(text), .is_final = true}; }

TEST(LineText, WordsJoinWithExactlyOneSpaceAndPunctuationUntouched) {
  const std::vector<DeepgramWord> words = {{"Hello there.", 0, 1}, {"How are you?", 1, 2}, {"Fine", 2, 3}};
  EXPECT_EQ(join_words(words), "Hello there. How are you? Fine");
  EXPECT_EQ(join_words(std::vector<DeepgramWord>{}), "");
}

TEST(LineText, TokensJoinWithoutSeparatorAndTrimUnicodeWhiteSpace) {
  EXPECT_EQ(concat_token_text(std::vector{token(" Hel"), token("lo"), token(" world"), token(". ")}), "Hello world.");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE and LINE SEPARATOR are white space; ZERO WIDTH SPACE is not.
  EXPECT_EQ(concat_token_text(std::vector{token("\u00a0\u3000x"), token("y\u2028\n")}), "xy");
  EXPECT_EQ(concat_token_text(std::vector{token("\u200bx")}), "\u200bx");
  EXPECT_EQ(concat_token_text(std::vector{token(" "), token("\u3000")}), "");
  // Bytes that are not UTF-8 are text, never trimmed or read past.
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  // The first two of the three UTF-8 bytes of U+3000 (e3 80 80): a cut-off space is not white
  // space.
  EXPECT_EQ(trim_white_space("\xe3\x80"), "\xe3\x80");
}

TEST(LineText, SentenceMarkIsTestedOnTheLastScalarValue) {
  struct Row {
    const char* text;
    bool mark;
  };
  // A mark counts only at the very end: "Done. " ends in a space, and in "\x2e\x80" a stray byte
  // follows the full stop. U+3002 is a mark, U+FF0E is not.
  const std::vector<Row> rows = {
      {"Done.", true},     {"Really?", true},      {"Stop!", true},  {"\u0645\u0627\u0630\u0627\u061f", true},
      {"and\u2026", true}, {"\u597d\u3002", true}, {"\uff01", true}, {"\u4f55\uff1f", true},
      {"", false},         {"Done. ", false},      {"Done,", false}, {"\u3001", false},
      {"\uff0e", false},   {"...\"", false},       {"x\xff", false}, {"\x2e\x80", false},
  };
  for (const auto& row : rows) EXPECT_EQ(ends_with_sentence_mark(row.text), row.mark) << row.text;
}

}  // namespace
}  // namespace brunq::transcription
