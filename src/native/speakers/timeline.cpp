/*
 * Builds lists of time spans and decides from them which participant a stretch of transcript
 * belongs to. Sightings enter through extend_span, which keeps a list sorted and disjoint as long
 * as they come in time order; speaker_for_span then sums how far such lists overlap a window and
 * ranks the names by the result. Merging and ranking both sort on one integer key, so a NaN cannot
 * upset the sort's ordering. Nothing is kept between calls.
 */
#include "native/speakers/timeline.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace brunq::native::speakers {
namespace {

// U+00E0 to U+00FC folded to ASCII; the bits of kKeep mark æ, ð, ÷ and ø, which stay as they are.
constexpr char kFold[] = "aaaaaaaceeeeiiiidnooooo/ouuuu";
constexpr std::uint32_t kKeep = (1u << (0xE6 - 0xE0)) | (1u << (0xF0 - 0xE0)) | (1u << (0xF7 - 0xE0)) |
                                (1u << (0xF8 - 0xE0));

// Expects lower-cased input: é (U+00E9) has index 9 and gives 'e', while É (U+00C9) lies below the
// range and comes back unchanged.
UChar32 fold_accent(UChar32 c) {
  if (c < 0xE0 || c > 0xFC) return c;
  const auto i = static_cast<unsigned>(c - 0xE0);
  if ((kKeep >> i) & 1u) return c;
  return static_cast<UChar32>(kFold[i]);
}

// A key whose signed order is the IEEE 754 total order of the double.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative number the mask is every bit but the sign, so those bits flip and larger
  // magnitudes sort lower. Other values keep their bits. -0.0 becomes -1, just below +0.0, which
  // is 0.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The length of (s, e) that lies inside [lo, hi], 0 when none does.
double overlap(const Span& span, double lo, double hi) {
  // A span outside the range gives a negative difference, raised to 0 here. fmin and fmax pass
  // over a NaN, so a NaN end counts as reaching hi.
  return std::fmax(0.0, std::fmin(span.end, hi) - std::fmax(span.start, lo));
}

double overlap(const SpanList* spans, double lo, double hi) {
  double sum = 0;
  if (spans) {
    for (const Span& s : *spans) sum += overlap(s, lo, hi);
  }
  return sum;
}

}  // namespace

std::string normalize_speaker_name(std::string_view name) {
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  icu::UnicodeString out;
  bool pending_space = false;
  for (std::int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      // The space is only noted here and written before the next visible character, so white space
      // at either end never reaches the output.
      pending_space = !out.isEmpty();
      continue;
    }
    if (pending_space) out.append(static_cast<UChar>(u' '));
    pending_space = false;
    out.append(fold_accent(c));
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

SpanList merge_spans(SpanList spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return total_order_key(a.start) < total_order_key(b.start);
  });
  SpanList merged;
  merged.reserve(spans.size());
  for (const Span& span : spans) {
    // The negated comparison is also true for a NaN start, which therefore opens a span of its
    // own.
    if (merged.empty() || !(span.start <= merged.back().end)) {
      merged.push_back(span);
    } else if (span.end > merged.back().end) {
      merged.back().end = span.end;
    }
  }
  return merged;
}

// With covered [2, 3] and spans [0, 5], the cover widens to [1.5, 3.5] and the result is [0, 1.5]
// and [3.5, 5].
SpanList subtract_spans(const SpanList& covered, const SpanList& spans) {
  SpanList widened;
  widened.reserve(covered.size());
  for (const Span& c : covered) widened.push_back({c.start - 0.5, c.end + 0.5});
  const SpanList cover = merge_spans(std::move(widened));
  const SpanList pieces = merge_spans(spans);

  SpanList out;
  std::size_t j = 0;
  for (const Span& span : pieces) {
    while (j < cover.size() && cover[j].end <= span.start) ++j;
    double cur = span.start;
    // The scan starts at j but leaves j in place, because one cover span can reach into the next
    // piece as well.
    for (std::size_t k = j; k < cover.size() && !(cover[k].start >= span.end); ++k) {
      if (cover[k].start > cur) out.push_back({cur, cover[k].start});
      cur = std::fmax(cur, cover[k].end);
      if (cur >= span.end) break;
    }
    if (cur < span.end) out.push_back({cur, span.end});
  }
  return out;
}

bool has_other_dominant_speaker(const std::vector<ChannelScore>& entries, std::string_view name) {
  return std::ranges::any_of(
      entries, [&](const ChannelScore& e) { return e.name != name && e.b >= 1.0 && e.b > e.a; });
}

std::optional<std::string> speaker_for_span(const SpeakerTimeline& timeline, double start, double end,
                                            const std::set<std::string>& excluded,
                                            const std::unordered_map<std::string, double>& penalties) {
  const double lo = start - 0.5;
  const double hi = end + 0.5;
  const double window = hi - lo;

  // These point into timeline.names, so they hold only while the timeline stays unchanged.
  std::vector<const std::string*> candidates;
  if (excluded.empty()) {
    if (!(window > 0)) return std::nullopt;
    double covered = 0;
    // Overlapping muted spans would be counted twice, so the list has to be disjoint, as
    // extend_span leaves it.
    for (const Span& s : timeline.muted) covered += overlap(s, lo, hi);
    if (!(covered >= window - 0.01)) return std::nullopt;
    for (const std::string& n : timeline.names) candidates.push_back(&n);
  } else {
    for (const std::string& n : timeline.names) {
      if (!excluded.contains(n)) candidates.push_back(&n);
    }
  }

  struct Score {
    const std::string* name;
    double overlap;
    double adjusted;
  };
  std::vector<Score> scores;
  scores.reserve(candidates.size());
  for (const std::string* name : candidates) {
    const auto talking = timeline.talking.find(*name);
    const double o = overlap(talking == timeline.talking.end() ? nullptr : &talking->second, lo, hi);
    double adjusted = o;
    if (const auto p = penalties.find(*name); p != penalties.end()) {
      // A factor of 0.5 on a 4 s window takes off 2 s, so an overlap of 3 s ranks as 1 s.
      adjusted = std::fmax(0.0, o - p->second * window);
    }
    scores.push_back({name, o, adjusted});
  }
  std::stable_sort(scores.begin(), scores.end(), [](const Score& a, const Score& b) {
    return total_order_key(a.overlap) > total_order_key(b.overlap);
  });

  // A 10 s stretch needs 2.5 s of talking; a 1 s stretch needs 0.3 s, since a quarter of it would
  // be less.
  const double threshold = std::fmax((end - start) * 0.25, 0.3);
  std::vector<Score> strong;
  for (const Score& s : scores) {
    if (s.overlap >= threshold) strong.push_back(s);
  }
  std::stable_sort(strong.begin(), strong.end(), [](const Score& a, const Score& b) {
    return total_order_key(a.adjusted) > total_order_key(b.adjusted);
  });

  if (strong.empty()) {
    if (timeline.names.size() >= 2 && candidates.size() == 1) return *candidates.front();
    return std::nullopt;
  }
  // With a best score of 4 s the runner-up must stay below 2.4 s. If penalties bring both to 0,
  // the test sees a tie and no one is named.
  if (strong.size() == 1 || !(strong[1].adjusted >= 0.6 * strong[0].adjusted)) return *strong[0].name;
  return std::nullopt;
}

void extend_span(SpanList& spans, double s, double t) {
  // A sighting that starts before the last end gives a negative gap and merges too; the span's
  // start is never moved back.
  if (!spans.empty() && s - spans.back().end <= 0.8) {
    spans.back().end = std::fmax(spans.back().end, t);
  } else {
    spans.push_back({s, t});
  }
}

}  // namespace brunq::native::speakers
