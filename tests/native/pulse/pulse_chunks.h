// Helpers of the PulseAudio capture tests: gathering chunks, their loud frames and awaited log lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

}  // namespace brunq::native::pulse_test
