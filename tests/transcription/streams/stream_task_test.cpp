// The stream task of one channel, fed synthetic audio faster than real time. Its provider streams go to a
// recording connect function (which sees every Open and can end a stream at will), and, once per provider, to
// the stand-in speech provider.
#include "transcription/stream_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "standin/provider.h"
#include "standin/proxy.h"
#include "support/log_capture.h"
#include "support/sleeper_wait.h"

namespace brunq::transcription {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;
// 0.125 s: every chunk boundary is an exact binary fraction of a second.
constexpr std::size_t kChunk = 2000;
constexpr float kSpeech = 0.1f;  // 3277 as PCM
constexpr double kChunkSeconds = 0.125;
constexpr std::size_t kLeadIn = 4800;

std::vector<float> chunk_of(float value, std::size_t n = kChunk) { return std::vector<float>(n, value); }
// Levels below speech that stay apart as PCM, for k up to 140.
float quiet(int k) { return static_cast<float>(k) / 25000.0f; }

// One provider stream as the recording connect function saw it.
struct Connection {
  StreamSettings snapshot;
  std::uint64_t id = 0;
  double from = 0.0;
  ChannelKind channel = ChannelKind::Microphone;
  bool room_voices = false;
  std::uint32_t generation = 0;
  std::vector<std::vector<std::int16_t>> blocks;
  bool finished = false;      // the finish mark arrived
  std::chrono::milliseconds owed_wait{0};  // the finish mark's
  double patience = 0.0;      // the patience its timings gave it
  bool input_closed = false;  // the input closed without the finish mark
  bool reported = false;
  base::Sender<ConnectionEvent> ended;

  std::vector<std::int16_t> samples() const {
    std::vector<std::int16_t> all;
    for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

// Records every Open. With `end_on_finish`, a stream ends cleanly once its finish mark arrives, reporting
// 1000 × its number as its duration; otherwise it ends only when the test says so.
class Connector {
 public:
  explicit Connector(bool end_on_finish) : st_(std::make_shared<State>()) { st_->end_on_finish = end_on_finish; }

  ConnectFunction function() {
    auto st = st_;
    return [st](StreamSettings snapshot, std::uint64_t id, double from, ChannelKind channel,
                std::shared_ptr<RoomVoices> voices, std::uint32_t generation, StreamTimings timings,
                base::Receiver<ConnectionAudio> audio, base::Sender<ConnectionEvent> ended,
                base::Sender<SessionEvent>, std::shared_ptr<LineCover>) -> asio::awaitable<void> {
      auto c = std::make_shared<Connection>();
      c->patience = timings.patience;
      c->snapshot = std::move(snapshot);
      c->id = id;
      c->from = from;
      c->channel = channel;
      c->room_voices = voices != nullptr;
      c->generation = generation;
      c->ended = std::move(ended);
      {
        std::lock_guard g(st->m);
        st->connections.push_back(c);
        st->cv.notify_all();
      }
      return run(st, c, std::move(audio));
    };
  }

  // Ends stream `id` as its connect task would, with final results up to `finals_until`.
  void end(std::uint64_t id, std::optional<std::string> error, std::uint64_t elapsed_ms = 7,
           double finals_until = 0.0, bool key_refused = false, bool connected = false) {
    std::lock_guard g(st_->m);
    for (auto& c : st_->connections) {
      if (c->id != id || c->reported) continue;
      c->reported = true;
      c->ended.try_send(ConnectionEnded{std::move(error), id, elapsed_ms, finals_until, key_refused, connected});
      return;
    }
    ADD_FAILURE() << "no stream " << id << " to end";
  }

  // Reports of stream `id` that are not its end: it stalled, or a late answer came.
  void stalled(std::uint64_t id, std::string what, double finals_until, double slowest_answer = 0.0) {
    tell(id, ConnectionStalled{std::move(what), id, finals_until, slowest_answer});
  }
  void answered_late(std::uint64_t id, double wait) { tell(id, ConnectionAnsweredLate{id, wait}); }
  void tell(std::uint64_t id, ConnectionEvent event) {
    std::lock_guard g(st_->m);
    for (auto& c : st_->connections) {
      if (c->id != id) continue;
      c->ended.try_send(std::move(event));
      return;
    }
    ADD_FAILURE() << "no stream " << id;
  }

  template <typename Pred>
  bool wait_until(Pred pred) {
    std::unique_lock g(st_->m);
    return st_->cv.wait_for(g, kWait, [&] { return pred(st_->connections); });
  }
  bool wait_opened(std::size_t n) {
    return wait_until([&](const auto& all) { return all.size() >= n; });
  }
  // Until stream `id` has received `samples` samples.
  bool wait_samples(std::uint64_t id, std::size_t samples) {
    return wait_until([&](const auto& all) {
      for (const auto& c : all) {
        if (c->id != id) continue;
        std::size_t n = 0;
        for (const auto& b : c->blocks) n += b.size();
        return n >= samples;
      }
      return false;
    });
  }
  bool wait_finished(std::uint64_t id) {
    return wait_until([&](const auto& all) {
      for (const auto& c : all)
        if (c->id == id) return c->finished;
      return false;
    });
  }

  std::vector<Connection> connections() {
    std::lock_guard g(st_->m);
    std::vector<Connection> out;
    for (const auto& c : st_->connections) out.push_back(*c);
    return out;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Connection>> connections;
    bool end_on_finish = true;
  };

  static asio::awaitable<void> run(std::shared_ptr<State> st, std::shared_ptr<Connection> c,
                                   base::Receiver<ConnectionAudio> audio) {
    for (;;) {
      auto message = co_await audio.async_recv();
      std::lock_guard g(st->m);
      st->cv.notify_all();
      if (!message) {
        c->input_closed = true;
        co_return;
      }
      if (auto* block = std::get_if<std::vector<std::int16_t>>(&*message)) {
        c->blocks.push_back(std::move(*block));
        continue;
      }
      c->finished = true;
      c->owed_wait = std::get<FinishMark>(*message).owed_wait;
      if (st->end_on_finish && !c->reported) {
        c->reported = true;
        c->ended.try_send(ConnectionEnded{std::nullopt, c->id, 1000 * c->id});
      }
      co_return;
    }
  }

  std::shared_ptr<State> st_;
};

StreamSettings first_settings(TranscriptionProvider provider = TranscriptionProvider::Deepgram) {
  return first_stream_settings("wss://provider.test/listen", "key-1", "m", {"en"}, provider);
}

class StreamTaskTest : public ::testing::Test {
 protected:
  void start(ChannelKind channel = ChannelKind::Microphone, StreamTimings timings = {}, bool end_on_finish = true,
             std::shared_ptr<SessionRenewalCall> renewal = nullptr) {
    connector_ = std::make_unique<Connector>(end_on_finish);
    auto [audio_tx, audio_rx] = base::make_channel<std::vector<float>>(256);
    auto [events_tx, events_rx] = base::make_channel<SessionEvent>();
    audio_ = std::move(audio_tx);
    events_ = std::move(events_rx);
    done_ = asio::co_spawn(asio::make_strand(runtime_.context()),
                           run_transcription_stream(settings_.reader(), std::move(audio_rx), std::move(events_tx),
                                                    timings, channel, connector_->function(), nullptr,
                                                    std::move(renewal)),
                           asio::use_future);
  }

  void feed(std::vector<float> chunk) { ASSERT_TRUE(audio_.send(std::move(chunk))); }
  void feed(std::size_t count, float value) {
    for (std::size_t i = 0; i < count; ++i) feed(chunk_of(value));
  }
  void set_in_person(bool on) {
    settings_.modify([&](StreamSettings& s) { s.in_person = on; });
  }

  // Ends the audio; true once the task has finished.
  bool end_audio() {
    audio_.reset();
    return done_.wait_for(kWait) == std::future_status::ready;
  }

  std::optional<SessionEvent> next_event() { return events_.recv_for(kWait); }
  // Stream `id` fails with final results up to `finals_until`; returns once both its reports have come.
  void fail(std::uint64_t id, double finals_until) {
    connector_->end(id, "the connection ended", 10, finals_until);
    ASSERT_TRUE(std::holds_alternative<StreamEnded>(next_event().value()));
    ASSERT_TRUE(std::holds_alternative<StreamFailed>(next_event().value()));
  }
  // Every event that has arrived so far.
  std::vector<SessionEvent> events_so_far() {
    std::vector<SessionEvent> out;
    while (auto e = events_.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  int log_count(std::string_view text) {
    int n = 0;
    for (const auto& line : logs_.lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // Until a log line holds `text` (the task has handled what it tells), at most kWait.
  bool wait_log(std::string_view text) {
    for (const auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if (log_count(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  test::LogCapture logs_;
  StreamSettingsWriter settings_ = StreamSettingsCell::make(first_settings());
  std::unique_ptr<Connector> connector_;
  base::Sender<std::vector<float>> audio_;
  base::Receiver<SessionEvent> events_;
  std::future<void> done_;
  base::Runtime runtime_{2, 1, "stream-task-test"};  // stops first, before what its tasks use
};

TEST_F(StreamTaskTest, SpeechInTheFirstChunkOpensStreamOneFromZeroWithThatChunkAlone) {
  start();
  feed(chunk_of(kSpeech));
  ASSERT_TRUE(connector_->wait_opened(1));
  ASSERT_TRUE(end_audio());

  auto all = connector_->connections();
  ASSERT_EQ(all.size(), 1u);
  const auto& c = all[0];
  EXPECT_EQ(c.id, 1u);
  EXPECT_EQ(c.from, 0.0);
  EXPECT_EQ(c.channel, ChannelKind::Microphone);
  EXPECT_FALSE(c.room_voices);
  EXPECT_EQ(c.generation, 0u);
  EXPECT_EQ(c.snapshot, first_settings());
  ASSERT_EQ(c.blocks.size(), 1u);
  EXPECT_EQ(c.blocks[0], std::vector<std::int16_t>(kChunk, 3277));
  EXPECT_TRUE(c.finished);  // the end of the audio closes it

  auto events = events_so_far();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<StreamEnded>(events[0]), (StreamEnded{1000, ChannelKind::Microphone}));
  EXPECT_EQ(log_count("microphone: stream 1 opening on deepgram from 0.0 s"), 1);
  EXPECT_EQ(log_count("microphone: cloud transcription finished"), 1);
}

TEST_F(StreamTaskTest, TheSpeechLevelAndEmptyChunks) {
  start();
  feed(chunk_of(0.00599f));
  feed(std::vector<float>{});
  feed(chunk_of(0.006f));
  ASSERT_TRUE(connector_->wait_opened(1));
  ASSERT_TRUE(end_audio());
  auto all = connector_->connections();
  ASSERT_EQ(all.size(), 1u);
  // Opened by the third chunk, with the quieter one as its lead-in.
  EXPECT_EQ(all[0].from, 0.0);
  EXPECT_EQ(all[0].blocks.at(0).size(), 2 * kChunk);
}

TEST_F(StreamTaskTest, SpeechAfterSilenceLeadsWithTheLastThreeTenthsOfASecond) {
  start();
  // Quiet chunks told apart by their level.
  for (int k = 0; k < 16; ++k) feed(chunk_of(quiet(k + 1)));
  feed(chunk_of(kSpeech));
  ASSERT_TRUE(connector_->wait_opened(1));
  ASSERT_TRUE(end_audio());

  auto all = connector_->connections();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_DOUBLE_EQ(all[0].from, 17 * kChunkSeconds - (kLeadIn + kChunk) / 16000.0);
  const auto& first = all[0].blocks.at(0);
  ASSERT_EQ(first.size(), kLeadIn + kChunk);
  // 4800 samples: the last 800 of chunk 13, then chunks 14 and 15, then the speech.
  std::vector<std::int16_t> expected;
  expected.insert(expected.end(), 800, pcm16_sample(quiet(14)));
  expected.insert(expected.end(), kChunk, pcm16_sample(quiet(15)));
  expected.insert(expected.end(), kChunk, pcm16_sample(quiet(16)));
  expected.insert(expected.end(), kChunk, 3277);
  EXPECT_EQ(first, expected);
}

TEST_F(StreamTaskTest, SilenceClosesTheStreamAfterItsLastChunkAndTheTailLeadsTheNext) {
  start();
  feed(chunk_of(kSpeech));  // t = 0.125: the last speech
  // Quiet chunks, each its own level; the stream closes at t = 15.125, the 120th of them.
  for (int k = 1; k <= 121; ++k) feed(chunk_of(quiet(k)));
  feed(chunk_of(kSpeech));
  ASSERT_TRUE(connector_->wait_opened(2));
  ASSERT_TRUE(end_audio());

  auto all = connector_->connections();
  ASSERT_EQ(all.size(), 2u);
  const auto& first = all[0];
  EXPECT_TRUE(first.finished);
  ASSERT_EQ(first.blocks.size(), 121u);  // the opening chunk and 120 quiet ones, the closing one included
  EXPECT_EQ(first.blocks.back(), std::vector<std::int16_t>(kChunk, pcm16_sample(quiet(120))));

  // The next stream leads with what the first one last got and the quiet chunk after the close.
  const auto& second = all[1];
  EXPECT_EQ(second.id, 2u);
  std::vector<std::int16_t> expected;
  expected.insert(expected.end(), 800, pcm16_sample(quiet(119)));
  expected.insert(expected.end(), kChunk, pcm16_sample(quiet(120)));
  expected.insert(expected.end(), kChunk, pcm16_sample(quiet(121)));
  expected.insert(expected.end(), kChunk, 3277);
  EXPECT_EQ(second.blocks.at(0), expected);
  EXPECT_DOUBLE_EQ(second.from, 123 * kChunkSeconds - (kLeadIn + kChunk) / 16000.0);
}

struct HoldCase {
  const char* name;
  bool continuous;
  TranscriptionProvider provider;
  float level;  // of every chunk before the failure: speech, or silence that a continuous stream sends anyway
};

// Distinct levels that stay apart as PCM, all speech.
float level_of_chunk(int k) { return 0.01f + static_cast<float>(k) / 1000.0f; }

TEST_F(StreamTaskTest, AFailureHoldsNewStreamsForFiveSecondsThenReplaysWhatHadNoFinalText) {
  const std::vector<HoldCase> cases = {
      {"voice activity", false, TranscriptionProvider::Deepgram, kSpeech},
      {"continuous room stream", true, TranscriptionProvider::Soniox, 0.0f},
  };
  int round = 0;
  for (const auto& hc : cases) {
    SCOPED_TRACE(hc.name);
    ++round;
    settings_.set(first_settings(hc.provider));
    set_in_person(hc.continuous);
    start();
    feed(800, hc.level);  // 100.0 s
    ASSERT_TRUE(connector_->wait_samples(1, 800 * kChunk));
    // Final results reached 99.0 s: the last second had none.
    connector_->end(1, "the connection ended", 99000, 99.0);
    auto ended = next_event();
    ASSERT_TRUE(ended.has_value());
    // Both reports name the task's own channel, also for a room stream.
    EXPECT_EQ(std::get<StreamEnded>(*ended), (StreamEnded{99000, ChannelKind::Microphone}));
    auto failed = next_event();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(std::get<StreamFailed>(*failed), (StreamFailed{"the connection ended", ChannelKind::Microphone}));

    // Up to 105.0 s, silent: the chunk that reaches it opens the next stream, speech or not.
    feed(40, 0.0f);
    ASSERT_TRUE(connector_->wait_opened(2));
    ASSERT_TRUE(end_audio());
    auto all = connector_->connections();
    ASSERT_EQ(all.size(), 2u);
    // Its input closed when it ended, and nothing more reached it.
    ASSERT_TRUE(connector_->wait_until([](const auto& cs) { return cs.at(0)->input_closed; }));
    all = connector_->connections();
    EXPECT_EQ(all[0].samples().size(), 800 * kChunk);
    EXPECT_EQ(all[1].id, 2u);
    // Led by the audio since 99.0 s: the last second stream 1 got, then the hold's.
    EXPECT_DOUBLE_EQ(all[1].from, 99.0);
    std::vector<std::int16_t> expected(16000, pcm16_sample(hc.level));
    expected.insert(expected.end(), 40 * kChunk, 0);
    EXPECT_EQ(all[1].samples(), expected);  // nothing came after the chunk that opened it
    EXPECT_EQ(all[1].channel, hc.continuous ? ChannelKind::Room : ChannelKind::Microphone);
    // Soniox room streams share the task's voices, a new generation each.
    EXPECT_EQ(all[0].room_voices, hc.continuous);
    EXPECT_EQ(all[1].generation, hc.continuous ? 2u : 0u);
    EXPECT_EQ(log_count("warn brunq_desktop_lib::transcription::stream microphone: stream 1 failed: the connection ended"),
              round);
    EXPECT_EQ(log_count("not transcribed"), 0);
  }
}

TEST_F(StreamTaskTest, AudioWaitingBeyondTheReplayLimitLosesTheOldestAndIsLoggedOnce) {
  StreamTimings timings;
  timings.replay_limit = 2.0;
  timings.failure_hold = 1.0;
  start(ChannelKind::Microphone, timings);
  for (int k = 1; k <= 24; ++k) feed(chunk_of(level_of_chunk(k)));  // 3.0 s
  ASSERT_TRUE(connector_->wait_samples(1, 24 * kChunk));
  // Finals reached 0.5 s, but only stream 1's last 2 s (from 1.0 s) were kept.
  fail(1, 0.5);
  // The hold drops 0.875 s more; the chunk at 4.0 s opens stream 2.
  for (int k = 25; k <= 32; ++k) feed(chunk_of(level_of_chunk(k)));
  ASSERT_TRUE(connector_->wait_opened(2));
  // A second failure, this time without loss: nothing more is logged.
  ASSERT_TRUE(connector_->wait_samples(2, 17 * kChunk));
  fail(2, 3.5);
  for (int k = 33; k <= 40; ++k) feed(chunk_of(level_of_chunk(k)));
  ASSERT_TRUE(connector_->wait_opened(3));
  ASSERT_TRUE(end_audio());

  auto all = connector_->connections();
  ASSERT_EQ(all.size(), 3u);
  // Stream 2: the newest 2 s before 4.0 s, then that chunk.
  EXPECT_DOUBLE_EQ(all[1].from, 1.875);
  std::vector<std::int16_t> expected;
  for (int k = 16; k <= 32; ++k) expected.insert(expected.end(), kChunk, pcm16_sample(level_of_chunk(k)));
  EXPECT_EQ(all[1].samples(), expected);  // stream 2 failed before the next chunk
  // Stream 3: from stream 2's last final result at 3.5 s.
  EXPECT_DOUBLE_EQ(all[2].from, 3.5);
  EXPECT_EQ(all[2].samples().size(), 12 * kChunk);
  EXPECT_EQ(log_count("warn brunq_desktop_lib::transcription::stream microphone: 1.4 s of audio were not transcribed: "
                      "more than 2 s waited for the provider"),
            1);
  EXPECT_EQ(log_count("not transcribed"), 1);
}

TEST_F(StreamTaskTest, AudioStillWaitingAtTheEndGetsOneLastStream) {
  start();
  feed(8, kSpeech);  // 1.0 s
  ASSERT_TRUE(connector_->wait_samples(1, 8 * kChunk));
  fail(1, 0.25);
  feed(4, kSpeech);  // within the hold
  ASSERT_TRUE(end_audio());
  auto all = connector_->connections();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_DOUBLE_EQ(all[1].from, 0.25);
  EXPECT_EQ(all[1].samples(), std::vector<std::int16_t>(20000, 3277));
  EXPECT_TRUE(all[1].finished);
}

TEST_F(StreamTaskTest, InPersonModeSwitchedOnAndOffWhileAStreamIsOpen) {
  start();
  feed(chunk_of(kSpeech));
  feed(chunk_of(kSpeech));
  ASSERT_TRUE(connector_->wait_samples(1, 2 * kChunk));

  // On: the voice stream closes and a continuous room stream opens on the same chunk, without a lead-in.
  set_in_person(true);
  feed(chunk_of(0.001f));
  ASSERT_TRUE(connector_->wait_opened(2));
  ASSERT_TRUE(connector_->wait_finished(1));
  feed(4, 0.0f);  // silence goes on streaming
  ASSERT_TRUE(connector_->wait_samples(2, 5 * kChunk));

  // Off: the room stream closes; silence opens nothing, speech opens a voice stream led by the audio after the
  // switch only.
  set_in_person(false);
  feed(chunk_of(0.002f));
  ASSERT_TRUE(connector_->wait_finished(2));
  feed(chunk_of(kSpeech));
  ASSERT_TRUE(connector_->wait_opened(3));
  ASSERT_TRUE(end_audio());

  auto all = connector_->connections();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].samples().size(), 2 * kChunk);
  EXPECT_EQ(all[1].channel, ChannelKind::Room);
  EXPECT_EQ(all[1].from, 2 * kChunkSeconds);
  EXPECT_EQ(all[1].blocks.at(0), std::vector<std::int16_t>(kChunk, pcm16_sample(0.001f)));
  EXPECT_EQ(all[1].samples().size(), 5 * kChunk);
  EXPECT_FALSE(all[1].room_voices);  // Deepgram streams get none
  EXPECT_EQ(all[1].generation, 0u);
  EXPECT_EQ(all[2].channel, ChannelKind::Microphone);
  EXPECT_EQ(all[2].from, 7 * kChunkSeconds);
  std::vector<std::int16_t> expected(kChunk, pcm16_sample(0.002f));
  expected.insert(expected.end(), kChunk, 3277);
  EXPECT_EQ(all[2].blocks.at(0), expected);
}

TEST_F(StreamTaskTest, TheSystemTaskIgnoresInPersonMode) {
  set_in_person(true);
  start(ChannelKind::System);
  feed(4, 0.0f);  // no continuous stream for system audio
  feed(chunk_of(kSpeech));
  ASSERT_TRUE(connector_->wait_opened(1));
  ASSERT_TRUE(end_audio());
  auto all = connector_->connections();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].channel, ChannelKind::System);
  EXPECT_DOUBLE_EQ(all[0].from, 5 * kChunkSeconds - (kLeadIn + kChunk) / 16000.0);
  auto events = events_so_far();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<StreamEnded>(events[0]).channel, ChannelKind::System);
  EXPECT_EQ(log_count("system: stream 1 opening on deepgram"), 1);
}

TEST_F(StreamTaskTest, AStreamIsReplacedAtTheLongestLengthAndTheNextRepeatsItsTail) {
  struct Case {
    const char* name;
    bool continuous;
    std::size_t closing_chunk;  // the 1-based chunk whose handling closes stream 1
  };
  // Continuous streams count from their first sample (t = 0); a stretch of speech from its first chunk
  // (t = 0.125).
  for (const Case& lc : {Case{"continuous", true, 16}, Case{"voice activity", false, 17}}) {
    SCOPED_TRACE(lc.name);
    set_in_person(lc.continuous);
    StreamTimings timings;
    timings.max_stream = 2.0;
    start(ChannelKind::Microphone, timings);
    // Every chunk its own level, all speech.
    for (std::size_t k = 1; k <= lc.closing_chunk + 1; ++k) feed(chunk_of(0.01f + static_cast<float>(k) / 1000.0f));
    ASSERT_TRUE(connector_->wait_opened(2));
    ASSERT_TRUE(end_audio());
    auto all = connector_->connections();
    ASSERT_EQ(all.size(), 2u);
    const auto first = all[0].samples();
    EXPECT_EQ(first.size(), lc.closing_chunk * kChunk);
    std::vector<std::int16_t> expected(first.end() - kLeadIn, first.end());
    expected.insert(expected.end(), kChunk, pcm16_sample(0.01f + static_cast<float>(lc.closing_chunk + 1) / 1000.0f));
    EXPECT_EQ(all[1].blocks.at(0), expected);
    EXPECT_DOUBLE_EQ(all[1].from, (lc.closing_chunk + 1) * kChunkSeconds - (kLeadIn + kChunk) / 16000.0);
  }
}

TEST_F(StreamTaskTest, TheTaskEndsOnlyAfterEveryClosingStreamHasReported) {
  StreamTimings timings;
  timings.silence_close = 1.0;
  start(ChannelKind::Microphone, timings, /*end_on_finish=*/false);
  feed(chunk_of(kSpeech));
  feed(8, 0.0f);  // t = 1.125: stream 1 closes
  feed(chunk_of(kSpeech));
  ASSERT_TRUE(connector_->wait_opened(2));
  audio_.reset();  // the end of the audio closes stream 2 at once
  ASSERT_TRUE(connector_->wait_finished(1));
  ASSERT_TRUE(connector_->wait_finished(2));

  connector_->end(2, std::nullopt, 20);
  auto first = next_event();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<StreamEnded>(*first), (StreamEnded{20, ChannelKind::Microphone}));
  EXPECT_EQ(done_.wait_for(100ms), std::future_status::timeout);  // stream 1 has not reported yet

  // An error of a stream that was already closing is only logged.
  connector_->end(1, "timed out sending", 10);
  ASSERT_EQ(done_.wait_for(kWait), std::future_status::ready);
  auto rest = events_so_far();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(std::get<StreamEnded>(rest[0]), (StreamEnded{10, ChannelKind::Microphone}));
  EXPECT_EQ(log_count("info brunq_desktop_lib::transcription::stream microphone: closing stream 1 ended with: "
                      "timed out sending"),
            1);
  EXPECT_EQ(log_count("failed"), 0);
  EXPECT_EQ(log_count("microphone: cloud transcription finished"), 1);
  // Every sender of the session events is gone with the task.
  EXPECT_EQ(events_.recv_for(kWait), std::nullopt);
  EXPECT_TRUE(events_.closed());
}

// The run of failed connects is counted in the order the streams dialled: a stream that dialled before a failed
// connect and ends only after it (a close that waited for what it owed) does not break it.
TEST_F(StreamTaskTest, ARefusedKeyOrASecondFailedConnectInARowCallsForANewSession) {
  enum End { refused, unreached, failed_streaming, closed_cleanly };
  struct Step {
    std::uint64_t id;  // the stream that ends, opened (after the one before has closed) when it has not been
    End end;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    unsigned calls;  // the reasons called, once all have ended
    bool connected;  // the renewal was told that a stream connected
  };
  const std::vector<Case> cases = {
      {"a refused key, at once", {{1, refused}}, SessionRenewalCall::key_refused, false},
      {"one failed connect", {{1, unreached}}, 0, false},
      {"two failed connects in a row", {{1, unreached}, {2, unreached}}, SessionRenewalCall::unreachable, false},
      {"a stream that connected breaks the run",
       {{1, unreached}, {2, failed_streaming}, {3, unreached}},
       0,
       true},
      {"a stream that dialled before the first failed connect and ends after it breaks nothing",
       {{2, unreached}, {1, closed_cleanly}, {3, unreached}},
       SessionRenewalCall::unreachable,
       false},
  };
  StreamTimings t;
  t.failure_hold = 0.0;
  t.silence_close = 2 * kChunkSeconds;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = std::make_shared<SessionRenewalCall>();
    start(ChannelKind::Microphone, t, /*end_on_finish=*/false, call);
    std::uint64_t opened = 0;
    bool open = false;  // the stream opened last is still the task's open one
    // Opens streams up to `id`, each after the one before has closed: the silence closes it, and its connection
    // goes on until the step that ends it.
    const auto open_through = [&](std::uint64_t id) {
      while (opened < id) {
        if (open) {
          feed(2, 0.0f);
          if (!connector_->wait_finished(opened)) return false;
        }
        feed(chunk_of(kSpeech));
        if (!connector_->wait_opened(++opened)) return false;
        open = true;
      }
      return true;
    };
    for (const Step& step : c.steps) {
      ASSERT_TRUE(open_through(step.id));
      const bool failed = step.end != closed_cleanly;
      connector_->end(step.id, failed ? std::optional<std::string>("it failed") : std::nullopt, 10, 0.0,
                      step.end == refused, step.end == failed_streaming || step.end == closed_cleanly);
      ASSERT_TRUE(std::holds_alternative<StreamEnded>(next_event().value()));
      if (step.id == opened && open) {
        open = false;
        if (failed) {
          ASSERT_TRUE(std::holds_alternative<StreamFailed>(next_event().value()));
        }
      }
    }
    EXPECT_EQ(call->take(), c.calls);
    EXPECT_EQ(call->take_connected(), c.connected);
    // The audio the last failed stream left gets one more stream at the end, closed at once.
    audio_.reset();
    ASSERT_TRUE(connector_->wait_finished(opened + 1));
    connector_->end(opened + 1, std::nullopt);
    ASSERT_EQ(done_.wait_for(kWait), std::future_status::ready);
  }
}

// A stream whose provider answered nothing for the patience is replaced after the hold, from the end of the
// channel's lines, and left open: it gets nothing more, not even the finish mark, until the audio ends. Its late
// answer makes the patience twice the wait it took; a replacement that stalls too doubles its own patience; a
// provider known to be late has its closing streams wait up to the patience for what they owe.
TEST_F(StreamTaskTest, AStalledStreamIsReplacedButKeptOpenAndThePatienceGrows) {
  StreamTimings timings;
  timings.failure_hold = 1.0;
  timings.silence_close = 2.0;
  start(ChannelKind::Microphone, timings, /*end_on_finish=*/false);
  feed(160, kSpeech);  // 20.0 s
  ASSERT_TRUE(connector_->wait_samples(1, 160 * kChunk));
  connector_->stalled(1, "the vendor answered nothing for 20 s", 4.0);
  EXPECT_EQ(std::get<StreamFailed>(next_event().value()),
            (StreamFailed{"the vendor answered nothing for 20 s", ChannelKind::Microphone}));

  // After the hold's second, stream 2 opens with the patience unchanged, led by everything since 4.0 s.
  feed(8, kSpeech);
  ASSERT_TRUE(connector_->wait_samples(2, 17 * 16000));
  auto all = connector_->connections();
  EXPECT_EQ(all[1].from, 4.0);
  EXPECT_EQ(all[1].patience, 20.0);
  EXPECT_EQ(all[1].samples().size(), 17 * 16000u);

  // Stream 1's first answer came 25 s after the one before: streams now wait 50 s.
  connector_->answered_late(1, 25.0);
  // Stream 2 stalls as well; it replaced one, so its patience doubled would be 40 s, less than 50.
  feed(8, kSpeech);
  ASSERT_TRUE(connector_->wait_samples(2, 18 * 16000));
  connector_->stalled(2, "the vendor answered nothing for 20 s", 0.0);
  EXPECT_TRUE(std::holds_alternative<StreamFailed>(next_event().value()));
  feed(8, kSpeech);
  ASSERT_TRUE(connector_->wait_opened(3));
  // Stream 3 (a replacement) stalls after 50 s: its doubled patience, 100 s, is the longest there is.
  feed(400, kSpeech);
  ASSERT_TRUE(connector_->wait_samples(3, 50 * 16000));
  connector_->stalled(3, "the vendor answered nothing for 50 s", 0.0);
  EXPECT_TRUE(std::holds_alternative<StreamFailed>(next_event().value()));
  feed(8, kSpeech);
  ASSERT_TRUE(connector_->wait_opened(4));
  // Silence closes stream 4, which waits up to the patience for what it owes.
  feed(24, 0.0f);
  ASSERT_TRUE(connector_->wait_finished(4));

  all = connector_->connections();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].patience, 50.0);
  EXPECT_EQ(all[3].patience, kLongestPatience);
  EXPECT_EQ(all[3].owed_wait, std::chrono::milliseconds(100000));
  // The stalled streams got nothing after they stalled, and are still open.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_FALSE(all[k].finished) << k;
    EXPECT_FALSE(all[k].input_closed) << k;
  }
  EXPECT_EQ(all[0].samples().size(), 160 * kChunk);
  EXPECT_TRUE(events_so_far().empty());  // no stream has ended yet

  // At the end of the audio they are told, without a wait beyond the grace; the task ends once each has ended.
  audio_.reset();
  ASSERT_TRUE(connector_->wait_until([](const auto& cs) {
    return std::all_of(cs.begin(), cs.begin() + 3, [](const auto& c) { return c->finished; });
  }));
  for (const auto& c : connector_->connections()) EXPECT_EQ(c.owed_wait, c.id == 4 ? 100000ms : 0ms) << c.id;
  for (std::uint64_t id = 1; id <= 4; ++id) connector_->end(id, std::nullopt);
  ASSERT_EQ(done_.wait_for(kWait), std::future_status::ready);
  int ended = 0;
  for (const auto& e : events_so_far()) ended += std::holds_alternative<StreamEnded>(e);
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(log_count("warn brunq_desktop_lib::transcription::stream microphone: stream 1 is replaced and kept open "
                      "for the lines it owes: the vendor answered nothing for 20 s"),
            1);
  EXPECT_EQ(log_count("microphone: the provider took 25.0 s to answer stream 1: its streams wait 50 s for an answer"),
            1);
  EXPECT_EQ(log_count("microphone: stream 3 met the same silence as the one it replaced: its streams wait 100 s"), 1);
}

// A late answer raises the channel's patience for the streams opened within the next two minutes of audio; after
// that, with no answer as late since, new streams wait the shortest patience again and close without waiting.
TEST_F(StreamTaskTest, ThePatienceARaiseGaveEndsAfterTwoMinutesOfAudio) {
  StreamTimings timings;
  timings.failure_hold = 1.0;
  timings.silence_close = 1.0;
  start(ChannelKind::Microphone, timings);
  feed(chunk_of(kSpeech));
  ASSERT_TRUE(connector_->wait_opened(1));
  connector_->stalled(1, "the vendor answered nothing for 20 s", 0.0);
  EXPECT_TRUE(std::holds_alternative<StreamFailed>(next_event().value()));
  connector_->answered_late(1, 50.0);
  ASSERT_TRUE(wait_log("its streams wait 100 s for an answer"));
  // Streams opened at 1.25 s (after the hold) and at 60 s wait 100 s; the one at 125 s waits 20 s again.
  std::size_t fed = 1;
  std::uint64_t opened = 1;
  for (double at : {1.25, 60.0, 125.0}) {
    SCOPED_TRACE(at);
    const auto until = static_cast<std::size_t>(at / kChunkSeconds);
    feed(until - fed, 0.0f);
    feed(chunk_of(kSpeech));
    fed = until + 1;
    ASSERT_TRUE(connector_->wait_opened(++opened));
    feed(16, 0.0f);  // 2 s of silence close it
    fed += 16;
    ASSERT_TRUE(connector_->wait_finished(opened));
  }
  ASSERT_TRUE(end_audio());
  auto all = connector_->connections();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].patience, 100.0);
  EXPECT_EQ(all[2].patience, 100.0);
  EXPECT_EQ(all[3].patience, 20.0);
  EXPECT_EQ(all[2].owed_wait, 100000ms);
  EXPECT_EQ(all[3].owed_wait, 0ms);
  EXPECT_EQ(log_count("microphone: the provider has answered on time for 120 s: its streams wait 20 s for an answer"),
            1);
}

// The lines of a channel's streams: a line is dropped only when more than half of its time is already given by
// the final lines kept from the channel's other streams and it brings no stretch of 0.6 s or more they did not give
// (shorter ones are the same words timed apart); a stream's own lines never count against it, nor do lines
// dropped or not final. Each case starts with an empty cover.
TEST(LineCover, ALineIsDroppedOnlyForTimeAnotherStreamAlreadyGave) {
  auto line = [](double start, double end, bool is_final = true, std::string text = "words") {
    TranscriptSegment s;
    s.text = std::move(text);
    s.start = start;
    s.end = end;
    s.is_final = is_final;
    return s;
  };
  struct Step {
    std::uint64_t stream;
    TranscriptSegment segment;
    bool kept;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    double end;  // the end of the latest final line kept, after the steps
  };
  const std::vector<Case> cases = {
      {"an owed line for time the replacement never gave is kept",
       {{1, line(10.0, 14.0), true}, {2, line(30.0, 33.0), true}, {1, line(20.0, 24.0), true}},
       33.0},
      {"a line that brings time no stream gave is kept, though it overlaps",
       {{1, line(10.0, 14.0), true}, {2, line(8.0, 18.0), true}, {3, line(14.5, 17.5), false}},  // stream 2 gave 14-18
       18.0},
      {"a line mostly covered that brings time no stream gave on both sides is kept",
       {{1, line(10.0, 14.0), true}, {2, line(8.0, 15.0), true}},
       15.0},
      {"a line mostly covered that bridges a pause nobody gave is kept",
       {{1, line(0.0, 5.0), true}, {1, line(7.0, 12.0), true}, {2, line(3.0, 10.0), true}},
       12.0},
      {"a line that overlaps at its start is kept: the overlap shows twice",
       {{1, line(10.0, 14.0), true}, {2, line(12.0, 18.0), true}},
       18.0},
      {"the closing line of a stream replaced at its longest life, arriving after the next stream's first",
       {{2, line(599.8, 603.0), true}, {1, line(597.0, 600.0), true}},
       603.0},
      {"a line in a pause between another stream's lines is kept",
       {{2, line(7.0, 9.5), true}, {2, line(11.0, 13.0), true}, {1, line(9.6, 10.9), true}, {1, line(9.0, 10.0), true}},
       13.0},
      {"a replay's lines for time already given are dropped, the rest of the replay kept",
       {{1, line(1.0, 3.0), true},
        {1, line(6.0, 8.0), true},
        {2, line(1.0, 3.0), false},         // the same line again
        {2, line(1.1, 3.3), false},         // the same words, timed a little apart
        {2, line(6.0, 8.5, false), false},  // a shown line for that time
        {2, line(7.0, 9.5), true},          // mostly after 8.0
        {2, line(11.0, 13.0), true}},
       13.0},
      {"time two other streams gave together drops a line neither covers alone",
       {{1, line(0.0, 2.0), true}, {2, line(2.0, 4.0), true}, {3, line(1.0, 3.0), false}},
       4.0},
      {"time two other streams both gave counts once",
       {{1, line(0.0, 2.0), true}, {2, line(1.0, 4.0), true}, {3, line(1.0, 7.0), true}},
       7.0},
      {"a stream's own lines never count against it",
       {{1, line(1.0, 3.0), true}, {1, line(1.0, 3.0), true}, {1, line(2.0, 3.0, false), true}},
       3.0},
      {"a dropped line and a shown line cover nothing",
       {{1, line(1.0, 3.0), true},
        {2, line(1.0, 3.0), false},
        {1, line(1.5, 3.0), true},  // stream 2's dropped line gave nothing
        {1, line(5.0, 7.0, false), true},
        {2, line(5.0, 7.0), true}},
       7.0},
      {"a line without length goes where its instant was given",
       {{1, line(1.0, 3.0), true}, {2, line(2.0, 2.0), false}, {2, line(4.0, 4.0), true}},
       4.0},
      {"a withdrawal always goes through",
       {{1, line(1.0, 3.0), true}, {2, line(1.0, 3.0, true, ""), true}},
       3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineCover cover;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      std::vector<TranscriptSegment> one{c.steps[k].segment};
      cover.filter(c.steps[k].stream, one);
      EXPECT_EQ(one.size(), c.steps[k].kept ? 1u : 0u) << "step " << k;
    }
    EXPECT_EQ(cover.end(), c.end);
  }
}

TEST_F(StreamTaskTest, ACleanEndOfTheOpenStreamStartsNoHold) {
  start(ChannelKind::Microphone, {}, /*end_on_finish=*/false);
  feed(chunk_of(kSpeech));
  ASSERT_TRUE(connector_->wait_opened(1));
  connector_->end(1, std::nullopt, 5);
  auto ended = next_event();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(std::get<StreamEnded>(*ended), (StreamEnded{5, ChannelKind::Microphone}));
  feed(chunk_of(kSpeech));  // opens again at once, led by the ended stream's tail
  ASSERT_TRUE(connector_->wait_opened(2));
  audio_.reset();
  ASSERT_TRUE(connector_->wait_finished(2));
  connector_->end(2, std::nullopt, 5);
  ASSERT_EQ(done_.wait_for(kWait), std::future_status::ready);
  auto all = connector_->connections();
  EXPECT_EQ(all[1].blocks.at(0), std::vector<std::int16_t>(2 * kChunk, 3277));
  EXPECT_EQ(all[1].from, 0.0);
  EXPECT_TRUE(events_so_far().size() == 1u);  // the second StreamEnded, no StreamFailed
}

TEST(Pcm16, ClampsScalesAndRoundsHalvesAwayFromZero) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    std::int16_t out;
  };
  const std::vector<Case> cases = {
      {0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.5f, 16384},    // 16383.5
      {-0.5f, -16384},  // -16383.5
      {0.4f / 32767.0f, 0},
      {0.6f / 32767.0f, 1},
      {-0.6f / 32767.0f, -1},
      {2.0f, 32767},
      {-3.0f, -32767},
      {inf, 32767},
      {-inf, -32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {-std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pcm16_sample(c.in), c.out) << c.in;
  const std::vector<float> block = {0.5f, -2.0f, std::nanf("")};
  EXPECT_EQ(pcm16_samples(block), (std::vector<std::int16_t>{16384, -32767, 0}));
}

// ---- against the stand-in speech provider ----------------------------------------------------------------

TEST(StreamTaskProvider, SpeechBecomesSegmentsAndTheStreamsEndIsReported) {
  for (auto provider : {TranscriptionProvider::Deepgram, TranscriptionProvider::Soniox}) {
    SCOPED_TRACE(std::string(provider_name(provider)));
    standin::ProviderOptions options;
    options.demo = true;
    standin::Provider stand_in(options);
    stand_in.start();
    base::Runtime runtime(2, 1, "stream-task-provider");
    auto settings = StreamSettingsCell::make(first_stream_settings(
        stand_in.url(provider == TranscriptionProvider::Soniox ? "/soniox" : "/deepgram"), "key-1", "m", {"en"},
        provider));
    auto [audio_tx, audio_rx] = base::make_channel<std::vector<float>>(256);
    auto [events_tx, events_rx] = base::make_channel<SessionEvent>();
    auto done = asio::co_spawn(asio::make_strand(runtime.context()),
                               run_transcription_stream(settings.reader(), std::move(audio_rx), std::move(events_tx),
                                                        StreamTimings{}, ChannelKind::Microphone),
                               asio::use_future);
    // 2.4 s of a loud square wave, then a second of silence: one utterance at the start.
    for (int k = 0; k < 24; ++k) {
      std::vector<float> tone(1600);
      for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i / 8) % 2 ? 0.25f : -0.25f;
      audio_tx.send(std::move(tone));
    }
    for (int k = 0; k < 10; ++k) audio_tx.send(std::vector<float>(1600, 0.0f));
    audio_tx.reset();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);

    std::vector<TranscriptSegment> segments;
    std::vector<StreamEnded> ends;
    while (auto e = events_rx.recv_for(kWait)) {  // until every sender is gone
      if (auto* s = std::get_if<TranscriptSegment>(&*e)) segments.push_back(*s);
      if (auto* s = std::get_if<StreamEnded>(&*e)) ends.push_back(*s);
      EXPECT_FALSE(std::holds_alternative<StreamFailed>(*e));
    }
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].channel, ChannelKind::Microphone);
    ASSERT_FALSE(segments.empty());
    const auto final_line = std::find_if(segments.begin(), segments.end(), [](const auto& s) { return s.is_final; });
    ASSERT_NE(final_line, segments.end());
    EXPECT_EQ(final_line->text, "Heard 2.4 seconds of speech, line 1.");
    EXPECT_NEAR(final_line->start, 0.0, 0.01);
    EXPECT_EQ(final_line->channel, ChannelKind::Microphone);

    auto connections = stand_in.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].header("Authorization"), "Bearer key-1");
  }
}

// ---- a provider outage, against the stand-in behind a loopback proxy ------------------------------------------

constexpr std::size_t kTenth = 1600;  // samples in 0.1 s
constexpr int kUtterances = 8;
constexpr double kScriptEnd = 34.0;

// Utterance k: a loud square wave from 0.5 + 4k s, lasting 2.0 + 0.1k s; silence around them.
double utterance_start(int k) { return 0.5 + 4.0 * k; }
bool loud_at(std::size_t sample) {
  const double t = static_cast<double>(sample) / 16000.0;
  for (int k = 0; k < kUtterances; ++k)
    if (t >= utterance_start(k) && t < utterance_start(k) + 2.0 + 0.1 * k) return true;
  return false;
}

// One recording's stream task against the stand-in, fed the script a tenth of a second at a time.
class ScriptedRecording {
 public:
  ScriptedRecording(base::Runtime& runtime, std::string url, TranscriptionProvider provider)
      : settings_(StreamSettingsCell::make(first_stream_settings(std::move(url), "key-1", "m", {"en"}, provider))) {
    auto [audio_tx, audio_rx] = base::make_channel<std::vector<float>>(256);
    auto [events_tx, events_rx] = base::make_channel<SessionEvent>();
    audio_ = std::move(audio_tx);
    events_ = std::move(events_rx);
    done_ = asio::co_spawn(asio::make_strand(runtime.context()),
                           run_transcription_stream(settings_.reader(), std::move(audio_rx), std::move(events_tx),
                                                    StreamTimings{}, ChannelKind::Microphone),
                           asio::use_future);
  }

  // Feeds the script up to `t` seconds.
  void feed_until(double t) {
    while (static_cast<double>(fed_) / 16000.0 < t - 1e-9) {
      std::vector<float> chunk(kTenth);
      for (std::size_t i = 0; i < kTenth; ++i, ++fed_) chunk[i] = loud_at(fed_) ? ((fed_ / 8) % 2 ? 0.25f : -0.25f) : 0.0f;
      ASSERT_TRUE(audio_.send(std::move(chunk)));
    }
  }

  // Reads the events until `count` stream failures have come in all.
  bool wait_failures(int count) {
    while (failures_ < count) {
      auto event = events_.recv_for(kWait);
      if (!event) return false;
      take(std::move(*event));
    }
    return true;
  }

  // Ends the audio; answers the final lines with text, in order, once every stream has ended.
  std::vector<TranscriptSegment> finish() {
    audio_.reset();
    EXPECT_EQ(done_.wait_for(kWait), std::future_status::ready);
    while (auto event = events_.recv_for(kWait)) take(std::move(*event));
    EXPECT_TRUE(events_.closed());
    return lines_;
  }

 private:
  void take(SessionEvent event) {
    if (std::holds_alternative<StreamFailed>(event)) ++failures_;
    if (auto* s = std::get_if<TranscriptSegment>(&event); s && s->is_final && !s->text.empty()) lines_.push_back(*s);
  }

  StreamSettingsWriter settings_;
  base::Sender<std::vector<float>> audio_;
  base::Receiver<SessionEvent> events_;
  std::future<void> done_;
  std::size_t fed_ = 0;
  int failures_ = 0;
  std::vector<TranscriptSegment> lines_;
};

// A demo line's text without its closing ", line N.".
std::string without_line_number(const std::string& text) {
  const auto at = text.rfind(", line ");
  return at == std::string::npos ? text : text.substr(0, at);
}

TEST(StreamTaskProvider, AProviderOutageLosesNoLineOfTheControlRun) {
  for (auto provider : {TranscriptionProvider::Deepgram, TranscriptionProvider::Soniox}) {
    SCOPED_TRACE(std::string(provider_name(provider)));
    test::LogCapture logs;
    standin::ProviderOptions options;
    options.demo = true;
    standin::Provider stand_in(options);
    stand_in.start();
    standin::LoopbackProxy proxy(stand_in.port());
    proxy.start();
    const std::string url = "ws://127.0.0.1:" + std::to_string(proxy.port()) +
                            (provider == TranscriptionProvider::Soniox ? "/soniox" : "/deepgram");
    base::Runtime runtime(2, 1, "stream-outage");

    // The control on a provider of its own: the demo numbers its lines across a provider's run.
    standin::Provider control_provider(options);
    control_provider.start();
    ScriptedRecording control(runtime,
                              "ws://127.0.0.1:" + std::to_string(control_provider.port()) +
                                  (provider == TranscriptionProvider::Soniox ? "/soniox" : "/deepgram"),
                              provider);
    control.feed_until(kScriptEnd);
    const std::vector<TranscriptSegment> expected = control.finish();
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kUtterances));
    const std::size_t control_connections = 0;

    // The provider is unreachable from 8 s to 20 s of audio. Each failure is waited for before more audio
    // comes, so the holds fall where a real-time recording has them: attempts at 13 s and 18 s fail, the one
    // at 23 s goes through.
    ScriptedRecording outage(runtime, url, provider);
    outage.feed_until(8.0);
    // The stream began 0.3 s before the first utterance: by 8 s it has sent well over 7.5 s of audio.
    const std::size_t sent_by_8s = 7.5 * 16000 * 2;
    ASSERT_TRUE(stand_in.wait_for(
        [&](const std::vector<standin::ProviderConnection>& all) {
          if (all.size() <= control_connections) return false;
          std::size_t bytes = 0;
          for (const auto* f : all[control_connections].frames_of(standin::ProviderFrame::Opcode::binary))
            bytes += f->payload.size();
          return bytes >= sent_by_8s;
        },
        kWait));
    proxy.stop();
    ASSERT_TRUE(outage.wait_failures(1));
    outage.feed_until(13.0);
    ASSERT_TRUE(outage.wait_failures(2));
    outage.feed_until(18.0);
    ASSERT_TRUE(outage.wait_failures(3));
    outage.feed_until(20.0);
    proxy.start();
    outage.feed_until(kScriptEnd);
    const std::vector<TranscriptSegment> lines = outage.finish();

    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t k = 0; k < lines.size(); ++k) {
      SCOPED_TRACE(k);
      // The same words; the demo's line number counts every final the provider made, one cut off with the
      // connection included.
      EXPECT_EQ(without_line_number(lines[k].text), without_line_number(expected[k].text));
      // On the recording's clock: where the control run has the line, which is where the utterance was.
      EXPECT_NEAR(lines[k].start, expected[k].start, 1e-6);
      EXPECT_NEAR(lines[k].end, expected[k].end, 1e-6);
      EXPECT_NEAR(lines[k].start, utterance_start(static_cast<int>(k)), 0.125);
    }
    int replayed = 0;
    for (const auto& line : logs.lines()) replayed += line.find("opening on") != std::string::npos;
    EXPECT_EQ(replayed, 5);  // the control's one, the outage run's first, two refused and the one after
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("not transcribed"), std::string::npos) << line;
  }
}



// ---- a provider that answers late all meeting, behind a proxy that holds its answers -------------------------

constexpr int kLateMeeting = 120;  // seconds

// Utterance k of the late meeting: a loud square wave from 5k + 1 s, 2 s long.
bool late_loud_at(std::size_t sample) {
  const double t = static_cast<double>(sample) / 16000.0;
  const double in_period = t - 5.0 * std::floor(t / 5.0);
  return in_period >= 1.0 && in_period < 3.0;
}

// One channel's stream task against the demo provider behind `proxy`, on a manual task clock that moves a second
// for each second of audio. With a delay, the proxy gives the provider's answers back that many seconds of the
// task clock after they came.
class LateRecording {
 public:
  LateRecording(standin::Provider& provider, standin::LoopbackProxy& proxy, std::string path,
                TranscriptionProvider kind, int delay)
      : provider_(provider), proxy_(proxy), delay_(delay),
        settings_(StreamSettingsCell::make(first_stream_settings(
            "ws://127.0.0.1:" + std::to_string(proxy.port()) + path, "key-1", "m", {"en"}, kind))) {
    if (delay > 0) proxy_.hold_answers();
    auto [audio_tx, audio_rx] = base::make_channel<std::vector<float>>(256);
    auto [events_tx, events_rx] = base::make_channel<SessionEvent>();
    audio_ = std::move(audio_tx);
    events_ = std::move(events_rx);
    StreamTimings timings;
    timings.clock = clock_.get();
    // The provider's finish is given back on the task clock, which the test moves as fast as it can. Without delay
    // the grace of the real clock must not run out first; with one the late answers get no grace of the real clock
    // at all: only the patience learned from the provider keeps a closing stream open for them.
    timings.closing_grace = delay > 0 ? 0s : 600s;
    done_ = asio::co_spawn(asio::make_strand(runtime_.context()),
                           run_transcription_stream(settings_.reader(), std::move(audio_rx), std::move(events_tx),
                                                    timings, ChannelKind::Microphone),
                           asio::use_future);
  }

  // The meeting's audio, a second at a time, then its end; answers the final lines with text once every stream
  // has ended.
  std::vector<TranscriptSegment> run() {
    for (int second = 0; second < kLateMeeting; ++second) {
      std::vector<float> chunk(kTenth);
      for (int tenth = 0; tenth < 10; ++tenth) {
        for (std::size_t i = 0; i < kTenth; ++i, ++fed_)
          chunk[i] = late_loud_at(fed_) ? ((fed_ / 8) % 2 ? 0.25f : -0.25f) : 0.0f;
        EXPECT_TRUE(audio_.send(chunk));
      }
      if (second > 0) pace(second);
      tick();
    }
    audio_.reset();
    // The provider's last answers come back once the clock has moved past them.
    for (int second = 0; second < delay_ + 10; ++second) tick();
    proxy_.release_answers(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(done_.wait_for(kWait), std::future_status::ready);
    while (auto event = events_.recv_for(kWait)) take(std::move(*event));
    return lines_;
  }

 private:
  // One second of the task clock: what came back `delay` seconds ago is let go.
  void tick() {
    marks_.push_back(proxy_.answers_mark());
    if (delay_ > 0 && marks_.size() > static_cast<std::size_t>(delay_))
      proxy_.release_answers(marks_[marks_.size() - 1 - static_cast<std::size_t>(delay_)]);
    clock_->advance(1s);
    ++now_;
  }
  void take_events() {
    while (auto event = events_.try_recv()) take(std::move(*event));
  }
  // Keeps the clock with the audio: waits until the provider has had all of it but the silence before the first
  // utterance (more with a replay), unless a stream stalled lately, whose hold keeps the audio back.
  void pace(int second) {
    const auto given_up = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < given_up) {
      take_events();
      if (second - last_failure_ <= 6) return;
      const bool sent = provider_.wait_for(
          [&](const std::vector<standin::ProviderConnection>& all) {
            std::size_t bytes = 0;
            for (const auto& c : all) bytes += c.audio_bytes;
            return bytes + 2 * 16000 >= 2 * fed_;
          },
          20ms);
      if (sent) return;
    }
    ADD_FAILURE() << "the audio did not reach the provider by " << second << " s";
  }
  void take(SessionEvent event) {
    if (std::holds_alternative<StreamFailed>(event)) last_failure_ = now_;
    if (auto* s = std::get_if<TranscriptSegment>(&event); s && s->is_final && !s->text.empty()) lines_.push_back(*s);
  }

  standin::Provider& provider_;
  standin::LoopbackProxy& proxy_;
  int delay_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 1, "late-provider", clock_};
  StreamSettingsWriter settings_;
  base::Sender<std::vector<float>> audio_;
  base::Receiver<SessionEvent> events_;
  std::future<void> done_;
  std::size_t fed_ = 0;
  int now_ = 0;
  int last_failure_ = -100;
  std::vector<std::uint64_t> marks_;
  std::vector<TranscriptSegment> lines_;
};

// A provider 25 s or 40 s late all meeting: its streams are replaced while they wait for its answers, which still
// come, and every utterance has one line, where the control run (the same provider without delay) has it. The late
// runs give a closing stream no grace of the real clock: the last utterances' lines, still owed at the stop, come
// only because the streams wait the patience learned from the provider's late answers.
TEST(StreamTaskLateProvider, EveryLineOfAProviderLateAllMeetingIsKeptOnce) {
  const int utterances = kLateMeeting / 5;
  for (auto kind : {TranscriptionProvider::Deepgram, TranscriptionProvider::Soniox}) {
    const std::string path = kind == TranscriptionProvider::Soniox ? "/soniox" : "/deepgram";
    std::vector<TranscriptSegment> control;
    for (int delay : {0, 25, 40}) {
      SCOPED_TRACE(fmt::format("{}, {} s late", provider_name(kind), delay));
      test::LogCapture logs;
      standin::ProviderOptions options;
      options.demo = true;
      options.keep_audio = false;
      standin::Provider provider(options);
      provider.start();
      standin::LoopbackProxy proxy(provider.port());
      proxy.start();
      LateRecording recording(provider, proxy, path, kind, delay);
      const std::vector<TranscriptSegment> lines = recording.run();
      if (delay == 0) {
        control = lines;
        ASSERT_EQ(control.size(), static_cast<std::size_t>(utterances));
        EXPECT_EQ(provider.connections().size(), 1u);
        continue;
      }
      // Each utterance once, on the recording's clock where the control run has it. (The demo's words name the
      // voice by the streams open at once, and a line a replaced stream cut short at its finish says less.)
      std::vector<int> per_utterance(utterances, 0);
      for (const auto& line : lines) {
        const int k = static_cast<int>(std::lround((line.start - 1.0) / 5.0));
        ASSERT_TRUE(k >= 0 && k < utterances) << line.text << " at " << line.start;
        ++per_utterance[k];
        EXPECT_NEAR(line.start, control[k].start, 0.25) << line.text;
      }
      for (int k = 0; k < utterances; ++k) EXPECT_EQ(per_utterance[k], 1) << "utterance " << k;
      // The watch did replace streams, and the patience grew.
      EXPECT_GE(provider.connections().size(), 2u);
      EXPECT_TRUE(std::ranges::any_of(logs.lines(), [](const std::string& l) {
        return l.find("is replaced and kept open for the lines it owes") != std::string::npos;
      }));
      EXPECT_TRUE(std::ranges::any_of(logs.lines(), [](const std::string& l) {
        return l.find("its streams wait") != std::string::npos;
      }));
    }
  }
}

// ---- a provider that misbehaves ------------------------------------------------------------------------------

constexpr std::size_t kBytesPerSecond = 32000;  // of 16-bit audio at 16 kHz

standin::ProviderStep provider_step(standin::ProviderTrigger::Kind kind, std::vector<standin::ProviderAction> actions,
                                    bool repeat = false) {
  standin::ProviderStep s;
  s.when.kind = kind;
  s.actions = std::move(actions);
  s.repeat = repeat;
  return s;
}

// A provider that answers every audio frame (3840 bytes) with `answer`.
standin::ProviderScript answering_each_frame(std::vector<standin::ProviderAction> answer) {
  standin::ProviderScript script;
  script.steps.push_back(provider_step(standin::ProviderTrigger::Kind::audio_bytes, std::move(answer), true));
  script.steps.back().when.bytes = 3840;
  return script;
}

standin::ProviderScript closing_every_stream() {
  standin::ProviderScript script;
  script.steps.push_back(
      provider_step(standin::ProviderTrigger::Kind::open, {standin::ProviderAction::close(1011, "overloaded")}));
  return script;
}

// One channel's stream task with the production timings, fed a loud square wave throughout (speech all along,
// so a provider stream is open whenever the task may open one), on a runtime whose task clock the test moves.
class ToneRecording {
 public:
  ToneRecording(std::string url, TranscriptionProvider provider)
      : settings_(StreamSettingsCell::make(first_stream_settings(std::move(url), "key-1", "m", {"en"}, provider))) {
    auto [audio_tx, audio_rx] = base::make_channel<std::vector<float>>(256);
    auto [events_tx, events_rx] = base::make_channel<SessionEvent>();
    audio_ = std::move(audio_tx);
    events_ = std::move(events_rx);
    StreamTimings timings;
    timings.clock = clock_.get();
    done_ = asio::co_spawn(asio::make_strand(runtime_.context()),
                           run_transcription_stream(settings_.reader(), std::move(audio_rx), std::move(events_tx),
                                                    timings, ChannelKind::Microphone),
                           asio::use_future);
  }

  void feed(double seconds) {
    const auto chunks = static_cast<int>(std::lround(seconds * 10));
    for (int k = 0; k < chunks; ++k) {
      std::vector<float> chunk(kTenth);
      for (std::size_t i = 0; i < kTenth; ++i) chunk[i] = (i / 8) % 2 ? 0.25f : -0.25f;
      ASSERT_TRUE(audio_.send(std::move(chunk)));
    }
    fed_ += static_cast<std::size_t>(chunks) * kTenth;
  }
  std::size_t fed_bytes() const { return fed_ * 2; }

  // The next stream failure, reading past the other events; none if it does not come.
  std::optional<StreamFailed> next_failure() {
    while (auto event = events_.recv_for(kWait)) {
      if (auto* failed = std::get_if<StreamFailed>(&*event)) return *failed;
      take(*event);
    }
    return std::nullopt;
  }
  // The final lines with text read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  // Moves the task clock `seconds` on, 5 s (one check of the open stream) at a time, each once the stream sleeps
  // until its next check.
  bool advance(int seconds) {
    for (int s = 0; s < seconds; s += 5) {
      if (!test::asleep_for(*clock_, 5s)) return false;
      clock_->advance(5s);
    }
    return true;
  }

  // Ends the audio; true once the task has ended.
  bool finish() {
    audio_.reset();
    const bool ended = done_.wait_for(kWait) == std::future_status::ready;
    while (auto event = events_.try_recv()) take(*event);
    return ended;
  }

 private:
  StreamSettingsWriter settings_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 1, "misbehaving", clock_};
  base::Sender<std::vector<float>> audio_;
  base::Receiver<SessionEvent> events_;
  std::future<void> done_;
  std::size_t fed_ = 0;
  std::vector<std::string> lines_;

  void take(const SessionEvent& event) {
    if (auto* s = std::get_if<TranscriptSegment>(&event); s && s->is_final && !s->text.empty()) lines_.push_back(s->text);
  }
};

bool received_audio(const standin::Provider& provider, std::size_t connection, std::size_t bytes) {
  return provider.wait_for(
      [&](const std::vector<standin::ProviderConnection>& all) {
        return all.size() > connection && all[connection].audio_bytes >= bytes;
      },
      kWait);
}

struct MisstepCase {
  const char* name;
  TranscriptionProvider provider;
  standin::ProviderScript script;
  std::string noted;    // the warning after "microphone: stream N: "; empty: none of its own
  std::string failure;  // the stream's end
};

// Whatever a provider does wrong is logged once a stream, however often it does it, and the stream ends after a
// run of unusable frames or a long silence: the task holds back and connects again, and the next stream is led by
// the audio that had no text.
TEST(StreamTaskMisbehavingProvider, WhatItDidIsLoggedOnceAStreamAndTheStreamIsReplaced) {
  using standin::ProviderAction;
  const std::vector<MisstepCase> cases = {
      {"non-JSON text", TranscriptionProvider::Deepgram,
       answering_each_frame({ProviderAction::send_text("<html>502 Bad Gateway</html>")}),
       "the provider sent non-JSON text (logged once a stream)",
       "the vendor sent 5 unusable frames in a row, the last non-JSON text"},
      {"binary frames", TranscriptionProvider::Soniox,
       answering_each_frame({ProviderAction::send_binary(std::string("\x00\x01\x02\x03", 4))}),
       "the provider sent a binary frame (logged once a stream)",
       "the vendor sent 5 unusable frames in a row, the last a binary frame"},
      {"Deepgram messages of the wrong shape", TranscriptionProvider::Deepgram,
       answering_each_frame({ProviderAction::send_text(R"({"channel":{"alternatives":"hello"}})")}),
       "the provider sent a frame of the wrong shape (logged once a stream)",
       "the vendor sent 5 unusable frames in a row, the last a frame of the wrong shape"},
      {"Soniox messages of the wrong shape", TranscriptionProvider::Soniox,
       answering_each_frame({ProviderAction::send_text(R"([{"text":"hello","is_final":true}])")}),
       "the provider sent a frame of the wrong shape (logged once a stream)",
       "the vendor sent 5 unusable frames in a row, the last a frame of the wrong shape"},
      {"silent", TranscriptionProvider::Deepgram, standin::ProviderScript{},
       "the provider answered nothing for 20 s while audio went out", "the vendor answered nothing for 20 s"},
      {"closes every stream", TranscriptionProvider::Soniox, closing_every_stream(), "",
       "the vendor closed the stream 1011 overloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    standin::ProviderOptions options;
    options.keep_audio = false;
    standin::Provider provider(options);
    provider.start();
    provider.script_every(c.script);
    const bool silent = c.script.steps.empty();
    ToneRecording recording(provider.url(c.provider == TranscriptionProvider::Soniox ? "/soniox" : "/deepgram"),
                            c.provider);

    // Stream 1; a silent provider is given 20 s of audio and 20 s of the task clock.
    recording.feed(silent ? 21.0 : 1.0);
    if (silent) {
      ASSERT_TRUE(received_audio(provider, 0, 20 * kBytesPerSecond));
      ASSERT_TRUE(recording.advance(20));
    }
    auto failed = recording.next_failure();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->message, c.failure);

    // The hold's 5 s, then stream 2, led by everything since stream 1 opened: for a silent provider more than
    // 20 s of audio at once.
    recording.feed(6.0);
    ASSERT_TRUE(provider.wait_for([](const auto& all) { return all.size() >= 2; }, kWait));
    if (silent) {
      ASSERT_TRUE(received_audio(provider, 1, 20 * kBytesPerSecond));
      ASSERT_TRUE(recording.advance(20));
    }
    failed = recording.next_failure();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->message, c.failure);
    ASSERT_TRUE(recording.finish());

    auto count = [&](const std::string& text) {
      return std::ranges::count_if(logs.lines(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    for (int stream : {1, 2}) {
      SCOPED_TRACE(stream);
      if (!c.noted.empty()) {
        EXPECT_EQ(count(fmt::format("warn brunq_desktop_lib::transcription::stream microphone: stream {}: {}", stream,
                                    c.noted)),
                  1);
      }
      // A silent provider's stream is replaced but kept open: it may only be late.
      EXPECT_EQ(count(fmt::format("warn brunq_desktop_lib::transcription::stream microphone: stream {} {}: {}", stream,
                                  silent ? "is replaced and kept open for the lines it owes" : "failed", c.failure)),
                1);
    }
  }
}

// A provider that sends odd frames now and then, between usable ones, is kept: each kind is logged once and the
// stream goes on.
TEST(StreamTaskMisbehavingProvider, AnOddFrameBetweenUsableOnesIsLoggedOnceAndTheStreamKept) {
  using standin::ProviderAction;
  test::LogCapture logs;
  standin::ProviderOptions options;
  options.keep_audio = false;
  standin::Provider provider(options);
  provider.start();
  // Four unusable frames, one short of a run, then a line: again and again.
  provider.script_every(answering_each_frame(
      {ProviderAction::send_text("not json"), ProviderAction::send_binary("\x01\x02"),
       ProviderAction::send_text(R"({"channel":[]})"), ProviderAction::send_text("]"),
       ProviderAction::send_text(R"({"type":"Results","is_final":true,"speech_final":true,"start":0,"duration":0.1,)"
                                 R"("channel":{"alternatives":[{"transcript":"Still here."}]}})")}));
  ToneRecording recording(provider.url("/deepgram"), TranscriptionProvider::Deepgram);
  recording.feed(3.0);
  ASSERT_TRUE(received_audio(provider, 0, recording.fed_bytes() - kBytesPerSecond));
  ASSERT_TRUE(recording.finish());

  EXPECT_EQ(provider.connections().size(), 1u);
  // The lines between the odd frames came through.
  ASSERT_FALSE(recording.lines().empty());
  EXPECT_EQ(recording.lines().front(), "Still here.");
  const auto lines = logs.lines();
  for (const char* noted : {"non-JSON text", "a binary frame", "a frame of the wrong shape"}) {
    EXPECT_EQ(std::ranges::count_if(lines,
                                    [&](const std::string& l) {
                                      return l.find(fmt::format("microphone: stream 1: the provider sent {} ", noted)) !=
                                             std::string::npos;
                                    }),
              1)
        << noted;
  }
  for (const auto& line : lines) EXPECT_EQ(line.find("failed"), std::string::npos) << line;
}

#ifdef __SANITIZE_ADDRESS__
// The sanitizer runtime's count (its header is not installed with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// What the process holds: its resident memory; under AddressSanitizer, which keeps freed memory aside, the bytes
// allocated and not yet freed.
std::size_t memory_held() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

struct MemoryRun {
  std::size_t most = 0;   // while the provider was at it
  std::size_t after = 0;  // once the task had ended
};

// A provider that ends every stream, at once or after a few frames, 30 times over 180 s of speech: the replay
// grows to its 120 s limit and is sent to each new stream. The process holds no more than five replays more than
// with a provider that keeps its one stream, and once the task has ended no more than two (what the allocator
// keeps of what was freed after the task, as the runtime's and the stand-in's threads end, varies by a few MB).
TEST(StreamTaskMisbehavingProvider, MemoryStaysWithinTheReplayWhileStreamsFailAndIsGivenBack) {
  using standin::ProviderAction;
  constexpr std::size_t kReplayBytes = 120 * kBytesPerSecond;
  constexpr int kRounds = 30;
  struct Case {
    const char* name;
    std::optional<standin::ProviderScript> script;  // none: the well-behaved demo provider
  };
  const std::vector<Case> cases = {
      {"control", std::nullopt},
      {"closes every stream", closing_every_stream()},
      {"sends non-JSON text", answering_each_frame({ProviderAction::send_text("<html>busy</html>")})},
  };
  MemoryRun control;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRun run;
    {
      standin::ProviderOptions options;
      options.keep_audio = false;
      options.demo = !c.script;
      standin::Provider provider(options);
      provider.start();
      if (c.script) provider.script_every(*c.script);
      ToneRecording recording(provider.url("/deepgram"), TranscriptionProvider::Deepgram);
      for (int round = 0; round < kRounds; ++round) {
        recording.feed(6.0);
        if (c.script) {
          auto failed = recording.next_failure();
          ASSERT_TRUE(failed.has_value()) << round;
        } else {
          ASSERT_TRUE(received_audio(provider, 0, recording.fed_bytes() - 4 * 3840));
        }
        run.most = std::max(run.most, memory_held());
      }
      if (c.script) {
        EXPECT_EQ(provider.connections().size(), static_cast<std::size_t>(kRounds));
      } else {
        EXPECT_EQ(provider.connections().size(), 1u);
      }
      ASSERT_TRUE(recording.finish());
    }
    run.after = memory_held();
    if (!c.script) {
      control = run;
      continue;
    }
    std::printf("%s: most %zu KiB, after %zu KiB; control %zu, %zu KiB\n", c.name, run.most >> 10, run.after >> 10,
                control.most >> 10, control.after >> 10);
    EXPECT_LE(run.most, control.most + 5 * kReplayBytes);
    EXPECT_LE(run.after, control.after + 2 * kReplayBytes);
  }
}

}  // namespace
}  // namespace brunq::transcription
