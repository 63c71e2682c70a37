#include "recorder/echo.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdint>

namespace brunq::recorder {

namespace {

// Seconds around the candidate within which system lines take part at all, and within which their language
// can decide.
constexpr double kNearWindow = 3.0;
constexpr double kLanguageWindow = 1.0;
// The placed-word pass looks further back than forward: the loudspeakers play before the microphone hears.
constexpr double kPlacedBefore = 3.0;
constexpr double kPlacedAfter = 1.0;
constexpr std::size_t kLanguageRuleMaxWords = 12;
constexpr double kMatchRatio = 0.5;
constexpr double kCoverageRatio = 0.35;
constexpr double kCoverageWords = 3.999;

// The larger (smaller) of two times; when one is NaN, the other.
double max_time(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}
double min_time(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

icu::UnicodeString lower_case(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale: the default full mappings, whatever the process's locale says.
  s.toLower(icu::Locale::getRoot());
  return s;
}

// The character after lower-casing: none when it is removed, else it or the letter it is folded into.
std::optional<UChar32> fold(UChar32 c) {
  if (c == 0x0307 || (c >= 0x064B && c <= 0x065F) || c == 0x0670 || c == 0x200C || c == 0x200D) return std::nullopt;
  switch (c) {
    case 0x0649:
    case 0x064A:
      return 0x06CC;
    case 0x0629:
      return 0x0647;
    case 0x0643:
      return 0x06A9;
    default:
      return c;
  }
}

bool is_word_character(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool failed = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, U8_MAX_LENGTH, c, failed);
  if (!failed) out.append(buffer, static_cast<std::size_t>(length));
}

// The byte length of the first `n` characters (an ill-formed sequence counts as one), and how many characters
// the text has when it has fewer.
struct Prefix {
  std::size_t bytes = 0;
  std::size_t characters = 0;
};
Prefix character_prefix(std::string_view text, std::size_t n) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  std::size_t count = 0;
  while (i < length && count < n) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    ++count;
  }
  return {static_cast<std::size_t>(i), count};
}

std::size_t character_count(std::string_view text) { return character_prefix(text, text.size()).characters; }

}  // namespace

std::vector<std::string> echo_words(std::string_view text) {
  const icu::UnicodeString lower = lower_case(text);
  std::vector<std::string> words;
  std::string word;
  auto finish = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (int32_t i = 0; i < lower.length();) {
    const UChar32 c = lower.char32At(i);
    i += U16_LENGTH(c);
    const auto folded = fold(c);
    if (!folded) continue;
    if (is_word_character(*folded)) {
      append_utf8(word, *folded);
    } else {
      finish();
    }
  }
  finish();
  return words;
}

std::string base_language(std::string_view tag) {
  std::string lower;
  lower_case(tag).toUTF8String(lower);
  return lower.substr(0, lower.find_first_of("_-"));
}

bool words_match(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const Prefix pa = character_prefix(a, 4);
  const Prefix pb = character_prefix(b, 4);
  return pa.characters == 4 && pb.characters == 4 && a.substr(0, pa.bytes) == b.substr(0, pb.bytes);
}

bool words_match_loose(std::string_view a, std::string_view b) {
  if (words_match(a, b)) return true;
  const std::size_t ca = character_count(a);
  const std::size_t cb = character_count(b);
  const std::size_t shorter_count = std::min(ca, cb);
  const std::size_t difference = ca > cb ? ca - cb : cb - ca;
  if (shorter_count < 3 || difference > 3) return false;
  const std::string_view shorter = cb < ca ? b : a;
  const std::string_view longer = cb < ca ? a : b;
  return longer.starts_with(shorter);
}

double lcs_ratio(std::span<const std::string> a, std::span<const std::string> b, WordMatch match) {
  if (a.empty() || b.empty()) return 0.0;
  std::vector<std::size_t> previous(b.size() + 1, 0);
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (const auto& word : a) {
    row[0] = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      row[j + 1] = match(word, b[j]) ? previous[j] + 1 : std::max(row[j], previous[j + 1]);
    }
    std::swap(previous, row);
  }
  return static_cast<double>(previous.back()) / static_cast<double>(a.size());
}

bool covered_by_system(double start, double end, std::span<const TranscriptLine* const> near) {
  const double stop = max_time(start, end);
  const double length = stop - start;
  if (length <= 0.0) return false;
  double cursor = start;
  double covered = 0.0;
  for (const TranscriptLine* entry : near) {
    const double lo = max_time(entry->start - 0.5, cursor);
    const double hi = min_time(effective_end(*entry) + 0.5, stop);
    if (hi > lo) {
      covered += hi - lo;
      cursor = hi;
    }
  }
  return covered >= 0.9 * length;
}

namespace {

// is_echo against these system entries (accepted lines in acceptance order, then the interim); only those within
// kNearWindow of the candidate take part.
bool is_echo_among(const std::vector<const TranscriptLine*>& entries, const TranscriptLine& candidate) {
  if (entries.empty()) return false;

  const std::vector<std::string> words = echo_words(candidate.text);
  if (words.empty()) return false;
  const double start = candidate.start;
  const double stop = effective_end(candidate);

  // A short line in another language than the system speech around it is its echo run through the wrong
  // language model.
  if (candidate.language && words.size() <= kLanguageRuleMaxWords) {
    const std::string own = base_language(*candidate.language);
    bool any = false;
    bool same = false;
    for (const TranscriptLine* entry : entries) {
      if (!entry->language) continue;
      if (entry->start - kLanguageWindow <= stop && effective_end(*entry) + kLanguageWindow >= start) {
        any = true;
        if (base_language(*entry->language) == own) same = true;
      }
    }
    if (any && !same) return true;
  }

  std::vector<const TranscriptLine*> near;
  for (const TranscriptLine* entry : entries) {
    if (entry->start - kNearWindow <= stop && effective_end(*entry) + kNearWindow >= start) near.push_back(entry);
  }
  if (near.empty()) return false;
  std::stable_sort(near.begin(), near.end(), [](const TranscriptLine* a, const TranscriptLine* b) {
    return std::strong_order(a->start, b->start) < 0;
  });
  std::vector<std::vector<std::string>> near_words;
  near_words.reserve(near.size());
  for (const TranscriptLine* entry : near) near_words.push_back(echo_words(entry->text));

  if (words.size() == 1) {
    return std::any_of(near_words.begin(), near_words.end(),
                       [&](const auto& w) { return w.size() == 1 && w.front() == words.front(); });
  }

  std::vector<std::string> all_words;
  for (const auto& w : near_words) all_words.insert(all_words.end(), w.begin(), w.end());
  if (lcs_ratio(words, all_words, words_match) >= kMatchRatio) return true;

  // Each system word placed evenly over its line's span; only those around the candidate take part.
  std::vector<std::string> placed;
  for (std::size_t i = 0; i < near.size(); ++i) {
    const double entry_start = near[i]->start;
    const double entry_span = effective_end(*near[i]) - entry_start;
    const auto n = static_cast<double>(near_words[i].size());
    for (std::size_t k = 0; k < near_words[i].size(); ++k) {
      const double at = entry_start + (static_cast<double>(k) + 0.5) / n * entry_span;
      if (start - kPlacedBefore <= at && at <= stop + kPlacedAfter) placed.push_back(near_words[i][k]);
    }
  }
  const double loose = lcs_ratio(words, placed, words_match_loose);
  if (loose >= kMatchRatio) return true;

  if (words.size() > 3 && loose >= kCoverageRatio && loose * static_cast<double>(words.size()) >= kCoverageWords) {
    return covered_by_system(start, candidate.end, near);
  }
  return false;
}

}  // namespace

bool is_echo(std::span<const TranscriptLine> lines, const TranscriptLine& candidate, const TranscriptLine* interim) {
  std::vector<const TranscriptLine*> entries;
  for (const auto& line : lines) {
    if (line.channel == ChannelKind::System) entries.push_back(&line);
  }
  if (interim) entries.push_back(interim);
  return is_echo_among(entries, candidate);
}

bool history_echo(const TranscriptHistory& history, const TranscriptLine& candidate, const TranscriptLine* interim) {
  // Only the accepted System lines around the candidate can take part: looked up by time, with a second to spare
  // so that rounding at the window's edges cannot leave one out (is_echo_among applies the exact windows).
  constexpr double kLookup = kNearWindow + 1.0;
  std::vector<const TranscriptLine*> entries =
      lines_near(history, ChannelKind::System, candidate.start - kLookup, effective_end(candidate) + kLookup);
  if (interim) entries.push_back(interim);
  return is_echo_among(entries, candidate);
}

bool line_is_echo(const TranscriptHistory& history, std::string_view text, double start, double end,
                  const std::optional<std::string>& language, bool include_interim) {
  const TranscriptLine candidate{"", std::string(text), language, start, end, ChannelKind::Microphone};
  const TranscriptLine* interim = include_interim && history.system_interim ? &*history.system_interim : nullptr;
  return history_echo(history, candidate, interim);
}

}  // namespace brunq::recorder
