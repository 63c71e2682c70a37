/*
 * Drops lines whose time other streams have already given. filter judges each line against the
 * spans of the other streams, then adds a kept final line to its own stream's spans for later
 * calls. The mutex guards the spans and the end time; mostly_covered and add don't lock, so their
 * caller must hold it.
 */
#include "transcription/line_cover.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace brunq::transcription {

void LineCover::filter(std::uint64_t stream, std::vector<TranscriptSegment>& segments) {
  std::lock_guard lock(mutex_);
  std::erase_if(segments, [&](const TranscriptSegment& s) {
    if (s.text.empty()) return false;
    if (mostly_covered(stream, s)) return true;
    // Interim lines are judged too but add no time, since they may still change.
    if (s.is_final) {
      add(covered_[stream], s.start, s.end);
      end_ = std::max(end_, s.end);
    }
    return false;
  });
}

double LineCover::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

bool LineCover::mostly_covered(std::uint64_t stream, const TranscriptSegment& line) const {
  // A line without length is covered when its instant is.
  if (line.end <= line.start) {
    return std::ranges::any_of(covered_, [&](const auto& entry) {
      if (entry.first == stream) return false;
      // Spans of one stream never overlap, so only the last one starting at or before the instant
      // can hold it.
      auto it = entry.second.upper_bound(line.start);
      return it != entry.second.begin() && std::prev(it)->second >= line.start;
    });
  }
  // The other streams' spans within the line, joined: two streams may have given the same time.
  std::vector<std::pair<double, double>> within;
  for (const auto& [other, spans] : covered_) {
    if (other == stream) continue;
    auto it = spans.upper_bound(line.start);
    // The span before may start ahead of the line and still reach into it.
    if (it != spans.begin()) --it;
    for (; it != spans.end() && it->first < line.end; ++it) {
      const double from = std::max(it->first, line.start);
      const double to = std::min(it->second, line.end);
      if (to > from) within.emplace_back(from, to);
    }
  }
  if (within.empty()) return false;
  std::sort(within.begin(), within.end());
  double covered = 0.0;
  double reached = line.start;
  double longest_gap = 0.0;  // the longest stretch of the line no other stream gave
  for (const auto& [from, to] : within) {
    longest_gap = std::max(longest_gap, from - reached);
    const double begin = std::max(from, reached);
    if (to > begin) covered += to - begin;
    reached = std::max(reached, to);
  }
  longest_gap = std::max(longest_gap, line.end - reached);
  // For a line from 0 to 4 and spans 0 to 2.5 and 2.9 to 4, 3.6 is covered and the longest gap is
  // 0.4, so it is dropped. With the first span alone the gap is 1.5 and the line stays.
  return covered > (line.end - line.start) / 2.0 && longest_gap < kTimingSpread;
}

void LineCover::add(Spans& spans, double start, double end) {
  if (end < start) end = start;
  // Joins every span that touches [start, end].
  auto it = spans.upper_bound(start);
  if (it != spans.begin() && std::prev(it)->second >= start) --it;
  while (it != spans.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = spans.erase(it);
  }
  // Adding 2 to 4 to the spans 1 to 2 and 4 to 5 leaves the single span 1 to 5.
  spans.emplace(start, end);
}

}  // namespace brunq::transcription
