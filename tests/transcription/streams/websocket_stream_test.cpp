// Provider streams against the in-process stand-in speech provider, both protocols.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "support/headless.h"
#include "support/log_capture.h"
#include "support/sleeper_wait.h"
#include "support/temp_dir.h"
#include "transcription/connection_settings.h"
#include "transcription/stream_connection.h"

namespace brunq::transcription {
namespace {

using namespace std::chrono_literals;
using standin::ProviderAction;
using standin::ProviderConnection;
using standin::ProviderFrame;
using standin::ProviderScript;
using standin::ProviderStep;
using standin::ProviderTrigger;
using Opcode = ProviderFrame::Opcode;

constexpr auto kWait = 10s;

std::vector<std::int16_t> tone(std::size_t samples, std::int16_t amplitude = 8000) {
  std::vector<std::int16_t> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = (i / 8) % 2 ? amplitude : static_cast<std::int16_t>(-amplitude);
  return out;
}

StreamTimings quick_timings() {
  StreamTimings t;
  t.closing_grace = 2s;
  t.keepalive_idle = 10s;
  t.keepalive_check = 5s;
  t.network_timeout = 2s;
  return t;
}

ProviderStep step(ProviderTrigger::Kind kind, std::vector<ProviderAction> actions) {
  ProviderStep s;
  s.when.kind = kind;
  s.actions = std::move(actions);
  return s;
}

// A final Deepgram result of one word at `start` seconds.
ProviderAction final_result(const std::string& word, double start) {
  return ProviderAction::send_text(fmt::format(
      R"({{"type":"Results","is_final":true,"speech_final":true,"start":{0},"duration":0.5,"channel":)"
      R"({{"alternatives":[{{"transcript":"{1}","words":[{{"word":"{1}","start":{0},"end":{2}}}]}}]}}}})",
      start, word, start + 0.4));
}

// One provider stream: its audio input, and what it reports.
struct Stream {
  base::Sender<ConnectionAudio> audio;
  base::Receiver<ConnectionEvent> ended;
  base::Receiver<SessionEvent> events;

  void send(std::vector<std::int16_t> samples) { audio.send(ConnectionAudio(std::move(samples))); }
  void finish() { audio.send(ConnectionAudio(FinishMark{})); }

  // The next report of the connection; none when it does not come.
  std::optional<ConnectionEvent> wait_event() {
    auto e = ended.recv_for(kWait);
    if (!e) ADD_FAILURE() << "the connection reported nothing";
    return e;
  }
  // The next report, which must be its end.
  ConnectionEnded wait_ended() {
    auto e = wait_event();
    if (!e) return {};
    if (auto* end = std::get_if<ConnectionEnded>(&*e)) return *end;
    ADD_FAILURE() << "the connection reported something else than its end";
    return {};
  }

  std::vector<TranscriptSegment> segments() {
    std::vector<TranscriptSegment> out;
    while (auto e = events.try_recv()) {
      if (auto* s = std::get_if<TranscriptSegment>(&*e)) out.push_back(*s);
    }
    return out;
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { provider_.start(); }

  StreamSettings settings(TranscriptionProvider p, std::string path = "") {
    StreamSettings s;
    s.provider = p;
    s.url = provider_.url(path.empty() ? (p == TranscriptionProvider::Soniox ? "/soniox" : "/deepgram") : path);
    s.token = "token-1";
    s.model = "m";
    s.languages = {"en"};
    return s;
  }

  // Queues `initial` before the connect task starts, so it arrives while connecting.
  Stream start(StreamSettings s, StreamTimings t, std::vector<std::int16_t> initial = {},
               ChannelKind channel = ChannelKind::Microphone, double from = 0.0) {
    std::vector<ConnectionAudio> queued;
    if (!initial.empty()) queued.emplace_back(std::move(initial));
    return open(std::move(s), t, std::move(queued), channel, from);
  }
  // Like start, with the finish mark queued after `initial`: the stream is closing from its first turn.
  Stream start_closing(StreamSettings s, StreamTimings t, std::vector<std::int16_t> initial) {
    std::vector<ConnectionAudio> queued;
    queued.emplace_back(std::move(initial));
    queued.emplace_back(FinishMark{});
    return open(std::move(s), t, std::move(queued), ChannelKind::Microphone, 0.0);
  }
  Stream open(StreamSettings s, StreamTimings t, std::vector<ConnectionAudio> queued, ChannelKind channel,
              double from) {
    auto [audio_tx, audio_rx] = base::make_channel<ConnectionAudio>();
    auto [ended_tx, ended_rx] = base::make_channel<ConnectionEvent>();
    auto [events_tx, events_rx] = base::make_channel<SessionEvent>();
    for (auto& item : queued) audio_tx.send(std::move(item));
    t.clock = &runtime_.clock();
    runtime_.spawn(run_stream_connection(std::move(s), 1, from, channel, nullptr, 0, t, std::move(audio_rx),
                                         std::move(ended_tx), std::move(events_tx)));
    return Stream{std::move(audio_tx), std::move(ended_rx), std::move(events_rx)};
  }

  ProviderConnection only_connection() {
    EXPECT_TRUE(provider_.wait_ended(1, kWait));
    auto all = provider_.connections();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? ProviderConnection{} : all.front();
  }

  // Each frame received: "audio" for a binary one, else its text.
  static std::vector<std::string> frame_texts(const ProviderConnection& c) {
    std::vector<std::string> out;
    for (const auto& f : c.frames) out.push_back(f.opcode == Opcode::binary ? "audio" : f.payload);
    return out;
  }

  static std::vector<std::size_t> binary_sizes(const ProviderConnection& c) {
    std::vector<std::size_t> out;
    for (const auto* f : c.frames_of(Opcode::binary)) out.push_back(f->payload.size());
    return out;
  }

  test::LogCapture logs_;
  standin::Provider provider_;
  // The streams' keep-alive checks run on it; the network limits stay on the real clock.
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 1, "stream-test", clock_};
};

TEST_F(StreamTest, DeepgramHandshakeAudioFirstWholeFramesAndCloseAfterMetadata) {
  auto s = settings(TranscriptionProvider::Deepgram, "/deepgram/listen?model=nova-3&language=de");
  // 1920 * 2 + 500 samples arrive while connecting: two whole frames go out at once, 500 wait.
  auto stream = start(s, quick_timings(), tone(1920 * 2 + 500));
  // The two whole frames buffered while connecting go out before any more audio is offered.
  ASSERT_TRUE(provider_.wait_for([](const auto& log) { return !log.empty() && log[0].frames.size() >= 2; }, kWait));
  stream.send(tone(1920));  // 2420 waiting: one more whole frame, 500 wait
  stream.send(tone(100));
  stream.finish();  // the last 600 samples go out as a shorter frame, then the finish message
  auto ended = stream.wait_ended();
  EXPECT_EQ(ended.error, std::nullopt);
  EXPECT_EQ(ended.id, 1u);

  auto c = only_connection();
  EXPECT_EQ(c.protocol, "deepgram");
  EXPECT_EQ(c.header("Authorization"), "Bearer token-1");
  EXPECT_EQ(c.header("User-Agent"), std::nullopt);
  EXPECT_EQ(c.header("Sec-WebSocket-Protocol"), std::nullopt);
  EXPECT_EQ(c.header("Sec-WebSocket-Extensions"), std::nullopt);
  EXPECT_EQ(c.header("Sec-WebSocket-Version"), "13");
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.query) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "language", "encoding", "sample_rate", "channels",
                                            "interim_results", "endpointing", "smart_format", "punctuate"}));
  EXPECT_EQ(c.query_value("language"), "de");

  ASSERT_GE(c.frames.size(), 5u);
  EXPECT_EQ(c.frames[0].opcode, Opcode::binary);  // audio first: Deepgram has no configuration message
  EXPECT_EQ(binary_sizes(c), (std::vector<std::size_t>{3840, 3840, 3840, 1200}));
  const auto& last = c.frames.back();
  EXPECT_EQ(last.opcode, Opcode::text);
  EXPECT_EQ(last.payload, R"({"type":"CloseStream"})");
  // After the provider's Metadata, the client's close frame without status code.
  ASSERT_TRUE(c.client_close.has_value());
  EXPECT_EQ(c.client_close->first, 0);
  EXPECT_EQ(c.ended, "client closed");
}

TEST_F(StreamTest, SonioxConfigurationBeforeAnyAudioAndAnEmptyFinishFrame) {
  auto s = settings(TranscriptionProvider::Soniox);
  auto stream = start(s, quick_timings(), tone(1000));
  stream.finish();
  EXPECT_EQ(stream.wait_ended().error, std::nullopt);

  auto c = only_connection();
  ASSERT_EQ(c.frames.size(), 3u);
  EXPECT_EQ(c.frames[0].opcode, Opcode::text);
  EXPECT_EQ(c.frames[0].payload, soniox_config(s));
  EXPECT_EQ(c.frames[1].opcode, Opcode::binary);
  EXPECT_EQ(c.frames[1].payload.size(), 2000u);  // closing already: the short remainder goes out
  EXPECT_EQ(c.frames[2].opcode, Opcode::text);
  EXPECT_EQ(c.frames[2].payload, "");
  EXPECT_EQ(c.header("Authorization"), "Bearer token-1");
  EXPECT_TRUE(c.query.empty());
  ASSERT_TRUE(c.client_close.has_value());
  EXPECT_EQ(c.client_close->first, 0);
}

// A keep-alive goes out once nothing has gone out for the idle time on the task clock, counted from the last
// frame of any kind, and never before: the clock moves one check at a time, and after each the stream has looked
// (it sleeps until its next check). The provider's complete log is the order the frames went out in.
TEST_F(StreamTest, KeepAlivesOnlyAfterTheIdleTime) {
  auto t = quick_timings();
  t.keepalive_idle = 30s;
  t.keepalive_check = 10s;
  ProviderScript script;
  // The answer to the second audio frame tells the test that the frame went out.
  script.steps.push_back(step(ProviderTrigger::Kind::audio_bytes, {final_result("Two", 0.0)}));
  script.steps.back().when.bytes = 2 * 3840;
  provider_.script(script);
  auto stream = start(settings(TranscriptionProvider::Deepgram), t, tone(1920));
  const std::string keepalive = R"({"type":"KeepAlive"})";
  auto received = [&] {
    auto all = provider_.connections();
    return all.empty() ? std::vector<std::string>{} : frame_texts(all.front());
  };
  auto keepalives_received = [&](std::ptrdiff_t n) {
    return provider_.wait_for(
        [&](const auto& log) {
          return !log.empty() && std::ranges::count(log[0].frames, keepalive, &ProviderFrame::payload) >= n;
        },
        kWait);
  };
  // Connected, the first frame sent, asleep until the first check.
  ASSERT_TRUE(test::asleep_for(*clock_, 10s));
  // Moves the clock to the next check; true once the stream has made it and sleeps until the one after.
  auto next_check = [&] {
    clock_->advance(10s);
    return test::asleep_for(*clock_, 10s);
  };

  ASSERT_TRUE(next_check());  // 10 s idle
  ASSERT_TRUE(next_check());  // 20 s
  ASSERT_TRUE(next_check());  // 30 s: the first keep-alive
  ASSERT_TRUE(keepalives_received(1));
  // Anything sent before it would have come first.
  EXPECT_EQ(received(), (std::vector<std::string>{"audio", keepalive}));

  ASSERT_TRUE(next_check());  // 10 s after the keep-alive
  stream.send(tone(1920));    // an audio frame at 40 s
  auto answer = stream.events.recv_for(kWait);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(std::holds_alternative<TranscriptSegment>(*answer));
  EXPECT_EQ(std::get<TranscriptSegment>(*answer).text, "Two");

  ASSERT_TRUE(next_check());  // 10 s after the audio
  ASSERT_TRUE(next_check());  // 20 s: 30 s after the keep-alive, but the audio went out since
  ASSERT_TRUE(next_check());  // 30 s after the audio: the second keep-alive
  ASSERT_TRUE(keepalives_received(2));
  EXPECT_EQ(received(), (std::vector<std::string>{"audio", keepalive, "audio", keepalive}));

  stream.finish();
  EXPECT_EQ(stream.wait_ended().error, std::nullopt);
  EXPECT_EQ(frame_texts(only_connection()), (std::vector<std::string>{"audio", keepalive, "audio", keepalive, R"({"type":"CloseStream"})"}));
}

TEST_F(StreamTest, ResultsBecomeSegmentsShiftedByTheStreamsStart) {
  ProviderScript script;
  script.steps.push_back(step(ProviderTrigger::Kind::finish,
                              {ProviderAction::send_text(R"({"type":"Results","is_final":true,"speech_final":true,)"
                                                         R"("start":0.5,"duration":1.0,"channel":{"alternatives":)"
                                                         R"([{"transcript":"Hello there.","words":[{"word":"hello",)"
                                                         R"("start":0.5,"end":0.9},{"word":"there","start":1.0,)"
                                                         R"("end":1.5}]}]}})"),
                               ProviderAction::send_text(R"({"type":"Metadata"})")}));
  provider_.script(script);
  auto stream = start(settings(TranscriptionProvider::Deepgram), quick_timings(), tone(100), ChannelKind::System, 10.0);
  stream.finish();
  EXPECT_EQ(stream.wait_ended().error, std::nullopt);
  auto segments = stream.segments();
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.front().text, "Hello there.");
  EXPECT_TRUE(segments.front().is_final);
  EXPECT_EQ(segments.front().channel, ChannelKind::System);
  EXPECT_DOUBLE_EQ(segments.front().start, 10.5);
}

// Audio offered in pieces that match no frame, sent as fast as it comes, while the provider answers at different
// moments of the sending: every sample goes out once and in order, cut into whole 120 ms frames and one shorter
// last frame, the finish message after the last frame, and every answer becomes a segment in the order sent.
TEST_F(StreamTest, ABurstOfAudioGoesOutInOrderInWholeFramesWhateverArrivesDuringTheSends) {
  struct BurstCase {
    const char* name;
    std::vector<ProviderStep> during;     // answers before the finish
    std::vector<ProviderAction> finish;   // answers to the finish, before "Three" and Metadata
  };
  std::vector<BurstCase> cases;
  cases.push_back({"answers while the frames go out",
                   {step(ProviderTrigger::Kind::audio_bytes, {final_result("One", 0.0)}),
                    step(ProviderTrigger::Kind::audio_bytes, {final_result("Two", 1.0)})},
                   {}});
  cases.back().during[0].when.bytes = 2 * 3840;
  cases.back().during[1].when.bytes = 6 * 3840;
  cases.push_back({"an answer on opening, before any audio, and one during the sends",
                   {step(ProviderTrigger::Kind::open, {final_result("One", 0.0)}),
                    step(ProviderTrigger::Kind::audio_bytes, {final_result("Two", 1.0)})},
                   {}});
  cases.back().during[1].when.bytes = 1;
  cases.push_back({"every answer after the finish", {}, {final_result("One", 0.0), final_result("Two", 1.0)}});

  // 24 whole frames and 700 samples, each sample its own value.
  constexpr std::size_t kSamples = 24 * 1920 + 700;
  std::vector<std::int16_t> samples(kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) samples[i] = static_cast<std::int16_t>((i * 37) % 65536 - 32768);
  std::string expected_bytes;
  for (std::int16_t v : samples) {
    const auto u = static_cast<std::uint16_t>(v);
    expected_bytes.push_back(static_cast<char>(u & 0xff));
    expected_bytes.push_back(static_cast<char>(u >> 8));
  }
  std::vector<std::size_t> expected_sizes(24, 3840);
  expected_sizes.push_back(1400);

  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(cases[n].name);
    ProviderScript script;
    script.steps = cases[n].during;
    auto finish = cases[n].finish;
    finish.push_back(final_result("Three", 2.0));
    finish.push_back(ProviderAction::send_text(R"({"type":"Metadata"})"));
    script.steps.push_back(step(ProviderTrigger::Kind::finish, std::move(finish)));
    provider_.script(script);

    auto stream = start(settings(TranscriptionProvider::Deepgram), quick_timings());
    for (std::size_t at = 0; at < kSamples; at += 1000) {
      const std::size_t end = std::min(kSamples, at + 1000);
      stream.send(std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                            samples.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    stream.finish();
    EXPECT_EQ(stream.wait_ended().error, std::nullopt);
    ASSERT_TRUE(provider_.wait_ended(n + 1, kWait));

    const auto c = provider_.connections().at(n);
    EXPECT_EQ(binary_sizes(c), expected_sizes);
    std::string sent;
    for (const auto* f : c.frames_of(Opcode::binary)) sent += f->payload;
    EXPECT_TRUE(sent == expected_bytes) << "the audio differs from what was offered";
    ASSERT_FALSE(c.frames.empty());
    EXPECT_EQ(c.frames_of(Opcode::text).size(), 1u);
    EXPECT_EQ(c.frames.back().payload, R"({"type":"CloseStream"})");
    EXPECT_EQ(c.ended, "client closed");

    std::vector<std::string> texts;
    for (const auto& segment : stream.segments()) {
      if (segment.is_final) texts.push_back(segment.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"One", "Two", "Three"}));
  }
}

struct OutcomeCase {
  const char* name;
  TranscriptionProvider provider;
  std::vector<ProviderAction> actions;
  std::string expected;  // while streaming; closing always ends cleanly
};

TEST_F(StreamTest, EveryOutcomeWhileStreamingAndACleanEndOnceClosing) {
  const std::vector<OutcomeCase> cases = {
      {"provider error", TranscriptionProvider::Soniox,
       {ProviderAction::send_text(R"({"error_code":503,"error_message":"busy"})")},
       "Soniox 503: busy"},
      {"close frame with status", TranscriptionProvider::Deepgram, {ProviderAction::close(1011, "overloaded")},
       "the vendor closed the stream 1011 overloaded"},
      {"close frame without payload", TranscriptionProvider::Soniox, {ProviderAction::close(0)},
       "the vendor closed the stream"},
      // Dropped once the client's frame has been read whole: whether the client's send of it has completed
      // by then or not, the drop is the outcome.
      {"connection ended", TranscriptionProvider::Deepgram, {ProviderAction::drop_connection()},
       "the connection ended"},
  };
  for (const auto& c : cases) {
    for (bool closing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (closing ? " (closing)" : ""));
      ProviderScript script;
      script.steps.push_back(step(closing ? ProviderTrigger::Kind::finish : ProviderTrigger::Kind::audio_bytes,
                                  c.actions));
      script.steps.back().when.bytes = 1;
      provider_.script(script);
      auto stream = start(settings(c.provider), quick_timings(), tone(1920));
      if (closing) stream.finish();
      auto ended = stream.wait_ended();
      if (closing) {
        EXPECT_EQ(ended.error, std::nullopt);
      } else {
        EXPECT_EQ(ended.error, c.expected);
      }
      stream.finish();
    }
  }
  // A Soniox "finished" ends the stream at any time; a Deepgram "Metadata" only once closing.
  ProviderScript finished;
  finished.steps.push_back(step(ProviderTrigger::Kind::open,
                                {ProviderAction::send_text(R"({"tokens":[],"finished":true})")}));
  provider_.script(finished);
  auto soniox = start(settings(TranscriptionProvider::Soniox), quick_timings());
  EXPECT_EQ(soniox.wait_ended().error, std::nullopt);

  ProviderScript metadata;
  metadata.steps.push_back(step(ProviderTrigger::Kind::open, {ProviderAction::send_text(R"({"type":"Metadata"})")}));
  metadata.steps.push_back(step(ProviderTrigger::Kind::after, {ProviderAction::close(1000, "done")}));
  metadata.steps.back().when.after = 300ms;
  provider_.script(metadata);
  auto deepgram = start(settings(TranscriptionProvider::Deepgram), quick_timings());
  EXPECT_EQ(deepgram.wait_ended().error, "the vendor closed the stream 1000 done");
}

TEST_F(StreamTest, ASendThatCannotGoOutTimesOut) {
  // The provider reads nothing, so once the socket buffers are full the next send waits past its limit.
  ProviderScript deaf;
  deaf.steps.push_back(step(ProviderTrigger::Kind::open, {ProviderAction::stop_reading()}));
  provider_.script(deaf);
  auto t = quick_timings();
  t.network_timeout = 500ms;
  auto stream = start(settings(TranscriptionProvider::Deepgram), t, tone(10));
  ASSERT_TRUE(provider_.wait_ended(1, kWait));  // connected, and no longer reading
  for (int i = 0; i < 24; ++i) stream.send(std::vector<std::int16_t>(1'000'000));
  EXPECT_EQ(stream.wait_ended().error, "timed out sending");
}

TEST_F(StreamTest, RefusedAndSilentHandshakes) {
  // 401 and 403 at the upgrade refuse the key; another refusal is a failed connect.
  struct Case {
    unsigned status;
    std::string error;
    bool key_refused;
  };
  for (const auto& c : {Case{401, "the provider refused the key (401)", true},
                        Case{403, "the provider refused the key (403)", true},
                        Case{503, "couldn't connect: ", false}}) {
    SCOPED_TRACE(c.status);
    ProviderScript refused;
    refused.refuse_status = c.status;
    provider_.script(refused);
    auto a = start(settings(TranscriptionProvider::Deepgram), quick_timings(), tone(10));
    auto ea = a.wait_ended();
    ASSERT_TRUE(ea.error.has_value());
    EXPECT_TRUE(ea.error->starts_with(c.error)) << *ea.error;
    EXPECT_EQ(ea.key_refused, c.key_refused);
    EXPECT_FALSE(ea.connected);
  }

  ProviderScript silent;
  silent.silent_handshake = true;
  provider_.script(silent);
  auto t = quick_timings();
  t.network_timeout = 300ms;
  auto b = start(settings(TranscriptionProvider::Soniox), t, tone(10));
  EXPECT_EQ(b.wait_ended().error, "timed out connecting");
}

TEST_F(StreamTest, ClosingWhileConnectingEndsQuietlyAtTheConnectLimitOrTheDeadline) {
  for (bool deadline_first : {true, false}) {
    SCOPED_TRACE(deadline_first ? "deadline first" : "connect limit first");
    ProviderScript silent;
    silent.silent_handshake = true;
    provider_.script(silent);
    auto t = quick_timings();
    // The later limit is far off, so the first always ends the stream.
    t.network_timeout = deadline_first ? 30s : 200ms;
    t.closing_grace = deadline_first ? 200ms : 30s;
    auto stream = start_closing(settings(TranscriptionProvider::Deepgram), t, tone(10));
    EXPECT_EQ(stream.wait_ended().error, std::nullopt);
    int logged = 0;
    for (const auto& line : logs_.lines()) logged += line.find("a closing stream didn't connect in time") != std::string::npos;
    EXPECT_EQ(logged, 1);  // from the first round only
  }
}

TEST_F(StreamTest, AClosingStreamWithoutAnAnswerEndsAtTheDeadline) {
  ProviderScript mute;
  mute.steps.push_back(step(ProviderTrigger::Kind::finish, {}));  // no answer to the finish message
  provider_.script(mute);
  auto t = quick_timings();
  t.closing_grace = 300ms;
  auto stream = start(settings(TranscriptionProvider::Soniox), t, tone(10));
  stream.finish();
  EXPECT_EQ(stream.wait_ended().error, std::nullopt);
  auto c = only_connection();
  ASSERT_TRUE(c.client_close.has_value());  // the close frame still goes out
  bool logged = false;
  for (const auto& line : logs_.lines()) logged |= line.find("a closing stream didn't finish in time") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(StreamTest, WhatAStopGivesUpOfAProviderThatAnswersLateIsLogged) {
  // The first word comes final, the rest only as a line still shown; the finish is not answered in time.
  ProviderScript late;
  late.steps.push_back(step(ProviderTrigger::Kind::open, {final_result("one", 0.0)}));
  late.steps.push_back(step(ProviderTrigger::Kind::audio_bytes,
                            {ProviderAction::send_text(
                                R"({"type":"Results","is_final":false,"start":0.5,"duration":1.0,"channel":)"
                                R"({"alternatives":[{"transcript":"two three","words":[{"word":"two","start":0.5,)"
                                R"("end":1.0},{"word":"three","start":1.0,"end":1.5}]}]}})")}));
  late.steps.back().when.bytes = 3840;
  late.steps.push_back(step(ProviderTrigger::Kind::finish, {}));
  provider_.script(late);
  auto t = quick_timings();
  t.closing_grace = 300ms;
  // Three utterances of 0.4 s, 0.8 s apart: 2.8 s of audio from 10 s on.
  std::vector<std::int16_t> audio;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) audio.insert(audio.end(), 12800, 0);
    const auto said = tone(6400);
    audio.insert(audio.end(), said.begin(), said.end());
  }
  auto stream = start(settings(TranscriptionProvider::Deepgram), t, audio, ChannelKind::System, 10.0);
  ASSERT_TRUE(provider_.wait_for([](const auto& log) { return !log.empty() && log[0].audio_bytes >= 88320; }, kWait));
  stream.finish();
  auto ended = stream.wait_ended();
  EXPECT_EQ(ended.error, std::nullopt);
  EXPECT_TRUE(ended.connected);
  // Final up to 10.5 s: the first utterance is answered; the other two and 2.3 s are given up, and the line shown
  // is withdrawn.
  auto segments = stream.segments();
  ASSERT_FALSE(segments.empty());
  EXPECT_TRUE(segments.back().is_final && segments.back().text.empty());
  int logged = 0;
  for (const auto& line : logs_.lines()) {
    logged += line == "warn brunq_desktop_lib::transcription::stream system: stream 1 stopped before the provider "
                      "answered: 2 utterances (2.3 s of audio) given up after waiting 0.3 s";
  }
  EXPECT_EQ(logged, 1) << testing::PrintToString(logs_.lines());

  // A provider that finishes in time gives nothing up.
  auto quick = start(settings(TranscriptionProvider::Deepgram), t, tone(3840));
  quick.finish();
  EXPECT_EQ(quick.wait_ended().error, std::nullopt);
  int given_up = 0;
  for (const auto& line : logs_.lines()) given_up += line.find("given up") != std::string::npos;
  EXPECT_EQ(given_up, 1);
}

// A provider silent for the patience: the stream reports the stall at once, without ending, and asks the provider
// to finish. Its late answer is reported; of the lines it brings, the one the finish cut short at the end of the
// audio is dropped (the stream replacing it gives that one whole), an earlier one goes on. Without the finish
// answered, it waits three patiences of the task clock, long past its grace, and then gives up.
TEST_F(StreamTest, AStalledStreamWaitsThreePatiencesForWhatItOwesThenGivesUp) {
  ProviderScript late;
  late.steps.push_back(step(ProviderTrigger::Kind::finish, {final_result("early", 2.0), final_result("cut", 20.7)}));
  provider_.script(late);
  auto t = quick_timings();
  t.closing_grace = 300ms;
  t.unanswered_limit = 20.0;
  auto stream = start(settings(TranscriptionProvider::Deepgram), t, tone(21 * 16000));
  ASSERT_TRUE(provider_.wait_for([](const auto& log) { return !log.empty() && log[0].audio_bytes >= 21 * 32000; },
                                 kWait));
  for (int check = 0; check < 4; ++check) {
    ASSERT_TRUE(test::asleep_for(*clock_, 5s));
    EXPECT_FALSE(stream.ended.try_recv().has_value());
    clock_->advance(5s);
  }
  auto stalled = stream.wait_event();
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(std::get<ConnectionStalled>(*stalled).what, "the vendor answered nothing for 20 s");
  auto answered = stream.wait_event();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(std::get<ConnectionAnsweredLate>(*answered).wait, 20.0);

  // 55 s on it still waits; at 60 s it gives up.
  for (int check = 0; check < 12; ++check) {
    ASSERT_TRUE(test::asleep_for(*clock_, 5s)) << check;
    EXPECT_FALSE(stream.ended.try_recv().has_value()) << check;
    clock_->advance(5s);
  }
  ConnectionEnded ended = stream.wait_ended();
  EXPECT_EQ(ended.error, std::nullopt);
  std::vector<std::string> lines;
  for (const auto& s : stream.segments()) lines.push_back(s.text);
  EXPECT_EQ(lines, std::vector<std::string>{"early"});
  auto c = only_connection();
  // Asked to finish once; the keep-alives hold the connection open while it waits.
  EXPECT_EQ(std::ranges::count(frame_texts(c), R"({"type":"CloseStream"})"), 1);
  EXPECT_EQ(frame_texts(c).back(), R"({"type":"KeepAlive"})");
  EXPECT_EQ(std::ranges::count_if(logs_.lines(),
                                  [](const std::string& l) {
                                    return l.find("microphone: stream 1: the provider answered nothing for 20 s while "
                                                  "audio went out") != std::string::npos;
                                  }),
            1);
}

// A stream opened with the patience grown to the longest (its provider was slow once), whose provider then answers
// every second for three minutes and then falls silent: the patience comes back down as the answers come on time,
// and the silence is taken for a stall within 45 s of the last answer, not after 100 s: as soon as in a control run
// that starts with the shortest patience.
TEST_F(StreamTest, APatienceGrownOnceComesBackDownWhileTheProviderAnswersOnTime) {
  constexpr int kAnswered = 180;  // seconds of audio the provider answers, one final line a second
  ProviderScript on_time;
  for (int second = 1; second <= kAnswered; ++second) {
    on_time.steps.push_back(step(ProviderTrigger::Kind::audio_bytes, {final_result("fine", second - 1.0)}));
    on_time.steps.back().when.bytes = static_cast<std::size_t>(second) * 32000;
  }
  std::vector<int> stalled_at;  // seconds of the task clock, of each run
  for (double grown : {100.0, 20.0}) {
    SCOPED_TRACE(fmt::format("started with a patience of {} s", grown));
    provider_.script(on_time);
    auto t = quick_timings();
    t.unanswered_limit = 20.0;
    t.patience = grown;
    auto stream = start(settings(TranscriptionProvider::Deepgram), t);
    const std::size_t connection = provider_.connections().size();
    // Five seconds of audio, and of the task clock, at a time; each step's answers are in before the clock moves.
    int lines = 0;
    int sent = 0;
    const auto start_clock = clock_->monotonic();
    for (;;) {
      stream.send(tone(5 * 16000));
      sent += 5;
      ASSERT_TRUE(provider_.wait_for(
          [&](const auto& log) {
            return log.size() > connection && log[connection].audio_bytes + 3840 > sent * 32000u;  // whole frames
          },
          kWait));
      while (lines < std::min(sent - 1, kAnswered)) {
        auto e = stream.events.recv_for(kWait);
        ASSERT_TRUE(e.has_value()) << "line " << lines << " after " << sent << " s";
        if (auto* seg = std::get_if<TranscriptSegment>(&*e); seg && seg->is_final) ++lines;
      }
      ASSERT_TRUE(test::asleep_for(*clock_, 5s)) << sent;
      clock_->advance(5s);
      // The check the move wakes has run once the stream sleeps again, or has told a stall (after which the
      // provider ends the stream, which then sleeps no more).
      std::optional<ConnectionEvent> told;
      ASSERT_TRUE(test::Headless::eventually([&] {
        if (!told) told = stream.ended.try_recv();
        const auto sleepers = clock_->sleepers();
        return told || (sleepers.size() == 1 && sleepers[0].remaining == 5s);
      }));
      if (!told) told = stream.ended.try_recv();
      if (auto e = told) {
        ASSERT_TRUE(std::holds_alternative<ConnectionStalled>(*e));
        stalled_at.push_back(static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(clock_->monotonic() - start_clock).count()));
        break;
      }
      ASSERT_LT(sent, kAnswered + 120) << "no stall";
    }
    stream.finish();
  }
  // The last answer came at 175 s of the task clock, with the audio up to 180 s.
  ASSERT_EQ(stalled_at.size(), 2u);
  EXPECT_GT(stalled_at[0], kAnswered);
  EXPECT_LE(stalled_at[0], kAnswered - 5 + 45);
  EXPECT_EQ(stalled_at[0], stalled_at[1]);
}

TEST_F(StreamTest, ATokenWithALineBreakMakesNoConnection) {
  auto s = settings(TranscriptionProvider::Deepgram);
  s.token = "abc\r\nX-Injected: 1";
  auto stream = start(s, quick_timings(), tone(10));
  EXPECT_EQ(stream.wait_ended().error, "the key can't be sent as a header");
  EXPECT_TRUE(provider_.connections().empty());
}

TEST_F(StreamTest, PlainWebSocketOnlyToThisComputer) {
  auto s = settings(TranscriptionProvider::Deepgram);
  s.url = "ws://transcribe.example.com/deepgram";
  auto stream = start(s, quick_timings(), tone(10));
  auto ended = stream.wait_ended();
  ASSERT_TRUE(ended.error.has_value());
  EXPECT_TRUE(ended.error->starts_with("couldn't connect: ")) << *ended.error;

  s.url = "https://transcribe.example.com/deepgram";
  auto other = start(s, quick_timings(), tone(10));
  ended = other.wait_ended();
  ASSERT_TRUE(ended.error.has_value());
  EXPECT_TRUE(ended.error->starts_with("couldn't connect: ")) << *ended.error;
}

TEST_F(StreamTest, NeitherTheKeyNorTheAddressReachesLogsOrErrors) {
  const std::string token = "tok-4f9e2b7d-SECRET";
  const std::string query_secret = "qs-8c1d3a6e-SECRET";
  std::vector<std::string> texts;
  auto run = [&](std::string url, std::optional<ProviderScript> script) {
    if (script) provider_.script(*script);
    auto s = settings(TranscriptionProvider::Deepgram);
    s.url = std::move(url);
    s.token = token;
    auto stream = start(s, quick_timings(), tone(100));
    auto ended = stream.wait_ended();
    if (ended.error) texts.push_back(*ended.error);
    stream.finish();
  };
  ProviderScript refused;
  refused.refuse_status = 403;
  run(provider_.url("/deepgram?key=" + query_secret), refused);
  ProviderScript closed;
  closed.steps.push_back(step(ProviderTrigger::Kind::open, {ProviderAction::close(4001, "bad key")}));
  run(provider_.url("/deepgram?key=" + query_secret), closed);
  run("ws://remote.example.com/deepgram?key=" + query_secret, std::nullopt);
  run("ws://127.0.0.1:1/deepgram?key=" + query_secret, std::nullopt);  // nothing listens there
  run("wss://[bad/deepgram?key=" + query_secret, std::nullopt);
  ASSERT_EQ(texts.size(), 5u);

  auto lines = logs_.lines();
  EXPECT_FALSE(lines.empty());
  texts.insert(texts.end(), lines.begin(), lines.end());
  for (const auto& text : texts) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  bool closed_line = false;
  for (const auto& line : lines) closed_line |= line.find("microphone: stream 1 closed after ") != std::string::npos;
  EXPECT_TRUE(closed_line);
}

TEST(StreamTls, ASecureStreamTrustsTheTestAuthorityOnly) {
  test::TempDir dir;
  auto certs = standin::make_test_certificates(dir.path());
  standin::ProviderOptions options;
  options.cert_file = certs.cert_file;
  options.key_file = certs.key_file;
  standin::Provider provider(options);
  provider.start();
  base::Runtime runtime(2, 1, "stream-tls");

  // With `finish`, the audio ends once the stream is under way; without it, a failed connect is reported (after
  // the finish it would be a clean end).
  auto run = [&](bool finish) -> ConnectionEnded {
    StreamSettings s;
    s.provider = TranscriptionProvider::Deepgram;
    s.url = provider.url("/deepgram");
    EXPECT_TRUE(s.url.starts_with("wss://"));
    s.token = "t";
    auto [audio_tx, audio_rx] = base::make_channel<ConnectionAudio>();
    auto [ended_tx, ended_rx] = base::make_channel<ConnectionEvent>();
    auto [events_tx, events_rx] = base::make_channel<SessionEvent>();
    audio_tx.send(ConnectionAudio(tone(3000)));
    runtime.spawn(run_stream_connection(std::move(s), 7, 0.0, ChannelKind::Microphone, nullptr, 0, quick_timings(),
                                        std::move(audio_rx), std::move(ended_tx), std::move(events_tx)));
    if (finish) {
      provider.wait_for([](const auto& log) { return !log.empty() && !log.back().frames.empty(); }, kWait);
      audio_tx.send(ConnectionAudio(FinishMark{}));
    }
    auto ended = ended_rx.recv_for(kWait);
    EXPECT_TRUE(ended.has_value());
    return ended ? std::get<ConnectionEnded>(*ended) : ConnectionEnded{};
  };
  {
    test::ScopedEnv no_ca("BRUNQ_TEST_CA_FILE", nullptr);
    auto ended = run(false);
    ASSERT_TRUE(ended.error.has_value());
    EXPECT_TRUE(ended.error->starts_with("couldn't connect: ")) << *ended.error;
  }
  {
    test::ScopedEnv ca("BRUNQ_TEST_CA_FILE", certs.ca_file.c_str());
    auto ended = run(true);
    EXPECT_EQ(ended.error, std::nullopt);
  }
  ASSERT_TRUE(provider.wait_ended(2, kWait));
  auto c = provider.connections().back();
  EXPECT_EQ(c.frames_of(Opcode::binary).size(), 2u);
  EXPECT_EQ(c.ended, "client closed");
}

TEST(StreamDemo, AStretchOfLoudAudioBecomesInterimsAndOneFinalLine) {
  for (auto protocol : {TranscriptionProvider::Deepgram, TranscriptionProvider::Soniox}) {
    standin::ProviderOptions options;
    options.demo = true;
    standin::Provider provider(options);
    provider.start();
    base::Runtime runtime(2, 1, "stream-demo");
    StreamSettings s;
    s.provider = protocol;
    s.url = provider.url(protocol == TranscriptionProvider::Soniox ? "/soniox" : "/deepgram");
    s.token = "t";
    auto [audio_tx, audio_rx] = base::make_channel<ConnectionAudio>();
    auto [ended_tx, ended_rx] = base::make_channel<ConnectionEvent>();
    auto [events_tx, events_rx] = base::make_channel<SessionEvent>();
    // 0.24 s of silence, 2.4 s of speech, 0.96 s of silence: one utterance of 2.4 s starting at 0.24 s.
    audio_tx.send(ConnectionAudio(std::vector<std::int16_t>(3840)));
    audio_tx.send(ConnectionAudio(tone(38400)));
    audio_tx.send(ConnectionAudio(std::vector<std::int16_t>(15360)));
    runtime.spawn(run_stream_connection(std::move(s), 1, 100.0, ChannelKind::Microphone, nullptr, 0,
                                        quick_timings(), std::move(audio_rx), std::move(ended_tx),
                                        std::move(events_tx)));
    std::vector<TranscriptSegment> segments;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = events_rx.recv_for(100ms);
      if (!e) continue;
      auto* seg = std::get_if<TranscriptSegment>(&*e);
      if (!seg) continue;
      segments.push_back(*seg);
      if (seg->is_final) break;
    }
    audio_tx.send(ConnectionAudio(FinishMark{}));
    auto ended = ended_rx.recv_for(kWait);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(std::get<ConnectionEnded>(*ended).error, std::nullopt);
    ASSERT_GE(segments.size(), 2u);
    EXPECT_FALSE(segments.front().is_final);
    EXPECT_TRUE(segments.back().is_final);
    EXPECT_EQ(segments.back().text, "Heard 2.4 seconds of speech, line 1.");
    EXPECT_NEAR(segments.back().start, 100.24, 0.01);
    EXPECT_NEAR(segments.back().end, 102.64, 0.01);
  }
}

}  // namespace
}  // namespace brunq::transcription
