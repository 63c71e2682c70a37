// Whether live lines have stopped arriving: speech has gone on for `limit` without any answer (interim or final)
// from the provider. Speech is read as a count of audio blocks above the speech gate, looked at now and then on
// the task clock; a stretch of speech that ends a `limit` before any stall is owed no answer.
#pragma once

#include <cstdint>
#include <optional>

#include "base/task_clock.h"

namespace brunq::recorder {

class LiveStall {
 public:
  using Monotonic = base::TaskClock::Monotonic;
  using Duration = base::TaskClock::Duration;

  explicit LiveStall(Duration limit) : limit_(limit) {}

  // A look at the speech count at `now`. Answers true when the stalled state changed.
  bool check(std::uint64_t speech_count, Monotonic now);
  // A provider answer arrived: not stalled, and later speech starts a new wait. True when that changed the state.
  bool answered(std::uint64_t speech_count);
  bool stalled() const { return stalled_; }

 private:
  bool set(bool stalled);

  Duration limit_;
  std::uint64_t seen_ = 0;
  std::optional<Monotonic> waiting_since_;  // speech heard since the last answer, from this instant on
  Monotonic last_speech_{};
  bool stalled_ = false;
};

}  // namespace brunq::recorder
