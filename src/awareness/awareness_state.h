// Meeting awareness's share of the shared state: the calls lock with what it guards, the clock of the
// awareness tasks, and the calendar events last published for the meeting start.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "awareness/calendar_event.h"
#include "awareness/calls_state.h"
#include "awareness/clock.h"
#include "base/poisonable.h"

namespace brunq::awareness {

inline constexpr std::string_view kCallsLockText = "calls lock";

// The running recording as call detection reads it.
struct RecordingView {
  bool active = false;  // a meeting or a voice note runs
  bool voice_note = false;
  std::optional<std::string> meeting_id;
};
using RecordingQuery = std::function<boost::asio::awaitable<RecordingView>()>;

struct AwarenessState {
  explicit AwarenessState(Clock c = Clock::system()) : clock(std::move(c)) {}
  const Clock clock;
  // The calls lock. Taken before the analytics lock and the preferences; never held across a window request
  // or a service request.
  base::Poisonable<CallsState> calls;

  // The events the calendar task last published, with the user they belong to. A plain mutex: a holder that
  // failed leaves a whole value behind (it is only swapped or read), so the content is always usable.
  struct CalendarCache {
    std::string owner;
    std::vector<Event> events;
  };
  std::mutex calendar_mutex;
  std::optional<CalendarCache> calendar_cache;

  // What call detection asks the recorder. The composition root sets it before setup runs; a test driver may
  // replace it later, hence its own lock. Unset: nothing records.
  void set_recording_query(RecordingQuery query) {
    std::lock_guard g(recording_query_mutex_);
    recording_query_ = std::move(query);
  }
  RecordingQuery recording_query() {
    std::lock_guard g(recording_query_mutex_);
    return recording_query_;
  }

 private:
  std::mutex recording_query_mutex_;
  RecordingQuery recording_query_;
};

}  // namespace brunq::awareness
