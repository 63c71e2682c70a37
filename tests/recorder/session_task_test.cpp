// The session task fed through its session-event channel: echo handling, held lines, retractions, stream
// failures and usage, push-now requests, live speaker names and the end of the recording, against the
// stand-in service, a library file, a recording event sink and a manual clock.
#include "recorder/session_task.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "host/event_sink.h"
#include "recorder/live_stall.h"
#include "recorder/transcript_lines.h"
#include "standin/standin.h"
#include "store/store.h"
#include "support/http_date.h"
#include "support/log_capture.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using standin::Auth;
using standin::Reply;
using transcription::SessionEvent;
using transcription::StreamEnded;
using transcription::StreamFailed;
using transcription::TranscriptSegment;
using native::speakers::SpeakerTimeline;

constexpr std::string_view kApp = "io.brunq.test";
constexpr std::string_view kMeeting = "m1";
const std::string kLivePath = "/v1/meetings/m1/segments/live";
const std::string kUsagePath = "/v1/transcription/usage";
constexpr auto kWait = 20s;

struct Emitted {
  std::string event;
  json payload;
};

TranscriptSegment segment(ChannelKind channel, std::string text, double start, double end, bool is_final,
                          std::optional<std::string> voice = std::nullopt) {
  return TranscriptSegment{std::move(text), std::nullopt, std::move(voice), start, end, is_final, channel};
}
TranscriptSegment mic(std::string text, double start, double end, bool is_final = true) {
  return segment(ChannelKind::Microphone, std::move(text), start, end, is_final);
}
TranscriptSegment sys(std::string text, double start, double end, bool is_final = true) {
  return segment(ChannelKind::System, std::move(text), start, end, is_final);
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

std::vector<std::string> client_ids(const standin::LoggedRequest& request) {
  std::vector<std::string> ids;
  if (!request.json) return ids;
  for (const auto& s : request.json->at("segments")) ids.push_back(s.at("client_id").get<std::string>());
  return ids;
}

std::vector<std::string> result_ids(const SessionResult& result) {
  std::vector<std::string> ids;
  for (const auto& s : result.segments) ids.push_back(s.id);
  return ids;
}

// Answers to a route that wait until the test lets them go, in order (the last one repeats): a service that
// holds a request open. While one waits, the stand-in answers nothing else.
class HeldAnswers {
 public:
  explicit HeldAnswers(std::vector<Reply> replies) : state_(std::make_shared<State>()) {
    state_->replies = std::move(replies);
  }
  ~HeldAnswers() { release(); }

  standin::Handler handler() const {
    return [state = state_](const standin::LoggedRequest&) {
      std::unique_lock lock(state->mutex);
      state->released.wait(lock, [&] { return state->let_go; });
      return state->replies[std::min(state->next++, state->replies.size() - 1)];
    };
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->let_go = true;
    state_->released.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool let_go = false;
    std::size_t next = 0;
    std::vector<Reply> replies;
  };
  std::shared_ptr<State> state_;
};

class SessionTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    standin_.start();
    client_ = signed_in_.emplace(standin_, kApp).client();
    standin_.route("POST", kLivePath, Reply::with_json(200, {{"data", nullptr}}), Auth::access);
    standin_.route("POST", kUsagePath, Reply::with_json(200, {{"data", nullptr}}), Auth::access);

    auto opened = store::open_store(dir_ / "brunq.sqlite");
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    store_->upsert_meeting(kMeeting, "user-1", std::nullopt, "2026-03-01T10:00:00.000Z",
                           "2026-03-01T10:00:00.000Z", true);
  }

  void TearDown() override {
    if (task_.valid()) {
      cancel();
      task_.wait_for(kWait);
    }
    standin_.stop();
    signed_in_.reset();
  }

  using SpeechCounts = std::map<ChannelKind, transcription::SpeechCounter>;

  // Starts the task and waits until it has taken its first tick and waits for the next.
  void start(bool with_library = true, SpeechCounts speech = {}) {
    auto [events_tx, events_rx] = base::make_channel<SessionEvent>();
    auto [sync_tx, sync_rx] = base::make_channel<SyncReply>();
    events_ = std::move(events_tx);
    sync_ = std::move(sync_tx);
    SessionInputs inputs;
    inputs.meeting_id = std::string(kMeeting);
    inputs.endpoint_slug = "ep-1";
    inputs.account_name = account_;
    inputs.timeline = timeline_;
    inputs.events = std::make_shared<host::EventSink>(
        [this](std::string_view, std::string_view event, const nlohmann::ordered_json& payload) {
          std::lock_guard lock(mutex_);
          emitted_.push_back({std::string(event), json::parse(payload.dump())});
        });
    inputs.client = client_;
    inputs.session_events = std::move(events_rx);
    inputs.sync_requests = std::move(sync_rx);
    if (with_library) inputs.store = store_;
    inputs.kept_lines = kept_;
    inputs.speech = speech;
    inputs.timings.stall_limit = 15s;
    inputs.timings.stall_check = 1s;
    signal_ = std::make_unique<asio::cancellation_signal>();
    task_ = asio::co_spawn(strand_, run_session(std::move(inputs), *clock_),
                           asio::bind_cancellation_slot(signal_->slot(), asio::use_future));
    if (!speech.empty())
      ASSERT_TRUE(waiting_for_stall_check());
    else
      ASSERT_TRUE(asleep_for(5s));
  }

  // True once the task waits for its next look for a stall, a second away. Its next tick is no sooner, and
  // one sleep serves both.
  bool waiting_for_stall_check() { return asleep_for(1s); }

  // Starts the task, shows one microphone line and lets the first tick send it: one live push under way.
  void start_with_a_first_push() {
    start();
    send(mic("the first line is here", 1.0, 2.0));
    ASSERT_TRUE(wait_emitted(2));
    ASSERT_TRUE(asleep_for(5s));
    clock_->advance(5s);
    ASSERT_TRUE(eventually([&] { return pushes().size() == 1; }));
  }

  // The "brunq://live-stalled" values told so far.
  std::vector<bool> stalls() {
    std::vector<bool> out;
    for (const auto& e : emitted())
      if (e.event == "brunq://live-stalled") out.push_back(e.payload.get<bool>());
    return out;
  }

  // True once the task waits with its one sleep (to the next tick or look for a stall, whichever is sooner)
  // `remaining` away.
  bool asleep_for(base::TaskClock::Duration remaining) {
    return eventually([&] {
      const auto sleepers = clock_->sleepers();
      return sleepers.size() == 1 && sleepers[0].remaining == remaining;
    });
  }

  void send(TranscriptSegment s) { ASSERT_TRUE(events_.send(SessionEvent(std::move(s)))); }
  void send(SessionEvent e) { ASSERT_TRUE(events_.send(std::move(e))); }

  // Asks for a push and waits for the answer.
  bool sync() {
    auto [reply_tx, reply_rx] = base::make_oneshot<std::monostate>();
    if (!sync_.send(std::move(reply_tx))) return false;
    return reply_rx.recv_for(kWait).has_value();
  }

  // Closes the session-event channel and waits for the result.
  SessionResult finish() {
    events_.reset();
    EXPECT_EQ(task_.wait_for(kWait), std::future_status::ready);
    return task_.get();
  }

  void cancel() {
    asio::post(strand_, [s = signal_.get()] { s->emit(asio::cancellation_type::all); });
  }

  std::vector<Emitted> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  bool wait_emitted(std::size_t n) {
    return eventually([&] { return emitted().size() >= n; });
  }
  void clear_emitted() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
  }

  std::vector<store::StoredSegment> rows() {
    auto rows = store_->meeting_segments(kMeeting);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<store::StoredSegment>{};
  }

  std::vector<standin::LoggedRequest> pushes() { return standin_.requests("POST", kLivePath); }

  SpeakerTimeline& timeline() { return **timeline_->lock(); }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime rt_{2, 1, "session-test", clock_};
  asio::strand<asio::any_io_executor> strand_ = asio::make_strand(rt_.executor());
  standin::Standin standin_{standin::Options{.demo = true}};
  std::optional<test::SignedIn> signed_in_;
  std::shared_ptr<api::ApiClient> client_;
  test::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<KeptLines> kept_;  // where lines go without a library; none: nowhere
  SharedTimeline timeline_ = std::make_shared<base::Poisonable<SpeakerTimeline>>();
  std::optional<std::string> account_;

  base::Sender<SessionEvent> events_;
  base::Sender<SyncReply> sync_;
  std::unique_ptr<asio::cancellation_signal> signal_;
  std::future<SessionResult> task_;
  std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

// The "brunq://transcript" payload of an unnamed line.
json unnamed(std::string_view channel, bool is_final, double start, double end, std::string_view text) {
  return {{"channel", channel}, {"end", end}, {"is_final", is_final}, {"start", start}, {"text", text}};
}

TEST_F(SessionTaskTest, AnEchoIsShownEmptyWhileInterimAndDroppedWhenFinal) {
  start();
  send(sys("we ship the release on friday", 1.0, 3.0));
  send(mic("we ship the release", 2.0, 3.5, false));
  send(mic("we ship the release on friday", 2.0, 4.0));
  const auto result = finish();

  const auto events = emitted();
  ASSERT_EQ(events.size(), 3u);
  const std::string system_id = events[0].payload.value("id", "");
  EXPECT_EQ(events[0].payload["text"], "we ship the release on friday");
  EXPECT_EQ(events[1].payload, unnamed("microphone", false, 2.0, 3.5, ""));
  EXPECT_EQ(events[2].payload, unnamed("microphone", true, 2.0, 4.0, ""));
  EXPECT_EQ(result_ids(result), std::vector<std::string>{system_id});
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].id, system_id);
}

TEST_F(SessionTaskTest, AHeldLineIsDecidedWhenTheSystemLineBecomesFinal) {
  struct Case {
    const char* name;
    std::string system_text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the same words: the held line was an echo", "let us look at the numbers for march", false},
      {"other words: the held line is the user's own", "the weather is lovely today in town", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_emitted();
    start();
    send(sys("let us look at the numbers", 5.0, 7.0, false));
    send(mic("let us look at the numbers for march", 5.2, 8.0));
    ASSERT_TRUE(wait_emitted(2));
    // Held: only the end of the microphone's interim line is shown, nothing is stored, and a push-now request
    // does not decide it.
    ASSERT_TRUE(sync());
    EXPECT_EQ(emitted().size(), 2u);
    EXPECT_EQ(emitted()[1].payload, unnamed("microphone", true, 5.2, 8.0, ""));
    EXPECT_TRUE(rows().empty());

    send(sys(c.system_text, 5.0, 8.0));
    const auto result = finish();
    const auto events = emitted();
    ASSERT_EQ(events.size(), c.accepted ? 4u : 3u);
    const std::string system_id = events[2].payload.value("id", "");
    EXPECT_EQ(events[2].payload["channel"], "system");
    std::vector<std::string> expected_ids{system_id};
    if (c.accepted) {
      const std::string held_id = events[3].payload.value("id", "");
      EXPECT_EQ(events[3].payload["channel"], "microphone");
      EXPECT_EQ(events[3].payload["text"], "let us look at the numbers for march");
      EXPECT_EQ(events[3].payload["start"], 5.2);
      expected_ids.push_back(held_id);
    }
    EXPECT_EQ(result_ids(result), expected_ids);
    std::vector<std::string> stored;
    for (const auto& row : rows()) stored.push_back(row.id);
    std::sort(stored.begin(), stored.end());
    std::sort(expected_ids.begin(), expected_ids.end());
    EXPECT_EQ(stored, expected_ids);
    for (const auto& id : expected_ids) store_->delete_segment(id);
  }
}

TEST_F(SessionTaskTest, AHeldLineIsReleasedByTheFirstTickFifteenSecondsLater) {
  start();
  send(sys("let us look at the numbers", 5.0, 7.0, false));
  send(mic("let us look at the numbers for march", 5.2, 8.0));
  ASSERT_TRUE(wait_emitted(2));
  // Asleep again before the clock moves: a wait measured from the clock just before a move would end late.
  ASSERT_TRUE(asleep_for(5s));

  clock_->advance(14s);  // ticks at 5 and 10 s: still held
  ASSERT_TRUE(asleep_for(1s));
  EXPECT_EQ(emitted().size(), 2u);
  EXPECT_TRUE(pushes().empty());

  clock_->advance(1s);
  ASSERT_TRUE(eventually([&] { return pushes().size() == 1; }));
  const auto events = emitted();
  ASSERT_EQ(events.size(), 3u);
  const std::string held_id = events[2].payload.value("id", "");
  EXPECT_EQ(events[2].payload["text"], "let us look at the numbers for march");
  EXPECT_EQ(client_ids(pushes()[0]), std::vector<std::string>{held_id});
  EXPECT_EQ(result_ids(finish()), std::vector<std::string>{held_id});
}

TEST_F(SessionTaskTest, MicrophoneEchoesNearAnAcceptedSystemLineAreRetracted) {
  struct Case {
    const char* name;
    double start;
    double end;
    bool retracted;
  };
  // The system line says the same words at 12.5-13.0 s: lines ending from 9.5 s on are examined.
  const std::vector<Case> cases = {{"ends at 11.0 s", 10.0, 11.0, true}, {"ends at 9.4 s", 8.4, 9.4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_emitted();
    start();
    send(mic("the budget is approved for next year", c.start, c.end));
    send(sys("the budget is approved for next year", 12.5, 13.0));
    const auto result = finish();
    const auto events = emitted();
    ASSERT_EQ(events.size(), c.retracted ? 4u : 3u);
    const std::string mic_id = events[1].payload.value("id", "");
    const std::string system_id = events[2].payload.value("id", "");
    if (c.retracted) {
      EXPECT_EQ(events[3].event, "brunq://transcript-remove");
      EXPECT_EQ(events[3].payload, json({{"id", mic_id}}));
      EXPECT_EQ(result_ids(result), std::vector<std::string>{system_id});
    } else {
      EXPECT_EQ(result_ids(result), (std::vector<std::string>{mic_id, system_id}));
    }
    // A retracted line never reaches the service: the end pushes nothing, and the result the stop sends holds
    // no such line.
    EXPECT_TRUE(pushes().empty());
    EXPECT_EQ(rows().size(), result.segments.size());
    for (const auto& id : result_ids(result)) store_->delete_segment(id);
  }
}

TEST(SegmentActions, AFinalSystemSegmentShowsPersistsRetractsThenReleases) {
  const TranscriptLine earlier{"mic-echo", "the budget is approved for next year", std::nullopt, 10.0, 11.0,
                               ChannelKind::Microphone};
  const TranscriptLine held{"mic-held", "see you all next week then", std::nullopt, 20.0, 21.0,
                            ChannelKind::Microphone};
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : {Case{"with text", "the budget is approved for next year"}, Case{"without text", "  "}}) {
    SCOPED_TRACE(c.name);
    TranscriptHistory history;
    add_line(history, earlier);
    history.held = {HeldLine{held, 1.0}};
    history.system_interim = TranscriptLine{"", "the budget", std::nullopt, 12.5, 12.8, ChannelKind::System};
    const auto actions = segment_actions(history, sys(c.text, 12.5, 13.0), 2.0);

    std::vector<TranscriptAction> expected;
    std::vector<TranscriptLine> lines;
    if (c.text == "  ") {
      expected.push_back(ShowAction{ChannelKind::System, true, 12.5, 13.0, std::nullopt, std::nullopt, ""});
      lines.push_back(earlier);
    } else {
      ASSERT_FALSE(actions.empty());
      const auto& show = std::get<ShowAction>(actions[0]);
      ASSERT_TRUE(show.id);
      const TranscriptLine system{*show.id, c.text, std::nullopt, 12.5, 13.0, ChannelKind::System};
      expected = {ShowAction{ChannelKind::System, true, 12.5, 13.0, system.id, std::nullopt, system.text},
                  PersistAction{system}, RetractAction{earlier.id}, DeleteAction{earlier.id}};
      lines.push_back(system);
    }
    expected.push_back(ShowAction{ChannelKind::Microphone, true, 20.0, 21.0, held.id, std::nullopt, held.text});
    expected.push_back(PersistAction{held});
    lines.push_back(held);
    EXPECT_EQ(actions, expected);
    EXPECT_EQ(history.lines, lines);
    EXPECT_TRUE(history.held.empty());
    EXPECT_FALSE(history.system_interim);
  }
}

TEST(SegmentActions, OnlySystemAndRoomLinesTouchTheSystemInterim) {
  const TranscriptLine pending{"", "the budget", std::nullopt, 1.0, 2.0, ChannelKind::System};
  struct Case {
    const char* name;
    TranscriptSegment segment;
    std::optional<TranscriptLine> after;
  };
  const std::vector<Case> cases = {
      {"an interim room line clears it", segment(ChannelKind::Room, "hi", 1, 2, false), std::nullopt},
      {"an empty interim system line clears it", sys(" ", 1, 2, false), std::nullopt},
      {"a system interim with text replaces it", sys(" next ", 3, 4, false),
       TranscriptLine{"", "next", std::nullopt, 3, 4, ChannelKind::System}},
      {"a final room line keeps it", segment(ChannelKind::Room, "hi", 1, 2, true), pending},
      {"a final microphone line keeps it", mic("weather", 5, 6), pending},
      {"an interim microphone line keeps it", mic("weather", 5, 6, false), pending},
  };
  for (const auto& c : cases) {
    TranscriptHistory history;
    history.system_interim = pending;
    segment_actions(history, c.segment, 0.0);
    EXPECT_EQ(history.system_interim, c.after) << c.name;
  }
}

TEST(ReleaseHeldLines, OnlyLinesHeldLongEnoughAndEveryOneAtInfinity) {
  TranscriptHistory history;
  const TranscriptLine a{"a", "first words here", std::nullopt, 1, 2, ChannelKind::Microphone};
  const TranscriptLine b{"b", "second words here", std::nullopt, 3, 4, ChannelKind::Microphone};
  history.held = {HeldLine{a, 5.0}, HeldLine{b, 5.5}};
  const auto first = release_held_lines(history, 20.0);
  EXPECT_EQ(first, (std::vector<TranscriptAction>{ShowAction{ChannelKind::Microphone, true, 1, 2, "a", std::nullopt,
                                                               a.text},
                                                    PersistAction{a}}));
  ASSERT_EQ(history.held.size(), 1u);
  EXPECT_EQ(history.held[0].line, b);
  release_held_lines(history, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(history.held.empty());
  EXPECT_EQ(history.lines, (std::vector<TranscriptLine>{a, b}));
}

TEST_F(SessionTaskTest, StreamFailuresWarnEachTimeAndTellTheInterfaceOncePerChannel) {
  test::LogCapture logs;
  start();
  send(SessionEvent(StreamFailed{"socket closed", ChannelKind::Microphone}));
  send(SessionEvent(StreamFailed{"socket closed again", ChannelKind::Microphone}));
  send(SessionEvent(StreamFailed{"no answer", ChannelKind::System}));
  finish();
  std::vector<std::string> warnings;
  for (const auto& line : logs.lines())
    if (line.find("stream failed") != std::string::npos) warnings.push_back(line);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "warn brunq_desktop_lib::recorder Microphone stream failed: socket closed",
                          "warn brunq_desktop_lib::recorder Microphone stream failed: socket closed again",
                          "warn brunq_desktop_lib::recorder System stream failed: no answer"}));
  const auto events = emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "brunq://recording-problem");
  EXPECT_EQ(events[0].payload, json({{"channel", "microphone"}, {"message", "socket closed"}}));
  EXPECT_EQ(events[1].payload, json({{"channel", "system"}, {"message", "no answer"}}));
}

// Seconds of the task clock at which the speech count is looked at, with the count then, or an answer.
struct StallStep {
  int at = 0;
  std::optional<std::uint64_t> speech;  // none: a provider answer
  bool stalled = false;                 // after the step
};

TEST(LiveStall, SpeechUnansweredForTheLimitStallsUntilAnAnswer) {
  struct Case {
    const char* name;
    std::vector<StallStep> steps;
  };
  const std::vector<Case> cases = {
      {"no speech, no stall", {{0, 0, false}, {100, 0, false}}},
      {"speech unanswered for the limit", {{0, 1, false}, {10, 2, false}, {14, 3, false}, {15, 4, true}}},
      {"answers keep it from stalling",
       {{0, 1, false}, {10, 2, false}, {11, std::nullopt, false}, {20, 3, false}, {34, 4, false}, {35, 5, true}}},
      {"silence after a stall keeps it; an answer clears it",
       {{0, 1, false}, {15, 2, true}, {60, 2, true}, {61, std::nullopt, false}, {90, 2, false}}},
      {"a short sound long ago is owed no answer",
       {{0, 1, false}, {14, 1, false}, {15, 1, false}, {20, 2, false}, {34, 3, false}, {35, 4, true}}},
  };
  const LiveStall::Monotonic origin{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveStall stall(15s);
    bool shown = false;
    std::uint64_t count = 0;
    for (const auto& step : c.steps) {
      if (step.speech) count = *step.speech;
      const bool changed =
          step.speech ? stall.check(count, origin + std::chrono::seconds(step.at)) : stall.answered(count);
      EXPECT_EQ(stall.stalled(), step.stalled) << "at " << step.at;
      EXPECT_EQ(changed, step.stalled != shown) << "at " << step.at;
      shown = stall.stalled();
    }
  }
}

// Speech that the provider leaves unanswered for 15 s tells the pages once; the next line clears it, and so
// does the end of the recording.
TEST_F(SessionTaskTest, UnansweredSpeechIsToldOnceAndClearedByTheNextLine) {
  auto speech = std::make_shared<std::atomic<std::uint64_t>>(0);
  start(true, {{ChannelKind::Microphone, speech}});
  auto second = [&] {
    ++*speech;
    clock_->advance(1s);
    ASSERT_TRUE(waiting_for_stall_check());
  };
  // The first look finds the speech; 15 s later it has had no answer.
  for (int s = 0; s < 15; ++s) second();
  EXPECT_TRUE(stalls().empty());
  second();
  ASSERT_TRUE(eventually([&] { return stalls() == std::vector<bool>{true}; })) << stalls().size();
  second();  // still no answer: nothing more to tell
  send(mic("finally", 1.0, 2.0, false));
  ASSERT_TRUE(eventually([&] { return stalls() == (std::vector<bool>{true, false}); }));
  for (int s = 0; s < 16; ++s) second();
  ASSERT_TRUE(eventually([&] { return stalls() == (std::vector<bool>{true, false, true}); }));
  finish();
  EXPECT_EQ(stalls(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(SessionTaskTest, OnlyAStreamThatRanIsReportedAsUsage) {
  start();
  send(SessionEvent(StreamEnded{0, ChannelKind::Microphone}));
  send(SessionEvent(StreamEnded{61250, ChannelKind::System}));
  finish();
  ASSERT_TRUE(eventually([&] { return standin_.count("POST", kUsagePath) >= 1; }));
  const auto reports = standin_.requests("POST", kUsagePath);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].json, json({{"audio_ms", 61250}, {"endpoint_slug", "ep-1"}, {"meeting_id", "m1"}}));
}

TEST_F(SessionTaskTest, APushNowRequestIsAnsweredAfterOneBatch) {
  start();
  std::vector<std::string> ids;
  for (int n = 0; n < 250; ++n) send(mic("line number " + std::to_string(n), n * 2.0, n * 2.0 + 1.0));
  ASSERT_TRUE(wait_emitted(500));
  for (const auto& e : emitted())
    if (e.payload.contains("id")) ids.push_back(e.payload["id"].get<std::string>());
  ASSERT_EQ(ids.size(), 250u);

  ASSERT_TRUE(sync());
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(client_ids(sent[0]), std::vector<std::string>(ids.begin(), ids.begin() + 200));

  ASSERT_TRUE(asleep_for(5s));
  clock_->advance(5s);  // the next tick sends the rest
  ASSERT_TRUE(eventually([&] { return pushes().size() == 2; }));
  EXPECT_EQ(client_ids(pushes()[1]), std::vector<std::string>(ids.begin() + 200, ids.end()));

  // A requester that has gone away is skipped; the task goes on answering.
  {
    auto [gone_tx, gone_rx] = base::make_oneshot<std::monostate>();
    gone_rx.close();
    ASSERT_TRUE(sync_.send(std::move(gone_tx)));
  }
  EXPECT_TRUE(sync());
  finish();
  EXPECT_EQ(pushes().size(), 2u);  // nothing was left to send
}

TEST_F(SessionTaskTest, TheEndDecidesAHeldLineAndPushesNothing) {
  start();
  send(sys("let us look at the numbers", 5.0, 7.0, false));
  send(mic("let us look at the numbers for march", 5.2, 8.0));
  send(mic("and one more thing", 9.0, 10.0));
  ASSERT_TRUE(wait_emitted(4));
  const auto result = finish();
  const auto events = emitted();
  ASSERT_EQ(events.size(), 5u);
  const std::string later_id = events[3].payload.value("id", "");
  const std::string held_id = events[4].payload.value("id", "");
  EXPECT_EQ(events[4].payload["text"], "let us look at the numbers for march");
  EXPECT_EQ(result_ids(result), (std::vector<std::string>{later_id, held_id}));
  // The stop sends the whole transcript; the live copy gets no last push.
  EXPECT_TRUE(pushes().empty());
}

// The end waits for no live push while the service holds one open: the result carries every line at once, and
// a push under way is ended rather than left to reach the service after the stop's list. A push the service had
// already received and applies only after the stop's list (released then) changes nothing there: the service
// ends with the stop's list, also when the push carried a line retracted since. The control run has its pushes
// answered at once.
TEST_F(SessionTaskTest, TheEndWaitsForNoLivePushTheServiceHolds) {
  struct Case {
    const char* name;
    bool held;
    bool push_under_way;  // a tick has pushed the first line when the recording ends
    bool retracted;       // the pushed line is retracted (the call's audio said it) before the end
  };
  const Case cases[] = {
      {"control: pushes answered at once", false, true, false},
      {"held, lines queued and no push under way", true, false, false},
      {"held, a push under way", true, true, false},
      {"held, a push under way whose line is retracted since", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    clear_emitted();
    // The service applies a push as it answers it: a held push is applied when it is let go.
    auto applied = std::make_shared<std::atomic<std::size_t>>(0);
    standin_.route(
        "POST", kLivePath,
        [this, held = c.held, applied](const standin::LoggedRequest& r) {
          Reply answer = standin_.built_in_reply(r);
          if (held) answer.hold = "live";
          answer.on_answer = [apply = std::move(answer.on_answer), applied] {
            apply();
            ++*applied;
          };
          return answer;
        },
        Auth::access);
    const std::string first_text =
        c.retracted ? "the budget is approved for next year" : "the first line is here";
    start();
    send(mic(first_text, 1.0, 2.0));
    ASSERT_TRUE(wait_emitted(2));
    if (c.push_under_way) {
      ASSERT_TRUE(asleep_for(5s));
      clock_->advance(5s);
      ASSERT_TRUE(eventually([&] { return pushes().size() == 1; }));
      if (c.held) {
        ASSERT_TRUE(standin_.wait_held("live", 1, kWait));
      }
    }
    send(sys(c.retracted ? first_text : "and a second from the call", 3.0, 4.0));
    ASSERT_TRUE(wait_emitted(c.retracted ? 4 : 3));
    std::vector<std::string> shown;
    for (const auto& e : emitted()) {
      if (e.event == "brunq://transcript-remove") std::erase(shown, e.payload["id"].get<std::string>());
      else if (e.payload.contains("id")) shown.push_back(e.payload["id"].get<std::string>());
    }
    ASSERT_EQ(shown.size(), c.retracted ? 1u : 2u);

    events_.reset();
    ASSERT_EQ(task_.wait_for(kWait), std::future_status::ready);
    const SessionResult result = task_.get();
    EXPECT_EQ(result_ids(result), shown);
    EXPECT_EQ(pushes().size(), c.push_under_way ? 1u : 0u);
    std::vector<std::string> stored;
    for (const auto& row : rows()) stored.push_back(row.id);
    EXPECT_EQ(stored, shown);

    // The stop sends its list; then the held push is let go, and the service applies it.
    json list = json::array();
    for (const auto& record : result.segments) list.push_back(segment_json(record));
    auto posted = asio::co_spawn(rt_.executor(), client_->post_json("/meetings/m1/segments", {{"segments", list}}),
                                 asio::use_future).get();
    ASSERT_TRUE(posted.has_value()) << posted.error().message;
    standin_.release("live", standin_.held("live"));
    ASSERT_TRUE(eventually([&] { return *applied == pushes().size(); }));
    standin::LoggedRequest read;
    read.method = "GET";
    read.path = "/v1/meetings/m1/segments";
    const Reply answered = standin_.built_in_reply(read);
    std::vector<std::string> kept;
    for (const auto& line : answered.json.value().at("data")) kept.push_back(line.at("client_id").get<std::string>());
    EXPECT_EQ(kept, shown) << "the service's list after the held push was applied";

    for (const auto& row : rows()) ASSERT_TRUE(store_->delete_segment(row.id));
    read.method = "DELETE";
    read.path = "/v1/meetings/m1";
    (void)standin_.built_in_reply(read);
  }
}

TEST_F(SessionTaskTest, ACancelledTaskEndsWithoutItsEndSteps) {
  start();
  send(mic("good morning", 1.0, 2.0));
  ASSERT_TRUE(wait_emitted(2));
  cancel();
  ASSERT_EQ(task_.wait_for(kWait), std::future_status::ready);
  EXPECT_THROW(task_.get(), boost::system::system_error);
  EXPECT_TRUE(pushes().empty());
}

// Without a library the lines are kept beside the marker, each change as it is made; a library whose file is
// removed during the recording hands over the lines it held at the next change. What is kept is what is shown,
// a retracted line taken out.
TEST_F(SessionTaskTest, WithoutALibraryTheLinesAreKeptBesideTheMarker) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "the library removed during the recording" : "no library");
    clear_emitted();
    const auto file = dir_ / (removed ? "after-removal.json" : "without-library.json");
    kept_ = std::make_shared<KeptLines>(file, std::string(kMeeting));
    const auto gone = dir_ / "gone.sqlite";
    if (removed) {
      auto opened = store::open_store(gone);
      ASSERT_TRUE(opened) << opened.error().text();
      store_ = *opened;
      store_->upsert_meeting(kMeeting, "user-1", std::nullopt, "2026-03-01T10:00:00.000Z",
                             "2026-03-01T10:00:00.000Z", true);
    }
    start(removed);
    send(mic("the budget is approved for next year", 10.0, 11.0));
    send(mic("and one more thing", 14.0, 15.0));
    ASSERT_TRUE(wait_emitted(4));
    if (removed) {
      ASSERT_TRUE(std::filesystem::remove(gone));
    }
    // The same words from the call: the first microphone line is an echo and goes.
    send(sys("the budget is approved for next year", 12.5, 13.0));
    auto shown = [&] {
      std::set<std::string> ids;
      for (const auto& e : emitted()) {
        if (e.event == "brunq://transcript" && e.payload.contains("id")) ids.insert(e.payload["id"].get<std::string>());
        if (e.event == "brunq://transcript-remove") ids.erase(e.payload["id"].get<std::string>());
      }
      return ids;
    };
    auto kept = [&] {
      std::set<std::string> ids;
      for (const auto& line : read_kept_lines(file, kMeeting).value_or(std::vector<store::StoredSegment>{}))
        ids.insert(line.id);
      return ids;
    };
    EXPECT_TRUE(eventually([&] { return shown().size() == 2 && kept() == shown(); })) << kept().size();
    EXPECT_EQ(result_ids(finish()).size(), 2u);
    EXPECT_EQ(kept(), shown());
  }
}

// Replaces every line id by its order of first appearance ("#0", "#1", ...), so two runs compare equal.
class IdNames {
 public:
  std::string operator()(const std::string& id) {
    auto [it, added] = names_.try_emplace(id, "#" + std::to_string(names_.size()));
    return it->second;
  }
  json payload(json p) {
    if (p.contains("id")) p["id"] = (*this)(p["id"].get<std::string>());
    return p;
  }

 private:
  std::map<std::string, std::string> names_;
};

TEST_F(SessionTaskTest, SpeakersAreNamedLiveAndAtTheEndTheSameWithOrWithoutALibrary) {
  struct Run {
    std::vector<std::pair<std::string, json>> events;
    SessionResult result;  // ids renamed
  };
  auto run = [&](bool with_library) {
    timeline_ = std::make_shared<base::Poisonable<SpeakerTimeline>>();
    timeline().names = {"Ann", "Bob"};
    timeline().talking["Ann"] = {{0, 3}};
    clear_emitted();
    start(with_library);
    sync_.reset();  // a closed request channel only stops that source
    send(sys("good morning everyone", 0.0, 3.0));
    EXPECT_TRUE(wait_emitted(1));
    timeline().self_name = "Bob";  // now the local participant is known: every system line is redone
    send(sys("the agenda has three items", 10.0, 12.0));
    send(segment(ChannelKind::Room, "hello from the room", 20.0, 21.0, true, "s1"));
    send(SessionEvent(StreamFailed{"dropped", ChannelKind::Room}));
    SessionResult result = finish();

    Run out;
    IdNames names;
    for (const auto& e : emitted()) out.events.emplace_back(e.event, names.payload(e.payload));
    for (auto& s : result.segments) s.id = names(s.id);
    for (auto& [id, speaker] : result.speakers) out.result.speakers[names(id)] = speaker;
    out.result.segments = std::move(result.segments);
    return out;
  };

  const Run stored = run(true);
  const auto rows_after_first = rows();
  const Run unstored = run(false);
  EXPECT_EQ(rows(), rows_after_first);  // no statement ran the second time

  auto shown = [](json p, std::optional<std::string> speaker) {
    if (speaker) p["speaker"] = *speaker;
    return p;
  };
  json first = unnamed("system", true, 0.0, 3.0, "good morning everyone");
  first["id"] = "#0";
  json second = unnamed("system", true, 10.0, 12.0, "the agenda has three items");
  second["id"] = "#1";
  json room = unnamed("room", true, 20.0, 21.0, "hello from the room");
  room["id"] = "#2";
  room["voice"] = "s1";
  const std::vector<std::pair<std::string, json>> expected = {
      {"brunq://transcript", first},
      {"brunq://transcript-speaker", {{"id", "#0"}, {"speaker", "Ann"}}},
      {"brunq://transcript", shown(second, "Ann")},
      {"brunq://transcript", shown(room, "Speaker 1")},
      {"brunq://recording-problem", {{"channel", "room"}, {"message", "dropped"}}},
  };
  EXPECT_EQ(stored.events, expected);
  EXPECT_EQ(unstored.events, expected);
  EXPECT_EQ(stored.result, unstored.result);
  EXPECT_EQ(stored.result.speakers, (std::map<std::string, std::string>{{"#0", "Ann"}, {"#1", "Ann"}}));
  ASSERT_EQ(stored.result.segments.size(), 3u);
  EXPECT_EQ(stored.result.segments[2].voice, "s1");
  EXPECT_EQ(stored.result.segments[0].voice, std::nullopt);

  std::map<std::string, std::optional<std::string>> speakers;
  for (const auto& row : rows_after_first) speakers[row.text] = row.speaker_name;
  EXPECT_EQ(speakers, (std::map<std::string, std::optional<std::string>>{{"good morning everyone", "Ann"},
                                                                          {"the agenda has three items", "Ann"},
                                                                          {"hello from the room", "Speaker 1"}}));
}

TEST_F(SessionTaskTest, ABrokenTimelineLockNamesNobody) {
  timeline().names = {"Ann", "Bob"};
  timeline().self_name = "Bob";
  timeline().talking["Ann"] = {{0, 3}};
  timeline_->poison();
  start();
  send(sys("good morning everyone", 0.0, 3.0));
  const auto result = finish();
  const auto events = emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].payload.contains("speaker"));
  EXPECT_TRUE(result.speakers.empty());
  ASSERT_EQ(result.segments.size(), 1u);
}

// A live push that the service holds open holds up nothing: lines are shown and stored meanwhile, the next tick
// starts no second push beside it, and once it has failed its lines go again, ahead of those stored since.
TEST_F(SessionTaskTest, ALivePushHeldOpenHoldsUpNeitherLinesNorTicks) {
  HeldAnswers held({Reply::with_json(503, {{"message", "busy"}}), Reply::with_json(200, {{"data", nullptr}})});
  standin_.route("POST", kLivePath, held.handler(), Auth::access);
  test::LogCapture logs;
  start_with_a_first_push();
  if (HasFatalFailure()) return;

  send(mic("a second line while it waits", 3.0, 4.0));
  send(sys("and a third from the call", 5.0, 6.0));
  ASSERT_TRUE(wait_emitted(5));
  ASSERT_TRUE(eventually([&] { return rows().size() == 3; }));
  ASSERT_TRUE(asleep_for(5s));
  clock_->advance(5s);
  ASSERT_TRUE(asleep_for(5s));
  EXPECT_EQ(pushes().size(), 1u);
  EXPECT_EQ(pushes()[0].status, 0u);  // still unanswered

  // The service answers 503 at last: the next tick sends the three lines in their order.
  held.release();
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : logs.lines())
      if (line.find("live lines will be retried: 503: busy") != std::string::npos) return true;
    return false;
  }));
  clock_->advance(5s);
  ASSERT_TRUE(eventually([&] { return pushes().size() == 2 && pushes()[1].status == 200; }));
  std::vector<std::string> shown;
  for (const auto& e : emitted())
    if (e.payload.contains("id")) shown.push_back(e.payload["id"].get<std::string>());
  EXPECT_EQ(client_ids(pushes()[1]), shown);
  EXPECT_EQ(result_ids(finish()), shown);
}

// A push-now request while a push is under way is answered once a push that carries what was stored when it
// asked has ended: the one after the push under way.
TEST_F(SessionTaskTest, APushNowRequestDuringAPushIsAnsweredAfterTheNextOne) {
  HeldAnswers held({Reply::with_json(200, {{"data", nullptr}})});
  standin_.route("POST", kLivePath, held.handler(), Auth::access);
  start_with_a_first_push();
  if (HasFatalFailure()) return;
  send(mic("a second line while it waits", 3.0, 4.0));
  ASSERT_TRUE(wait_emitted(4));
  const std::string second = emitted()[3].payload.value("id", "");

  auto [reply_tx, reply_rx] = base::make_oneshot<std::monostate>();
  ASSERT_TRUE(sync_.send(std::move(reply_tx)));
  EXPECT_FALSE(reply_rx.try_recv());
  held.release();
  ASSERT_TRUE(reply_rx.recv_for(kWait));
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(client_ids(sent[1]), std::vector<std::string>{second});
  EXPECT_EQ(sent[1].status, 200u);
}

// A live push refused with Retry-After (seconds or an HTTP date) waits at least that long on the task clock:
// ticks before then send nothing, and a push-now request is answered without a request.
TEST_F(SessionTaskTest, ARetryAfterHoldsTheLivePushBackAsLongAsAsked) {
  // The value asks for 12 s (a date in whole seconds: a little less, but more than 10 s) after the answer.
  const std::vector<std::pair<const char*, std::function<std::string()>>> cases = {
      {"seconds", [] { return std::string("12"); }},
      {"an HTTP date", [] { return test::http_date(std::chrono::system_clock::now() + 12s); }},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    standin_.clear_log();
    clear_emitted();
    auto answered = std::make_shared<std::atomic<int>>(0);
    standin_.route(
        "POST", kLivePath,
        standin::Handler([answered, value](const standin::LoggedRequest&) {
          if (answered->fetch_add(1) > 0) return Reply::with_json(200, {{"data", nullptr}});
          Reply busy = Reply::with_json(429, {{"message", "slow down"}});
          busy.headers = {{"Retry-After", value()}};
          return busy;
        }),
        Auth::access);
    start();
    send(mic("a line for the service", 1.0, 2.0));
    ASSERT_TRUE(wait_emitted(2));
    ASSERT_TRUE(asleep_for(5s));
    clock_->advance(5s);  // refused at 5 s: nothing before 17 s
    ASSERT_TRUE(eventually([&] { return pushes().size() == 1 && pushes()[0].status == 429; }));
    ASSERT_TRUE(sync());
    for (int tick = 10; tick <= 15; tick += 5) {
      ASSERT_TRUE(asleep_for(5s));
      clock_->advance(5s);
    }
    ASSERT_TRUE(asleep_for(5s));
    EXPECT_EQ(pushes().size(), 1u);
    clock_->advance(5s);  // 20 s
    ASSERT_TRUE(eventually([&] { return pushes().size() == 2; }));
    EXPECT_EQ(client_ids(pushes()[1]).size(), 1u);
    finish();
  }
}

// Each provider outage of a channel is told once: a failure after the channel has had lines again is news,
// one after only an empty segment is not.
TEST_F(SessionTaskTest, EachProviderOutageOfAChannelIsToldOnce) {
  start();
  auto problems = [&] {
    std::vector<std::string> out;
    for (const auto& e : emitted())
      if (e.event == "brunq://recording-problem") out.push_back(e.payload["channel"].get<std::string>() + ": " +
                                                                 e.payload["message"].get<std::string>());
    return out;
  };
  send(SessionEvent(StreamFailed{"cut 1", ChannelKind::Microphone}));
  send(SessionEvent(StreamFailed{"cut 1 again", ChannelKind::Microphone}));
  send(mic("back again", 1.0, 2.0, false));
  send(SessionEvent(StreamFailed{"cut 2", ChannelKind::Microphone}));
  send(mic("", 3.0, 3.0));  // a withdrawal: the channel has said nothing
  send(SessionEvent(StreamFailed{"cut 2 again", ChannelKind::Microphone}));
  send(SessionEvent(StreamFailed{"system cut", ChannelKind::System}));
  send(mic("words once more", 4.0, 5.0));
  send(SessionEvent(StreamFailed{"cut 3", ChannelKind::Microphone}));
  finish();
  EXPECT_EQ(problems(), (std::vector<std::string>{"microphone: cut 1", "microphone: cut 2", "system: system cut",
                                                   "microphone: cut 3"}));
}

// Each channel's speech waits for that channel's answers: a microphone stream that answers nothing but empty
// segments is flagged while the system stream keeps answering, and its first words clear the flag.
TEST_F(SessionTaskTest, ASilentMicrophoneStreamIsFlaggedWhileTheSystemAnswers) {
  auto microphone = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto system = std::make_shared<std::atomic<std::uint64_t>>(0);
  start(true, {{ChannelKind::Microphone, microphone}, {ChannelKind::System, system}});
  for (int s = 0; s < 16; ++s) {
    ++*microphone;
    ++*system;
    send(sys("the call goes on " + std::to_string(s), s, s + 0.5, false));
    send(mic("", s, s + 0.5));
    ASSERT_TRUE(wait_emitted(2u * (s + 1)));
    clock_->advance(1s);
    ASSERT_TRUE(waiting_for_stall_check());
    if (s < 15) {
      ASSERT_TRUE(stalls().empty()) << "at " << s;
    }
  }
  ASSERT_TRUE(eventually([&] { return stalls() == std::vector<bool>{true}; }));
  send(mic("hello there", 16.0, 17.0, false));
  ASSERT_TRUE(eventually([&] { return stalls() == (std::vector<bool>{true, false}); }));
  finish();
  EXPECT_EQ(stalls(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace brunq::recorder
