// A scripted capture back end for tests: each capture runs on a real thread through the real start protocol
// and sends scripted chunks at a chosen rate and channel count. It can stall, end by itself, throw, and
// refuse or never finish its start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task_clock.h"
#include "native/audio_capture.h"
#include "native/capture_start.h"

namespace brunq::native::fake {

// How a fake capture thread starts.
enum class FakeStart {
  Ready,         // reports success, then streams
  AfterGivenUp,  // reports success only once its stop flag is set (the starter gave up), then streams
  Fail,          // reports `start_error` and ends
  Stall,         // never reports; ends once its stop flag is set (the starter times out)
  EndSilently,   // ends without a report
  Throw,         // throws out of the thread body before reporting
};

// What it does once its scripted chunks are sent.
enum class FakeEnd {
  Stall,   // sends nothing more and waits for its stop flag (a device gone quiet)
  End,     // ends by itself, releasing its sender (a device gone away)
  Throw,   // throws out of the thread body
  Repeat,  // starts again with the first chunk
};

struct FakeStream {
  FakeStart start = FakeStart::Ready;
  NativeError start_error = NativeError::audio("fake start failure");
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 1;
  std::vector<std::vector<float>> chunks;  // interleaved samples, sent in order
  // The pace: chunk k (from 1) is due k intervals after the start's report, a late one is sent at once; 0 sends
  // back to back.
  std::chrono::milliseconds interval{0};
  // Chunks handed to the channel at once, as a real capture hands over one fragment's chunks: the group goes
  // when its last chunk is due. A group cut short by the script's end goes then.
  std::size_t chunks_per_send = 1;
  // The clock whose monotonic time keeps that pace; none: the steady clock. A clock that moves only when told
  // (a ManualClock) releases the chunks due as it is moved, checked every millisecond.
  std::shared_ptr<base::TaskClock> pace_clock;
  FakeEnd after_chunks = FakeEnd::Stall;
  SystemAudioMode mode = SystemAudioMode::DefaultOutput;  // what a system-audio start reports

  // `count` chunks of `frames` frames each, a sine of `hz` Hz and amplitude 0.5 on every channel.
  static std::vector<std::vector<float>> tone(std::uint32_t rate, std::uint16_t channels, double hz,
                                              std::size_t frames, std::size_t count);
  // `count` chunks of `frames` frames each; frame k (counted across chunks) holds the value k on every
  // channel, which makes order and gaps easy to check.
  static std::vector<std::vector<float>> ramp(std::uint16_t channels, std::size_t frames, std::size_t count);
};

class FakeAudioCapture final : public AudioCapture {
 public:
  FakeAudioCapture();
  ~FakeAudioCapture() override;

  // The input devices start_microphone knows; `default_name` is opened when no name is given (none: no
  // default device). Initially one device, "Fake Microphone", which is also the default.
  void set_devices(std::vector<std::string> names, std::optional<std::string> default_name);
  void set_microphone(FakeStream stream);
  void set_system_audio(FakeStream stream);
  // Replaces the 5 s start wait, so that tests of a stalled start run quickly.
  void set_start_timeout(std::chrono::milliseconds timeout);

  std::expected<CaptureHandle, NativeError> start_microphone(std::optional<std::string> device_name,
                                                             ChunkSender chunks,
                                                             CaptureStatusSink status = {}) override;
  std::expected<SystemAudioCapture, NativeError> start_system_audio(ChunkSender chunks,
                                                                   CaptureStatusSink status = {}) override;

  // The source's device goes away: its running capture sends nothing more and reports Lost with `message` (the
  // device named "fake device"), until bring_back, after which it reports Back and goes on from where its
  // script was, at its pace from then.
  void lose(AudioSource source, std::string message);
  void bring_back(AudioSource source);

  // Capture threads of this fake whose body still runs (threads abandoned by a failed start included).
  int live_threads() const;
  // Waits until no thread of this fake runs; false on time-out.
  bool wait_until_idle(std::chrono::milliseconds timeout) const;
  // Starts asked for, per source (refused device names included).
  int starts(AudioSource source) const;
  // The stop flag of the most recent thread started for the source (null before the first).
  StopFlag last_stop_flag(AudioSource source) const;
  // The device name of the most recent microphone start (none: the default was asked for).
  std::optional<std::string> last_device_name() const;
  // The name the most recent thread for the source runs under, as the system keeps it.
  std::string last_thread_name(AudioSource source) const;
  // Chunks handed to the channel (accepted by a live receiver), per source.
  std::size_t chunks_sent(AudioSource source) const;
  // Chunks the channel refused (no receiver any more), per source.
  std::size_t chunks_refused(AudioSource source) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace brunq::native::fake
