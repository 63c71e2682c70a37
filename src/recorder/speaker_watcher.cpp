/*
 * Polls a Meet window from one thread and turns each look into spans on the shared timeline. A
 * look searches for a window when none is held, takes and analyses a snapshot, reads the
 * microphone button, then writes the result under the timeline's lock. The held window, its button
 * and the counters belong to that thread, while the timeline and the stop flag are shared with the
 * recording. Accessibility must connect before the first look, because windows are opened through
 * its session.
 */
#include "recorder/speaker_watcher.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread_name.h"
#include "native/speakers/meet.h"
#include "recorder/log_targets.h"

namespace brunq::recorder {
namespace {

using namespace std::chrono_literals;
using native::speakers::MeetAnalysis;
using native::speakers::SpeakerTimeline;

constexpr WatcherClock::duration kLookPeriod = 250ms;
constexpr WatcherClock::duration kWindowSearchPeriod = 3s;
constexpr WatcherClock::duration kButtonSearchPeriod = 2s;
constexpr WatcherClock::duration kStatisticsPeriod = 30s;
// A span starts this long before the look that saw it: about one look's worth.
constexpr double kLookSeconds = 0.25;

// Browsers whose Meet pages are read. Firefox is not among them: its pages are not read.
constexpr std::array<std::string_view, 10> kMeetBrowsers = {
    "brave.exe", "opera.exe", "msedge.exe", "chrome.exe", "chrome",
    "chromium",  "chromium-browser", "brave", "opera", "msedge"};

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay as they are and the locale
// plays no part.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class Watcher {
 public:
  Watcher(SpeakerWatcherDeps deps, SharedTimeline timeline, StopFlag stop, WatcherClock::time_point start)
      : deps_(std::move(deps)), timeline_(std::move(timeline)), stop_(std::move(stop)), start_(start) {
    if (!deps_.now) deps_.now = [] { return WatcherClock::now(); };
    if (!deps_.sleep) deps_.sleep = [](WatcherClock::duration d) { std::this_thread::sleep_for(d); };
  }

  // The stop flag is read only between looks, so a stop waits for the current look and its sleep
  // to end.
  void run() {
    if (!deps_.accessibility) {
      unavailable(native::NativeError::unsupported("accessibility"));
      return;
    }
    auto session = deps_.accessibility->connect();
    if (!session) {
      unavailable(session.error());
      return;
    }
    session_ = std::move(*session);
    const auto loop_start = deps_.now();
    // Both searches are due at once, while the first statistics line waits its full 30 s.
    next_window_search_ = loop_start;
    next_button_search_ = loop_start;
    last_statistics_ = loop_start;
    while (!stop_->load(std::memory_order_relaxed)) look();
  }

 private:
  static void unavailable(const native::NativeError& error) {
    base::log::warn(log_targets::speakers, "speakers: UI Automation unavailable: {}", error);
  }

  void look() {
    const auto look_start = deps_.now();
    ++looks_;
    if (!window_ && look_start >= next_window_search_) {
      // Set before the search, so a fruitless one also waits 3 s. It does not move while a window
      // is held: after a search at 0 s, a window lost at 1 s is searched for again at 3 s, but one
      // lost at 10 s on the very next look.
      next_window_search_ = look_start + kWindowSearchPeriod;
      search_window();
    }
    if (window_) analyse_window();
    statistics();
    const auto took = deps_.now() - look_start;
    // The look's own work counts towards the period: 100 ms of work leaves 150 ms of sleep. A look
    // over 250 ms is followed by the next one at once, with no catching up.
    if (took < kLookPeriod) deps_.sleep(kLookPeriod - took);
  }

  void search_window() {
    if (!deps_.windows) return;
    std::vector<native::TopLevelWindow> candidates;
    for (auto& w : deps_.windows->visible_windows()) {
      if (ascii_lower(w.title).find("meet - ") != std::string::npos) candidates.push_back(std::move(w));
    }
    for (const auto& w : candidates) {
      // This exact, case-sensitive prefix decides; the lower-cased test above only narrows the
      // list. A candidate that fails here or cannot be opened leaves the search to the next one.
      if (!w.title.starts_with("Meet - ")) continue;
      const auto exe = deps_.windows->process_executable_name(w.pid);
      if (!exe || std::ranges::find(kMeetBrowsers, *exe) == kMeetBrowsers.end()) continue;
      if (auto adopted = session_->open_window(w)) {
        window_ = std::move(adopted);
        return;
      }
    }
  }

  void analyse_window() {
    auto snapshot = window_->snapshot_main();
    if (!snapshot) {
      // The window or its page has gone; the next search keeps the clock of the last one.
      window_.reset();
      // The button came from the window just dropped, so it must not answer for a later window.
      button_.reset();
      return;
    }
    MeetAnalysis analysis;
    native::speakers::analyze_meet_snapshot(analysis, meet_, *snapshot);
    // The analysis is read after this, so it must hold nothing that points into the snapshot.
    snapshot.reset();
    const std::optional<bool> muted = microphone_muted();

    ++visible_;
    if (analysis.marker_read) ++marker_reads_;
    if (!analysis.talking.empty()) ++talking_;
    record(analysis, muted);
  }

  // Asks the held button first; when its name is unreadable or no longer recognised, drops it and
  // searches again in the same look if a search is due. None means unknown, not unmuted.
  std::optional<bool> microphone_muted() {
    if (button_) {
      if (const auto name = button_->current_name()) {
        if (const auto state = meet_microphone_muted(*name)) return state;
      }
      button_.reset();
    }
    const auto now = deps_.now();
    if (now < next_button_search_) return std::nullopt;
    next_button_search_ = now + kButtonSearchPeriod;
    for (auto& element : window_->find_buttons()) {
      const auto name = element->current_name();
      if (!name) continue;
      if (const auto state = meet_microphone_muted(*name)) {
        // Keeping the button lets later looks read one name instead of listing the window's
        // buttons again.
        button_ = std::move(element);
        return state;
      }
    }
    return std::nullopt;
  }

  // Takes the time before waiting for the lock, so a busy timeline does not shift the span. A look
  // at 10 s records 9.75 to 10 s; one at 0.1 s records 0 to 0.1 s, as a span cannot begin before
  // the recording.
  void record(const MeetAnalysis& analysis, std::optional<bool> muted) {
    const auto now = deps_.now();
    const double t = now > start_ ? std::chrono::duration<double>(now - start_).count() : 0.0;
    const double s = std::max(t - kLookSeconds, 0.0);

    auto guard = timeline_->lock();
    if (!guard) return;  // poisoned: this look is not recorded
    SpeakerTimeline& tl = **guard;
    const auto add_name = [&tl](const std::string& name) {
      if (std::ranges::find(tl.names, name) == tl.names.end()) tl.names.push_back(name);
    };
    // A look that does not find the own name leaves the earlier one in place.
    if (analysis.self_name) {
      tl.self_name = analysis.self_name;
      add_name(*analysis.self_name);
    }
    for (const std::string& p : analysis.participants) add_name(p);
    for (const std::string& p : analysis.participants) native::speakers::extend_span(tl.present[p], s, t);
    for (const std::string& p : analysis.talking) native::speakers::extend_span(tl.talking[p], s, t);
    // Both "on" and "unknown" extend nothing, so a gap in the muted spans does not prove that the
    // microphone was on.
    if (muted == true) native::speakers::extend_span(tl.muted, s, t);
  }

  void statistics() {
    const auto now = deps_.now();
    if (now - last_statistics_ < kStatisticsPeriod) return;
    base::log::info(log_targets::speakers,
                    "speakers: Meet visible in {} of {} looks, marker read in {}, someone speaking in {}, marker {}",
                    visible_, looks_, marker_reads_, talking_, meet_.marker_class.has_value());
    // Each line covers only its own interval; `meet_` is not reset, so the marker it reports may
    // come from an earlier one.
    looks_ = visible_ = marker_reads_ = talking_ = 0;
    last_statistics_ = now;
  }

  SpeakerWatcherDeps deps_;
  SharedTimeline timeline_;
  StopFlag stop_;
  WatcherClock::time_point start_;

  // Members are destroyed in reverse order, so the button goes before its window and the window
  // before the session.
  std::unique_ptr<native::AccessibilitySession> session_;
  native::speakers::MeetState meet_;
  std::unique_ptr<native::AccessibleWindow> window_;  // the window with its main landmark
  std::unique_ptr<native::AccessibleElement> button_;
  WatcherClock::time_point next_window_search_;
  WatcherClock::time_point next_button_search_;
  WatcherClock::time_point last_statistics_;
  std::uint32_t looks_ = 0;
  std::uint32_t visible_ = 0;
  std::uint32_t marker_reads_ = 0;
  std::uint32_t talking_ = 0;
};

}  // namespace

// The name tells what a click would do, so "turn on" means the microphone is off now. Only the
// start is compared, which allows for text after it.
std::optional<bool> meet_microphone_muted(std::string_view button_name) {
  const std::string lower = ascii_lower(button_name);
  if (lower.starts_with("turn on microphone")) return true;
  if (lower.starts_with("turn off microphone")) return false;
  return std::nullopt;
}

void speaker_watcher_thread(SpeakerWatcherDeps deps, SharedTimeline timeline, StopFlag stop,
                            WatcherClock::time_point start) {
  // An exception leaving a thread's function would end the whole process, so failures stop here
  // and cost only the speakers.
  try {
    Watcher(std::move(deps), std::move(timeline), std::move(stop), start).run();
  } catch (const std::exception& e) {
    base::log::error(log_targets::speakers, "speakers: watcher failed: {}", e.what());
  } catch (...) {
    base::log::error(log_targets::speakers, "speakers: watcher failed");
  }
}

bool start_speaker_watcher(SpeakerWatcherDeps deps, SharedTimeline timeline, StopFlag stop,
                           WatcherClock::time_point start) {
  try {
    // Nobody can join a detached thread, so the stop flag is the way to end it. Its own shared
    // pointers keep the timeline and the flag alive even when the recording lets go of them first.
    std::thread([deps = std::move(deps), timeline = std::move(timeline), stop = std::move(stop), start]() mutable {
      base::set_current_thread_name("brunq-speakers");
      speaker_watcher_thread(std::move(deps), std::move(timeline), std::move(stop), start);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace brunq::recorder
