// Capture handles and the start protocol, driven through the scripted capture back end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "native/capture_start.h"
#include "native/fake/fake_audio_capture.h"
#include "support/log_capture.h"

namespace brunq::native {
namespace {

using namespace std::chrono_literals;
using brunq::test::LogCapture;
using fake::FakeAudioCapture;
using fake::FakeEnd;
using fake::FakeStart;
using fake::FakeStream;

// The native library's records, as its own logging filter lets them through.
constexpr std::string_view kNativeLogFilter = "warn,brunq_native=info";

// Builds a stream of `count` chunks of `frames` frames each. The default end, Stall, keeps the
// capture thread alive but silent after the last chunk, so a test can count on exactly `count`
// chunks; Repeat is for tests that need a capture still sending.
FakeStream ramp_stream(std::uint32_t rate, std::uint16_t channels, std::size_t frames, std::size_t count,
                       FakeEnd after = FakeEnd::Stall) {
  FakeStream s;
  s.sample_rate = rate;
  s.channels = channels;
  s.chunks = FakeStream::ramp(channels, frames, count);
  s.after_chunks = after;
  return s;
}

TEST(Capture, MicrophoneChunksKeepTheStreamFormatAndOrder) {
  FakeAudioCapture cap;
  const FakeStream s = ramp_stream(44100, 2, 441, 5);
  cap.set_microphone(s);
  auto [tx, rx] = make_capture_channel();
  auto handle = cap.start_microphone(std::nullopt, std::move(tx));
  ASSERT_TRUE(handle) << fmt_native_error(handle.error());
  for (std::size_t i = 0; i < 5; ++i) {
    auto chunk = rx.recv_for(5s);
    ASSERT_TRUE(chunk) << i;
    EXPECT_EQ(chunk->sample_rate, 44100u);
    EXPECT_EQ(chunk->channels, 2);
    EXPECT_EQ(chunk->source, AudioSource::Microphone);
    // Frames count once per channel set: 441 frames of 2 channels are 882 samples, 10 ms at 44100
    // Hz.
    EXPECT_EQ(chunk->frames(), 441u);
    EXPECT_EQ(chunk->samples, s.chunks[i]);
  }
  EXPECT_EQ(cap.last_thread_name(AudioSource::Microphone), "brunq-mic");

  stop_capture(*handle);
  // No polling is needed here, as stop_capture returns only after the thread has ended.
  EXPECT_EQ(cap.live_threads(), 0);
  // The thread released its sender when it ended: the channel is closed.
  EXPECT_FALSE(rx.recv_for(5s));
  EXPECT_TRUE(rx.closed());
}

TEST(Capture, StoppingTwiceOnlySetsTheFlagAgain) {
  FakeAudioCapture cap;
  auto [tx, rx] = make_capture_channel();
  auto handle = cap.start_microphone(std::nullopt, std::move(tx));
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->has_thread());
  EXPECT_FALSE(handle->stop_flag()->load());

  stop_capture(*handle);
  EXPECT_FALSE(handle->has_thread());
  EXPECT_TRUE(handle->stop_flag()->load());
  EXPECT_EQ(cap.live_threads(), 0);

  // Cleared by hand so that the second stop can be seen to set it again, although the handle has
  // no thread left to wait for.
  handle->stop_flag()->store(false);
  stop_capture(*handle);
  EXPECT_TRUE(handle->stop_flag()->load());
  EXPECT_FALSE(handle->has_thread());
}

TEST(Capture, DroppingAHandleStopsAndWaitsForTheThread) {
  FakeAudioCapture cap;
  // The stream repeats without end, so only the handle's destruction can account for the thread
  // being gone after the scope.
  cap.set_microphone(ramp_stream(16000, 1, 160, 1000, FakeEnd::Repeat));
  auto [tx, rx] = make_capture_channel();
  StopFlag flag;
  {
    auto handle = cap.start_microphone(std::nullopt, std::move(tx));
    ASSERT_TRUE(handle);
    // The flag is shared with the handle; this copy keeps it readable after the handle is
    // destroyed.
    flag = handle->stop_flag();
    ASSERT_TRUE(rx.recv_for(5s));
    EXPECT_EQ(cap.live_threads(), 1);
  }
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(cap.live_threads(), 0);
}

TEST(Capture, MoveAssigningOverAHandleStopsItsCapture) {
  FakeAudioCapture cap;
  auto [tx, rx] = make_capture_channel();
  // Each start gets its own copy of the sender, so two captures run side by side on one channel.
  auto first = cap.start_microphone(std::nullopt, tx);
  auto second = cap.start_microphone(std::nullopt, tx);
  ASSERT_TRUE(first && second);
  StopFlag first_flag = first->stop_flag();
  StopFlag second_flag = second->stop_flag();
  *first = std::move(*second);
  // The overwritten capture is told to stop and waited for, which takes the live threads from 2 to
  // 1. The moved one goes on running, now owned by `first`, with its flag untouched.
  EXPECT_TRUE(first_flag->load());
  EXPECT_FALSE(second_flag->load());
  EXPECT_EQ(cap.live_threads(), 1);
  stop_capture(*first);
  EXPECT_EQ(cap.live_threads(), 0);
}

TEST(Capture, AThreadThatThrowsAfterStartIsLoggedAndStopsNormally) {
  LogCapture logs{kNativeLogFilter};
  FakeAudioCapture cap;
  cap.set_microphone(ramp_stream(48000, 1, 480, 3, FakeEnd::Throw));
  auto [tx, rx] = make_capture_channel();
  auto handle = cap.start_microphone(std::nullopt, std::move(tx));
  ASSERT_TRUE(handle);
  // Chunks sent before the exception still arrive; the failure does not discard what is queued.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx.recv_for(5s));
  EXPECT_FALSE(rx.recv_for(5s));  // the thread ended and released its sender
  EXPECT_TRUE(rx.closed());

  // The thread has ended, but the handle holds it until it is stopped. Stopping adds no second
  // record, so the log has exactly the one line.
  stop_capture(*handle);
  EXPECT_FALSE(handle->has_thread());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "warn brunq_native::capture::microphone capture: thread brunq-mic failed: "
                              "fake capture failed while running"});
}

// A reported error reaches the caller as it was given. The thread already knows that it failed, so
// the start does not raise the stop flag, unlike a start that gets no report.
TEST(Capture, AnErrorReportIsReturnedUnchangedAndLeavesTheFlagFalse) {
  FakeAudioCapture cap;
  FakeStream s;
  s.start = FakeStart::Fail;
  s.start_error = NativeError::audio("The requested stream configuration is not supported by the device.");
  cap.set_microphone(s);
  auto [tx, rx] = make_capture_channel();
  auto handle = cap.start_microphone(std::nullopt, std::move(tx));
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), s.start_error);
  // The start returns on the report, which can be before the thread has finished, so the checks
  // below wait for it.
  ASSERT_TRUE(cap.wait_until_idle(5s));  // the thread ends by itself
  ASSERT_NE(cap.last_stop_flag(AudioSource::Microphone), nullptr);
  EXPECT_FALSE(cap.last_stop_flag(AudioSource::Microphone)->load());
  EXPECT_FALSE(rx.recv_for(5s));
  EXPECT_TRUE(rx.closed());
}

// A thread that ends without a report, quietly or by an exception, fails the start at once: the start wait (made
// a minute here, so that a start that waits it out stands apart from any load) is not waited out.
TEST(Capture, AThreadEndingWithoutAReportFailsAtOnce) {
  // One way for a thread to end without reporting, with the text the caller gets. `logged` is true
  // only for the exception, which leaves one log record; a quiet end leaves none.
  struct Case {
    AudioSource source;
    FakeStart start;
    std::string_view text;
    bool logged;
  };
  const Case cases[] = {
      {AudioSource::Microphone, FakeStart::EndSilently, kMicrophoneStartTimeoutText, false},
      {AudioSource::Microphone, FakeStart::Throw, kMicrophoneStartTimeoutText, true},
      {AudioSource::System, FakeStart::EndSilently, kSystemAudioStartTimeoutText, false},
      {AudioSource::System, FakeStart::Throw, kSystemAudioStartTimeoutText, true},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that the line count below covers that case alone.
    LogCapture logs{kNativeLogFilter};
    FakeAudioCapture cap;
    cap.set_start_timeout(1min);
    FakeStream s;
    s.start = c.start;
    auto [tx, rx] = make_capture_channel();
    const auto began = std::chrono::steady_clock::now();
    std::optional<NativeError> error;
    if (c.source == AudioSource::Microphone) {
      cap.set_microphone(s);
      auto r = cap.start_microphone(std::nullopt, std::move(tx));
      ASSERT_FALSE(r);
      error = r.error();
    } else {
      cap.set_system_audio(s);
      auto r = cap.start_system_audio(std::move(tx));
      ASSERT_FALSE(r);
      error = r.error();
    }
    // Half of the one-minute start wait: a start that waited it out would miss this bound by far,
    // while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << c.text;
    // The caller sees the same text as for a real time-out, even though nothing was waited out;
    // only the log tells an exception apart.
    EXPECT_EQ(*error, NativeError::audio(std::string(c.text)));
    EXPECT_EQ(fmt_native_error(*error), "audio: " + std::string(c.text));
    // With no report the start gives up and raises the flag, as it does after a time-out.
    EXPECT_TRUE(cap.last_stop_flag(c.source)->load()) << c.text;
    EXPECT_EQ(logs.lines().size(), c.logged ? 1u : 0u) << c.text;
  }
}

TEST(Capture, AStalledStartTimesOutSetsTheFlagAndTheThreadEnds) {
  FakeAudioCapture cap;
  cap.set_start_timeout(100ms);
  FakeStream s;
  s.start = FakeStart::Stall;
  cap.set_microphone(s);
  auto [tx, rx] = make_capture_channel();
  auto handle = cap.start_microphone(std::nullopt, std::move(tx));
  ASSERT_FALSE(handle);
  // The text is fixed: it says 5 s although this start gave up after 100 ms.
  EXPECT_EQ(fmt_native_error(handle.error()), "audio: microphone did not start within 5 s");
  // The raised flag is what lets the stalled thread end, since the caller got no handle to stop it
  // with.
  EXPECT_TRUE(cap.last_stop_flag(AudioSource::Microphone)->load());
  EXPECT_TRUE(cap.wait_until_idle(5s));
}

TEST(Capture, AReportAfterTheTimeOutIsIgnoredAndNoCaptureKeepsRunning) {
  FakeAudioCapture cap;
  cap.set_start_timeout(50ms);
  FakeStream s = ramp_stream(48000, 2, 960, 100, FakeEnd::Repeat);
  // The thread reports success only once the start has given up. The stream repeats, so a capture
  // that took its late report as accepted would send chunks and fail the zero count below.
  s.start = FakeStart::AfterGivenUp;
  s.mode = SystemAudioMode::AllButBrunq;
  cap.set_system_audio(s);
  auto [tx, rx] = make_capture_channel();
  auto started = cap.start_system_audio(std::move(tx));
  ASSERT_FALSE(started);
  EXPECT_EQ(fmt_native_error(started.error()), "audio: system audio did not start within 5 s");
  ASSERT_TRUE(cap.wait_until_idle(5s));
  EXPECT_EQ(cap.chunks_sent(AudioSource::System), 0u);
  EXPECT_FALSE(rx.recv_for(5s));
  EXPECT_TRUE(rx.closed());
}

TEST(Capture, SystemAudioReportsItsModeAndEndsWhenNobodyListens) {
  FakeAudioCapture cap;
  FakeStream s;
  s.sample_rate = 48000;
  s.channels = 2;
  s.chunks = FakeStream::tone(48000, 2, 440.0, 960, 10);
  s.after_chunks = FakeEnd::Repeat;
  s.interval = 2ms;
  s.mode = SystemAudioMode::AllButBrunq;
  cap.set_system_audio(s);
  auto [tx, rx] = make_capture_channel();
  auto started = cap.start_system_audio(std::move(tx));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->mode, SystemAudioMode::AllButBrunq);
  auto chunk = rx.recv_for(5s);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->source, AudioSource::System);
  // 960 frames of 2 channels: 960 x 2 = 1920 samples.
  EXPECT_EQ(chunk->samples.size(), 1920u);
  // The system keeps 15 bytes of a thread name.
  EXPECT_EQ(cap.last_thread_name(AudioSource::System), "brunq-system-au");

  // Closing the receiver makes the next send fail, and system audio takes that as its end. The
  // microphone, tested below, goes on instead.
  rx.close();
  ASSERT_TRUE(cap.wait_until_idle(5s));  // ended by itself
  // A thread that ended by itself still belongs to the handle until stop_capture has joined it.
  EXPECT_TRUE(started->handle.has_thread());
  stop_capture(started->handle);
  EXPECT_FALSE(started->handle.has_thread());
}

TEST(Capture, TheMicrophoneDropsChunksAndGoesOnWhenNobodyListens) {
  LogCapture logs{kNativeLogFilter};
  FakeAudioCapture cap;
  FakeStream s = ramp_stream(48000, 1, 480, 4, FakeEnd::Repeat);
  s.interval = 1ms;
  cap.set_microphone(s);
  auto [tx, rx] = make_capture_channel();
  auto handle = cap.start_microphone(std::nullopt, std::move(tx));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(rx.recv_for(5s));
  rx.close();
  // Refused twice: it went on after the first.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The loop gives up quietly at the deadline; the assertion after it decides whether two chunks
  // were refused.
  while (cap.chunks_refused(AudioSource::Microphone) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(cap.chunks_refused(AudioSource::Microphone), 2u);
  EXPECT_EQ(cap.live_threads(), 1);
  stop_capture(*handle);
  EXPECT_EQ(cap.live_threads(), 0);
  // Refused chunks leave no record that passes the filter, so a capture without a listener does
  // not fill the log.
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Capture, MicrophoneDeviceChoice) {
  FakeAudioCapture cap;
  // The repeated name checks that a duplicate still starts rather than being turned down as
  // ambiguous. The missing default makes the start without a name fail.
  cap.set_devices({"USB Mic", "Headset", "USB Mic"}, std::nullopt);
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> error;  // none: starts
  };
  const Case cases[] = {
      {"USB Mic", std::nullopt},
      {"Headset", std::nullopt},
      {"usb mic", "no audio device: usb mic"},  // exact, case-sensitive
      {"Headset ", "no audio device: Headset "},
      {"", "no audio device: "},  // an empty name is a name, not the default
      {std::nullopt, "no audio device: default microphone"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_capture_channel();
    auto handle = cap.start_microphone(c.name, std::move(tx));
    // The requested name is recorded for failed starts too, and an absent name stays distinct from
    // an empty one.
    EXPECT_EQ(cap.last_device_name(), c.name);
    if (c.error) {
      ASSERT_FALSE(handle);
      EXPECT_EQ(fmt_native_error(handle.error()), *c.error);
      // The sender was released before the start returned.
      EXPECT_TRUE(rx.closed());
    } else {
      EXPECT_TRUE(handle) << *c.name;
    }
  }
  // Failed starts count as well: 2 that started and 4 that found no device.
  EXPECT_EQ(cap.starts(AudioSource::Microphone), 6);
}

TEST(Capture, TheChannelClosesOnceEveryCaptureHasEnded) {
  FakeAudioCapture cap;
  cap.set_microphone(ramp_stream(48000, 1, 480, 2));
  cap.set_system_audio(ramp_stream(48000, 2, 960, 2));
  auto [tx, rx] = make_capture_channel();
  auto mic = cap.start_microphone(std::nullopt, tx);
  auto sys = cap.start_system_audio(tx);
  // The test's own sender would hold the channel open after both captures had ended.
  tx.reset();
  ASSERT_TRUE(mic && sys);

  int mic_chunks = 0;
  int sys_chunks = 0;
  // The two threads may interleave in any order, so chunks are counted by source until 2 + 2 have
  // come.
  while (mic_chunks + sys_chunks < 4) {
    auto c = rx.recv_for(5s);
    ASSERT_TRUE(c);
    (c->source == AudioSource::Microphone ? mic_chunks : sys_chunks)++;
  }
  EXPECT_EQ(mic_chunks, 2);
  EXPECT_EQ(sys_chunks, 2);

  // Both captures stalled after their chunks: nothing more comes, yet the channel stays open.
  EXPECT_FALSE(rx.recv_for(50ms));
  EXPECT_FALSE(rx.closed());

  stop_capture(*mic);
  // The system capture still holds its sender; the channel closes only when the last one is
  // released.
  EXPECT_FALSE(rx.closed());
  stop_capture(sys->handle);
  EXPECT_TRUE(rx.closed());
}

TEST(Capture, StartProtocolCarriesTheSuccessValueAndReleasesTheBodyOnItsThread) {
  // Something the body owns (here a sender) lives exactly as long as the capture thread.
  auto [tx, rx] = base::make_channel<int>(0);
  CaptureThreadSpec def{"brunq-test", "brunq_native::capture::test", "test did not start within 5 s"};
  auto started = start_capture_thread<int>(
      def, [tx = std::move(tx)](StartReporter<int>& reporter, const StopFlag& stop) mutable {
        reporter.ready(42);
        // Only the first report counts: the start still succeeds with 42, and this failure is
        // dropped.
        reporter.failed(NativeError::audio("ignored: a second report"));
        while (!stop->load()) std::this_thread::sleep_for(1ms);
        // Sent only after the stop flag is seen. The 7 read after stop_capture shows that the body
        // ran to its end, and that a queued value outlives the sender released with the body.
        tx.send(7);
      });
  ASSERT_TRUE(started);
  EXPECT_EQ(started->ready, 42);
  EXPECT_FALSE(rx.closed());
  stop_capture(started->handle);
  EXPECT_EQ(rx.recv_for(5s), 7);
  EXPECT_TRUE(rx.closed());
}

}  // namespace
}  // namespace brunq::native
