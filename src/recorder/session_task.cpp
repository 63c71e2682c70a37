#include "recorder/session_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "api/api_client.h"
#include "base/coroutine_frame_warning.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/select.h"
#include "base/test_settings.h"
#include "base/text.h"
#include "base/ticker.h"
#include "host/event_sink.h"
#include "recorder/echo.h"
#include "recorder/live_push.h"
#include "recorder/live_pusher.h"
#include "recorder/live_stall.h"
#include "recorder/log_targets.h"
#include "recorder/speaker_attribution.h"
#include "recorder/transcript_actions.h"
#include "recorder/usage_report.h"
#include "store/store.h"

namespace brunq::recorder {

namespace asio = boost::asio;
using transcription::SessionEvent;
using transcription::StreamEnded;
using transcription::StreamFailed;
using transcription::TranscriptSegment;

namespace {

// How far around an accepted System line earlier microphone lines are checked for echoes.
constexpr double kRetractMargin = 3.0;

std::string_view channel_title(ChannelKind channel) {
  switch (channel) {
    case ChannelKind::Microphone:
      return "Microphone";
    case ChannelKind::System:
      return "System";
    default:
      return "Room";
  }
}

ShowAction unnamed_show(const TranscriptSegment& s, bool is_final, std::string text) {
  return ShowAction{s.channel, is_final, s.start, s.end, std::nullopt, std::nullopt, std::move(text)};
}

bool held_line_is_echo(const TranscriptHistory& history, const TranscriptLine& line) {
  return line_is_echo(history, line.text, line.start, line.end, line.language, false);
}

// Every held line, in order: an echo is dropped, any other accepted.
void release_all(TranscriptHistory& history, std::vector<TranscriptAction>& actions) {
  auto held = std::exchange(history.held, {});
  for (auto& h : held) {
    if (!held_line_is_echo(history, h.line)) accept_line(history, std::move(h.line), actions);
  }
}

// After the System line `system` was accepted: the microphone lines near it that now read as its echo are
// taken out of the history, each retracted from the interface and deleted.
void retract_microphone_echoes(TranscriptHistory& history, const TranscriptLine& system,
                               std::vector<TranscriptAction>& actions) {
  const double lo = system.start - kRetractMargin;
  const double hi = effective_end(system) + kRetractMargin;
  std::vector<std::string> echoes;
  for (const TranscriptLine* m : lines_near(history, ChannelKind::Microphone, lo, hi)) {
    if (held_line_is_echo(history, *m)) echoes.push_back(m->id);
  }
  for (auto& id : echoes) {
    remove_line(history, id);
    actions.push_back(RetractAction{id});
    actions.push_back(DeleteAction{std::move(id)});
  }
}

TranscriptLine new_line(const TranscriptSegment& s, std::string text) {
  return TranscriptLine{base::new_uuid_v4(), std::move(text), s.language, s.start, s.end, s.channel};
}

}  // namespace

void accept_line(TranscriptHistory& history, TranscriptLine line, std::vector<TranscriptAction>& actions) {
  actions.push_back(ShowAction{line.channel, true, line.start, line.end, line.id, std::nullopt, line.text});
  actions.push_back(PersistAction{line});
  add_line(history, std::move(line));
}

std::vector<TranscriptAction> release_held_lines(TranscriptHistory& history, double now, double hold) {
  std::vector<HeldLine> due;
  std::vector<HeldLine> waiting;
  for (auto& h : history.held) (now - h.held_at >= hold ? due : waiting).push_back(std::move(h));
  history.held = std::move(waiting);
  std::vector<TranscriptAction> actions;
  for (auto& h : due) {
    if (!held_line_is_echo(history, h.line)) accept_line(history, std::move(h.line), actions);
  }
  return actions;
}

std::vector<TranscriptAction> segment_actions(TranscriptHistory& history, const TranscriptSegment& s, double now) {
  std::vector<TranscriptAction> actions;
  std::string text(base::trim_white_space(s.text));
  const bool from_system = s.channel == ChannelKind::System;

  if (s.channel != ChannelKind::Microphone) {
    if (s.is_final) {
      if (from_system) history.system_interim.reset();
      if (!text.empty()) {
        TranscriptLine line = new_line(s, std::move(text));
        const TranscriptLine accepted = line;
        accept_line(history, std::move(line), actions);
        if (from_system) retract_microphone_echoes(history, accepted, actions);
      } else {
        actions.push_back(unnamed_show(s, true, ""));
      }
      if (from_system) release_all(history, actions);
    } else {
      if (from_system && !text.empty()) {
        history.system_interim = TranscriptLine{"", text, s.language, s.start, s.end, ChannelKind::System};
      } else {
        history.system_interim.reset();
      }
      actions.push_back(unnamed_show(s, false, std::move(text)));
    }
    return actions;
  }

  if (!s.is_final) {
    if (!text.empty() && line_is_echo(history, text, s.start, s.end, s.language, true)) text.clear();
    actions.push_back(unnamed_show(s, false, std::move(text)));
    return actions;
  }

  // The microphone's interim line is over, whatever becomes of its text.
  actions.push_back(unnamed_show(s, true, ""));
  if (text.empty() || line_is_echo(history, text, s.start, s.end, s.language, false)) return actions;
  TranscriptLine line = new_line(s, std::move(text));
  if (history.system_interim && history_echo(history, line, &*history.system_interim)) {
    history.held.push_back(HeldLine{std::move(line), now});
  } else {
    accept_line(history, std::move(line), actions);
  }
  return actions;
}

namespace {

class Session {
 public:
  Session(SessionInputs inputs, base::TaskClock& clock)
      : in_(std::move(inputs)),
        clock_(clock),
        origin_(clock.monotonic()),
        context_{in_.room_speakers, in_.events, std::make_shared<LineVoices>(), in_.store, in_.kept_lines,
                 in_.meeting_id} {}

  asio::awaitable<SessionResult> run() {
    const auto executor = co_await asio::this_coro::executor;
    base::Ticker ticker(clock_, in_.timings.tick, base::Ticker::First::at_once);
    // Set only while speech is counted: without a count there is nothing to look at.
    base::Alarm stall_check(clock_);
    if (!stalls_.empty()) stall_check.set_after(in_.timings.stall_check);
    base::Select select;
    for (;;) {
      const auto which =
          co_await select.wait(in_.session_events, in_.sync_requests, ticker, stall_check, pusher_.answers());
      if (!which) break;  // not reached: the ticker never ends
      if (*which == 0) {
        auto event = in_.session_events.try_recv();
        if (!event) break;
        co_await handle(*event);
      } else if (*which == 1) {
        auto reply = in_.sync_requests.try_recv();
        if (!reply) {
          in_.sync_requests.close();
          continue;
        }
        pusher_.push(executor, live_queue_, removed_ids_, std::move(*reply));
      } else if (*which == 3) {
        stall_check.set_after(in_.timings.stall_check);
        look_for_stalls();
      } else if (*which == 4) {
        if (auto answer = pusher_.answers().try_recv())
          pusher_.answered(std::move(*answer), executor, live_queue_, removed_ids_);
      } else {
        ticker.take();
        leave_a_moved_library();
        apply(release_held_lines(history_, now(), in_.timings.hold), std::nullopt);
        (void)write_unwritten_rows(context_);
        pusher_.push(executor, live_queue_, removed_ids_);
      }
    }
    co_return co_await finish();
  }

 private:
  // Seconds since the task started on its clock; 0 when the clock reads earlier.
  double now() const {
    const auto elapsed = clock_.monotonic() - origin_;
    if (elapsed.count() < 0) return 0.0;
    return std::chrono::duration<double>(elapsed).count();
  }

  asio::awaitable<void> handle(const SessionEvent& event) {
    if (const auto* segment = std::get_if<TranscriptSegment>(&event)) {
      on_segment(*segment);
    } else if (const auto* ended = std::get_if<StreamEnded>(&event)) {
      co_await on_stream_ended(*ended);
    } else {
      on_stream_failed(std::get<StreamFailed>(event));
    }
  }

  void on_segment(const TranscriptSegment& segment) {
    // Only words answer: an empty segment (the end of an interim line, or its withdrawal when a connection
    // ends) says nothing of whether the provider still hears the channel.
    if (!base::trim_white_space(segment.text).empty()) {
      reported_channels_.erase(segment.channel);  // the channel has recovered: its next failure is news
      if (auto it = stalls_.find(segment.channel); it != stalls_.end()) {
        it->second.answered(in_.speech.at(segment.channel)->load(std::memory_order_relaxed));
        tell_stalls();
      }
    }
    auto actions = segment_actions(history_, segment, now());
    attribute_live(actions);
    apply(std::move(actions), segment.voice);
  }

  // Names the speaker of each newly accepted System line; speaker changes of other lines go out at once, the
  // new line's own speaker rides in its Show.
  void attribute_live(std::vector<TranscriptAction>& actions) {
    for (auto& action : actions) {
      auto* show = std::get_if<ShowAction>(&action);
      if (!show || !show->id || show->channel != ChannelKind::System) continue;
      const std::string& id = *show->id;
      // A line accepted just now: looked for from the latest line back.
      const bool accepted = std::any_of(history_.lines.rbegin(), history_.lines.rend(), [&](const TranscriptLine& l) {
        return l.channel == ChannelKind::System && l.id == id;
      });
      if (!accepted) continue;
      std::vector<SpeakerChange> changes;
      if (in_.timeline) changes = live_attribution(*in_.timeline, in_.account_name, history_.lines, id, attribution_);
      for (const auto& change : changes) {
        if (change.id == id) continue;
        if (in_.store) in_.store->set_segment_speaker(change.id, change.speaker);
        if (in_.events) {
          nlohmann::ordered_json payload = nlohmann::ordered_json::object();
          payload["id"] = change.id;
          payload["speaker"] = change.speaker ? nlohmann::ordered_json(*change.speaker) : nlohmann::ordered_json(nullptr);
          in_.events->emit(kTranscriptSpeakerEvent, payload);
        }
      }
      auto it = attribution_.assigned_speakers.find(id);
      show->speaker = it == attribution_.assigned_speakers.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
  }

  asio::awaitable<void> on_stream_ended(const StreamEnded& ended) {
    if (ended.elapsed_ms == 0 || !in_.client) co_return;
    auto report = report_transcription_usage(in_.client,
                                             transcription_usage_body(in_.meeting_id, in_.endpoint_slug, ended.elapsed_ms));
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, std::move(report), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        base::log::error(log_targets::recorder, "a usage report failed: {}", err.what());
      } catch (...) {
        base::log::error(log_targets::recorder, "a usage report failed");
      }
    });
  }

  // Told once per outage of a channel: again only after the channel has had lines since.
  void on_stream_failed(const StreamFailed& failed) {
    base::log::warn(log_targets::recorder, "{} stream failed: {}", channel_title(failed.channel), failed.message);
    if (!reported_channels_.insert(failed.channel).second) return;
    if (in_.events) emit_recording_problem(*in_.events, failed.channel, failed.message);
  }

  void look_for_stalls() {
    const auto at = clock_.monotonic();
    for (auto& [channel, stall] : stalls_) stall.check(in_.speech.at(channel)->load(std::memory_order_relaxed), at);
    tell_stalls();
  }

  // The pages hear whether any channel is stalled, each time that changes.
  void tell_stalls() {
    const bool stalled = std::any_of(stalls_.begin(), stalls_.end(), [](const auto& s) { return s.second.stalled(); });
    if (stalled == told_stalled_) return;
    told_stalled_ = stalled;
    if (in_.events) in_.events->emit(kLiveStalledEvent, nlohmann::ordered_json(stalled));
  }

  void apply(std::vector<TranscriptAction> actions, const std::optional<std::string>& voice) {
    if (actions.empty()) return;
    const bool rows_change = std::any_of(actions.begin(), actions.end(), [](const TranscriptAction& a) {
      return std::holds_alternative<PersistAction>(a) || std::holds_alternative<DeleteAction>(a);
    });
    if (rows_change) leave_a_moved_library();
    apply_transcript_actions(context_, std::move(actions), voice, live_queue_, removed_ids_);
  }

  // A library whose file went from under the program keeps nothing for the next launch: the lines go beside the
  // marker from now on.
  void leave_a_moved_library() {
    if (keep_lines_of_a_moved_library(context_, history_.lines))
      base::log::info(log_targets::recorder, "meeting {}: its lines are kept beside the marker", in_.meeting_id);
  }

  asio::awaitable<SessionResult> finish() {
    // The recording ends: a stall shown for it goes with it.
    for (auto& [channel, stall] : stalls_) stall.answered(0);
    tell_stalls();
    leave_a_moved_library();
    apply(release_held_lines(history_, std::numeric_limits<double>::infinity(), in_.timings.hold), std::nullopt);
    // Lines the library still refuses go with the result, which the stop sends.
    (void)write_unwritten_rows(context_);
    // The stop sends the whole transcript itself: no live push is awaited, and one under way is ended here, so
    // that what it had not sent yet never follows the stop's list. The service keeps that list as the meeting's
    // final one whatever a live push applied after it carries (a line removed since among them).
    co_await pusher_.end();
    pusher_.answer_replies();

    SessionResult result;
    if (in_.timeline) {
      result.speakers = final_attribution(*in_.timeline, in_.account_name, history_.lines, attribution_.local_name);
    }
    std::map<std::string, std::string> voices;
    if (auto held = context_.voices->lock()) voices = std::exchange(**held, {});
    result.segments.reserve(history_.lines.size());
    for (const auto& line : history_.lines) {
      SegmentRecord record = segment_record_from_line(line);
      if (auto it = voices.find(line.id); it != voices.end()) record.voice = it->second;
      result.segments.push_back(std::move(record));
    }
    co_return result;
  }

  SessionInputs in_;
  base::TaskClock& clock_;
  base::TaskClock::Monotonic origin_;
  TranscriptContext context_;
  TranscriptHistory history_;
  LiveQueue live_queue_;
  RemovedIds removed_ids_;
  SpeakerAttribution attribution_;
  std::set<ChannelKind> reported_channels_;
  std::map<ChannelKind, LiveStall> stalls_ = make_stalls(in_);
  bool told_stalled_ = false;
  LivePusher pusher_{in_.client, in_.meeting_id, clock_};

  static std::map<ChannelKind, LiveStall> make_stalls(const SessionInputs& in) {
    std::map<ChannelKind, LiveStall> stalls;
    for (const auto& [channel, counter] : in.speech)
      if (counter) stalls.emplace(channel, LiveStall(in.timings.stall_limit));
    return stalls;
  }
};

}  // namespace

namespace {

nlohmann::ordered_json channel_payload(ChannelKind channel) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["channel"] = transcription::channel_name(channel);
  return payload;
}

}  // namespace

void emit_recording_problem(const host::EventSink& events, ChannelKind channel, std::string_view message, bool take) {
  nlohmann::ordered_json payload = channel_payload(channel);
  payload["message"] = std::string(message);
  if (take) payload["take"] = true;
  events.emit(kRecordingProblemEvent, payload);
}

void emit_device_lost(const host::EventSink& events, ChannelKind channel, std::string_view message,
                      std::string_view device) {
  nlohmann::ordered_json payload = channel_payload(channel);
  payload["message"] = std::string(message);
  payload["lost"] = true;
  payload["device"] = device.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(std::string(device));
  events.emit(kRecordingProblemEvent, payload);
}

void emit_channel_event(const host::EventSink& events, std::string_view event, ChannelKind channel) {
  events.emit(event, channel_payload(channel));
}

base::TaskClock::Duration live_stall_limit() { return base::fixed_wait(std::chrono::seconds(15)); }
base::TaskClock::Duration live_stall_check() { return base::fixed_wait(std::chrono::seconds(1)); }

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN
asio::awaitable<SessionResult> run_session(SessionInputs inputs, base::TaskClock& clock) {
  Session session(std::move(inputs), clock);
  co_return co_await session.run();
}
BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

}  // namespace brunq::recorder
