// The speakers watcher: during a recording, about four times a second, it holds a Google Meet browser window,
// reads the page through the accessibility service, and records in the recording's speaker timeline who is
// present, who is talking, the page's own-name tile and when the meeting's microphone is off.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/poisonable.h"
#include "native/accessibility.h"
#include "native/desktop_windows.h"
#include "native/speakers/timeline.h"

namespace brunq::recorder {

using SharedTimeline = std::shared_ptr<base::Poisonable<native::speakers::SpeakerTimeline>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;
using WatcherClock = std::chrono::steady_clock;

// What the watcher reads the desktop through. `now` and `sleep` default to the steady clock and a real sleep;
// tests replace them so that looks run without waiting.
struct SpeakerWatcherDeps {
  std::shared_ptr<native::DesktopWindows> windows;
  std::shared_ptr<native::Accessibility> accessibility;
  std::function<WatcherClock::time_point()> now;
  std::function<void(WatcherClock::duration)> sleep;
};

// Whether a Meet page's microphone button shows the microphone as off (true) or on (false), from its name;
// none for any other name.
std::optional<bool> meet_microphone_muted(std::string_view button_name);

// The body of the thread "brunq-speakers": looks until `stop` is set, writing times in seconds since `start`.
// Without an accessibility service it logs one warning and returns. Never throws.
void speaker_watcher_thread(SpeakerWatcherDeps deps, SharedTimeline timeline, StopFlag stop,
                            WatcherClock::time_point start);

// Starts speaker_watcher_thread on its own detached thread "brunq-speakers"; false when the system refused
// the thread (the recording goes on without speakers).
bool start_speaker_watcher(SpeakerWatcherDeps deps, SharedTimeline timeline, StopFlag stop,
                           WatcherClock::time_point start);

}  // namespace brunq::recorder
