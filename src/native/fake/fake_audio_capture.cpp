#include "native/fake/fake_audio_capture.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_name.h"

namespace brunq::native::fake {

namespace {
constexpr std::chrono::milliseconds kPoll{5};
constexpr std::size_t index_of(AudioSource s) { return s == AudioSource::Microphone ? 0 : 1; }
}  // namespace

struct FakeAudioCapture::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::vector<std::string> device_names{"Fake Microphone"};
  std::optional<std::string> default_name{"Fake Microphone"};
  FakeStream streams[2];
  std::chrono::milliseconds start_timeout = kCaptureStartTimeout;
  int live = 0;
  int starts[2] = {0, 0};
  StopFlag last_stop[2];
  std::string thread_name[2];
  std::optional<std::string> last_device;
  std::size_t sent[2] = {0, 0};
  std::size_t refused[2] = {0, 0};
  std::optional<std::string> lost[2];  // the message of a source whose device is gone

  void count_sent(AudioSource s, std::size_t n) {
    std::lock_guard g(mutex);
    sent[index_of(s)] += n;
  }
  void count_refused(AudioSource s, std::size_t n) {
    std::lock_guard g(mutex);
    refused[index_of(s)] += n;
  }
  std::optional<std::string> lost_message(AudioSource s) const {
    std::lock_guard g(mutex);
    return lost[index_of(s)];
  }
};

namespace {

// Counts a thread as live for the life of its body, however the body ends.
class LiveGuard {
 public:
  explicit LiveGuard(std::shared_ptr<FakeAudioCapture::Shared> s) : s_(std::move(s)) {
    std::lock_guard g(s_->mutex);
    ++s_->live;
  }
  ~LiveGuard() {
    std::lock_guard g(s_->mutex);
    if (--s_->live == 0) s_->idle.notify_all();
  }
  LiveGuard(const LiveGuard&) = delete;
  LiveGuard& operator=(const LiveGuard&) = delete;

 private:
  std::shared_ptr<FakeAudioCapture::Shared> s_;
};

// Between chunks the thread sleeps in steps of at most this: one wake-up per chunk at the usual 20 ms pace, as a
// real capture has, and a stop is seen within one step.
constexpr std::chrono::milliseconds kChunkWaitStep{25};

// A paced clock is looked at this often while it is short of a chunk's time.
constexpr std::chrono::milliseconds kPaceClockStep{1};

// The time the stream's pace is kept on.
std::chrono::steady_clock::time_point pace_now(const FakeStream& s) {
  return s.pace_clock ? s.pace_clock->monotonic() : std::chrono::steady_clock::now();
}

// Sleeps until `until` on the stream's pace; false when the stop flag was set meanwhile. A hand-over of several
// chunks is waited for in one step.
bool sleep_unless_stopped(const FakeStream& s, const StopFlag& stop, std::chrono::steady_clock::time_point until) {
  const auto step = std::max<std::chrono::steady_clock::duration>(kChunkWaitStep, s.interval * s.chunks_per_send);
  while (!stop->load()) {
    auto now = pace_now(s);
    if (now >= until) return true;
    if (s.pace_clock) {
      std::this_thread::sleep_for(kPaceClockStep);
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, step));
    }
  }
  return false;
}

// Hands the gathered chunks over in one send, stamped now; false when the thread must end (system audio nobody
// listens to). The microphone drops what a gone receiver refused and goes on. Chunks paced by a clock of their
// own have no capture time on the steady clock: theirs is left unknown.
bool hand_over(const FakeStream& s, AudioSource source, std::vector<AudioChunk>& group, ChunkSender& chunks,
               FakeAudioCapture::Shared& shared) {
  const auto now = s.pace_clock ? std::chrono::steady_clock::time_point{} : std::chrono::steady_clock::now();
  for (auto& chunk : group) chunk.captured_at = now;
  const std::size_t n = group.size();
  if (!chunks.send_all(std::exchange(group, {}))) {
    shared.count_refused(source, n);
    return source != AudioSource::System;
  }
  shared.count_sent(source, n);
  return true;
}

// While the source's device is gone: reports Lost, waits for its return (true) or the stop flag (false), and
// reports Back.
bool sit_out_loss(AudioSource source, const std::string& message, const CaptureStatusSink& status,
                  const StopFlag& stop, const FakeAudioCapture::Shared& shared) {
  if (status) status(CaptureStatus{source, CaptureStatus::Kind::Lost, message, "fake device"});
  while (shared.lost_message(source)) {
    if (stop->load()) return false;
    std::this_thread::sleep_for(kPoll);
  }
  if (status) status(CaptureStatus{source, CaptureStatus::Kind::Back, "fake device"});
  return true;
}

template <typename Ready>
void run_stream(const FakeStream& s, AudioSource source, ChunkSender& chunks, StartReporter<Ready>& reporter,
                const StopFlag& stop, FakeAudioCapture::Shared& shared, Ready ready, const CaptureStatusSink& status) {
  switch (s.start) {
    case FakeStart::Fail:
      reporter.failed(s.start_error);
      return;
    case FakeStart::Stall:
      while (!stop->load()) std::this_thread::sleep_for(kPoll);
      return;
    case FakeStart::EndSilently:
      return;
    case FakeStart::Throw:
      throw std::runtime_error("fake capture failed while starting");
    case FakeStart::AfterGivenUp:
      while (!stop->load()) std::this_thread::sleep_for(kPoll);  // reported once the starter gave up
      break;
    case FakeStart::Ready:
      break;
  }
  reporter.ready(std::move(ready));

  std::size_t next = 0;
  // Chunks are due at whole intervals after the report, so late wake-ups do not add up to a slower pace; a
  // hand-over waits for the last of its chunks.
  auto due = pace_now(s);
  const std::size_t per_send = std::max<std::size_t>(1, s.chunks_per_send);
  std::vector<AudioChunk> group;
  std::uint32_t stream_number = 1;
  for (;;) {
    if (stop->load()) return;
    if (auto lost = shared.lost_message(source)) {
      // What was gathered before the loss goes first.
      if (!group.empty() && !hand_over(s, source, group, chunks, shared)) return;
      if (!sit_out_loss(source, *lost, status, stop, shared)) return;
      due = pace_now(s);
      ++stream_number;  // the device back is a new capture stream
    }
    if (next == s.chunks.size()) {
      if (s.after_chunks != FakeEnd::Repeat && !hand_over(s, source, group, chunks, shared)) return;
      if (s.after_chunks == FakeEnd::End) return;
      if (s.after_chunks == FakeEnd::Throw) throw std::runtime_error("fake capture failed while running");
      if (s.after_chunks == FakeEnd::Repeat && !s.chunks.empty()) {
        next = 0;
      } else {
        std::this_thread::sleep_for(kPoll);
        continue;
      }
    }
    if (s.interval.count() > 0) {
      due += s.interval;
      if (group.size() + 1 == per_send && !sleep_unless_stopped(s, stop, due)) return;
    }
    group.push_back(AudioChunk{s.chunks[next++], s.sample_rate, s.channels, source, {}, stream_number});
    if (group.size() == per_send && !hand_over(s, source, group, chunks, shared)) return;
  }
}

}  // namespace

std::vector<std::vector<float>> FakeStream::tone(std::uint32_t rate, std::uint16_t channels, double hz,
                                                 std::size_t frames, std::size_t count) {
  std::vector<std::vector<float>> out(count);
  std::size_t k = 0;
  for (auto& chunk : out) {
    chunk.reserve(frames * channels);
    for (std::size_t f = 0; f < frames; ++f, ++k) {
      float v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(k) / rate));
      for (std::uint16_t c = 0; c < channels; ++c) chunk.push_back(v);
    }
  }
  return out;
}

std::vector<std::vector<float>> FakeStream::ramp(std::uint16_t channels, std::size_t frames, std::size_t count) {
  std::vector<std::vector<float>> out(count);
  std::size_t k = 0;
  for (auto& chunk : out) {
    chunk.reserve(frames * channels);
    for (std::size_t f = 0; f < frames; ++f, ++k)
      for (std::uint16_t c = 0; c < channels; ++c) chunk.push_back(static_cast<float>(k));
  }
  return out;
}

FakeAudioCapture::FakeAudioCapture() : shared_(std::make_shared<Shared>()) {
  shared_->streams[1].channels = 2;
  shared_->streams[1].sample_rate = 48000;
}

FakeAudioCapture::~FakeAudioCapture() = default;

void FakeAudioCapture::set_devices(std::vector<std::string> names, std::optional<std::string> default_name) {
  std::lock_guard g(shared_->mutex);
  shared_->device_names = std::move(names);
  shared_->default_name = std::move(default_name);
}

void FakeAudioCapture::set_microphone(FakeStream stream) {
  std::lock_guard g(shared_->mutex);
  shared_->streams[0] = std::move(stream);
}

void FakeAudioCapture::set_system_audio(FakeStream stream) {
  std::lock_guard g(shared_->mutex);
  shared_->streams[1] = std::move(stream);
}

void FakeAudioCapture::set_start_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard g(shared_->mutex);
  shared_->start_timeout = timeout;
}

std::expected<CaptureHandle, NativeError> FakeAudioCapture::start_microphone(std::optional<std::string> device_name,
                                                                             ChunkSender chunks,
                                                                             CaptureStatusSink status) {
  FakeStream stream;
  CaptureThreadSpec def = microphone_thread_spec();
  {
    std::lock_guard g(shared_->mutex);
    ++shared_->starts[0];
    shared_->last_device = device_name;
    if (device_name) {
      bool found = false;
      for (const auto& n : shared_->device_names) found = found || n == *device_name;
      if (!found) return std::unexpected(NativeError::no_device(*device_name));
    } else if (!shared_->default_name) {
      return std::unexpected(NativeError::no_device("default microphone"));
    }
    stream = shared_->streams[0];
    def.start_timeout = shared_->start_timeout;
  }
  auto shared = shared_;
  return start_capture_thread(
      def, [shared, stream = std::move(stream), chunks = std::move(chunks), status = std::move(status)](
                StartReporter<std::monostate>& reporter, const StopFlag& stop) mutable {
        {
          std::lock_guard g(shared->mutex);
          shared->last_stop[0] = stop;
          shared->thread_name[0] = base::current_thread_name();
        }
        LiveGuard live(shared);
        run_stream(stream, AudioSource::Microphone, chunks, reporter, stop, *shared, std::monostate{}, status);
      });
}

std::expected<SystemAudioCapture, NativeError> FakeAudioCapture::start_system_audio(ChunkSender chunks,
                                                                                   CaptureStatusSink status) {
  FakeStream stream;
  CaptureThreadSpec def = system_audio_thread_spec();
  {
    std::lock_guard g(shared_->mutex);
    ++shared_->starts[1];
    stream = shared_->streams[1];
    def.start_timeout = shared_->start_timeout;
  }
  auto shared = shared_;
  auto started = start_capture_thread<SystemAudioMode>(
      def, [shared, stream = std::move(stream), chunks = std::move(chunks), status = std::move(status)](
                StartReporter<SystemAudioMode>& reporter, const StopFlag& stop) mutable {
        {
          std::lock_guard g(shared->mutex);
          shared->last_stop[1] = stop;
          shared->thread_name[1] = base::current_thread_name();
        }
        LiveGuard live(shared);
        run_stream(stream, AudioSource::System, chunks, reporter, stop, *shared, stream.mode, status);
      });
  if (!started) return std::unexpected(std::move(started.error()));
  return SystemAudioCapture{std::move(started->handle), started->ready};
}

void FakeAudioCapture::lose(AudioSource source, std::string message) {
  std::lock_guard g(shared_->mutex);
  shared_->lost[index_of(source)] = std::move(message);
}

void FakeAudioCapture::bring_back(AudioSource source) {
  std::lock_guard g(shared_->mutex);
  shared_->lost[index_of(source)].reset();
}

int FakeAudioCapture::live_threads() const {
  std::lock_guard g(shared_->mutex);
  return shared_->live;
}

bool FakeAudioCapture::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock g(shared_->mutex);
  return shared_->idle.wait_for(g, timeout, [&] { return shared_->live == 0; });
}

int FakeAudioCapture::starts(AudioSource source) const {
  std::lock_guard g(shared_->mutex);
  return shared_->starts[index_of(source)];
}

StopFlag FakeAudioCapture::last_stop_flag(AudioSource source) const {
  std::lock_guard g(shared_->mutex);
  return shared_->last_stop[index_of(source)];
}

std::optional<std::string> FakeAudioCapture::last_device_name() const {
  std::lock_guard g(shared_->mutex);
  return shared_->last_device;
}

std::string FakeAudioCapture::last_thread_name(AudioSource source) const {
  std::lock_guard g(shared_->mutex);
  return shared_->thread_name[index_of(source)];
}

std::size_t FakeAudioCapture::chunks_sent(AudioSource source) const {
  std::lock_guard g(shared_->mutex);
  return shared_->sent[index_of(source)];
}

std::size_t FakeAudioCapture::chunks_refused(AudioSource source) const {
  std::lock_guard g(shared_->mutex);
  return shared_->refused[index_of(source)];
}

}  // namespace brunq::native::fake
