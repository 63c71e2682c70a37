// Helpers of the PulseAudio capture tests: gathering chunks, their loud frames and awaited log lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native/audio_capture.h"
#include "native/audio_chunk.h"
#include "support/levels.h"
#include "support/log_capture.h"

namespace brunq::native::pulse_test {

using namespace std::chrono_literals;

inline constexpr std::string_view kNativeLogFilter = "warn,brunq_native=info";

// Receives chunks until `enough` holds for the chunks so far, or the time is up.
template <typename Enough>
std::vector<AudioChunk> collect(ChunkReceiver& rx, Enough enough, std::chrono::milliseconds timeout = 10000ms) {
  std::vector<AudioChunk> got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!enough(got) && std::chrono::steady_clock::now() < deadline) {
    if (auto c = rx.recv_for(100ms)) got.push_back(std::move(*c));
  }
  return got;
}

// Frames of chunks whose level is above `level`, counted across chunks.
inline std::size_t loud_frames(const std::vector<AudioChunk>& chunks, double level) {
  std::size_t n = 0;
  for (const auto& c : chunks) n += test::rms(c.samples) > level ? c.frames() : 0;
  return n;
}

// Waits until the log holds `count` lines (or time is up) and returns them.
inline std::vector<std::string> wait_for_lines(test::LogCapture& logs, std::size_t count,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (logs.lines().size() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  return logs.lines();
}

// What a capture told of its device, each with when it came. Outlives the captures it listens to.
class StatusLog {
 public:
  struct Told {
    CaptureStatus status;
    std::chrono::steady_clock::time_point at;
  };

  CaptureStatusSink sink() {
    return [this](const CaptureStatus& status) {
      std::lock_guard g(mutex_);
      told_.push_back(Told{status, std::chrono::steady_clock::now()});
      changed_.notify_all();
    };
  }
  // The first news of `kind` (counting from the start), waited for at most `timeout`.
  std::optional<Told> wait_for(CaptureStatus::Kind kind, std::chrono::milliseconds timeout = 10000ms) {
    std::unique_lock g(mutex_);
    std::optional<Told> found;
    changed_.wait_for(g, timeout, [&] {
      for (const auto& t : told_)
        if (t.status.kind == kind) found = t;
      return found.has_value();
    });
    return found;
  }
  std::vector<Told> told() const {
    std::lock_guard g(mutex_);
    return told_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Told> told_;
};

// The frequency of channel 0 over the loud chunks, by zero crossings.
inline double dominant_hz(const std::vector<AudioChunk>& chunks) {
  std::size_t crossings = 0, frames = 0;
  std::uint32_t rate = 0;
  float prev = 0;
  for (const auto& c : chunks) {
    if (test::rms(c.samples) < 0.1) continue;
    rate = c.sample_rate;
    for (std::size_t f = 0; f < c.frames(); ++f) {
      const float v = c.samples[f * c.channels];
      if ((prev < 0) != (v < 0)) ++crossings;
      prev = v;
      ++frames;
    }
  }
  return frames == 0 ? 0.0 : crossings / 2.0 * rate / double(frames);
}

}  // namespace brunq::native::pulse_test
