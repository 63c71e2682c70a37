/*
 * Turns irregular packets into a steady run of fixed-size, time-stamped chunks, adding silence
 * when the source goes quiet. Packets are appended first; a turn then runs the pacing, which may
 * queue silence, and drains the full chunks. Positions are counted in frames since the start:
 * frames_delivered_ at the queue's tail and frames_taken_ at its head, so a stretch of fill can be
 * matched to the chunks that carry it.
 */
#include "native/system_audio_pump.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace brunq::native {

namespace {

// Frames the clock says should have been delivered: truncated, 0 before the start, saturated on overflow.
std::uint64_t expected_frames(std::chrono::steady_clock::duration since_start) {
  const double frames = std::chrono::duration<double>(since_start).count() * double(kSystemAudioRate);
  if (!(frames > 0.0)) return 0;
  // This is 2^64, the first value that does not fit; converting it or anything larger would be
  // undefined behaviour.
  if (frames >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

float little_endian_float(const unsigned char* p) {
  std::uint32_t bits;
  std::memcpy(&bits, p, sizeof bits);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

}  // namespace

// Drops the bytes already taken by moving the pending ones to the front. It runs before the queue
// grows, so consumed bytes do not pile up.
void SystemAudioPump::compact() {
  if (head_ == 0) return;
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void SystemAudioPump::append(const void* data, std::size_t nbytes) {
  compact();
  if (data) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    queue_.insert(queue_.end(), bytes, bytes + nbytes);
  } else {
    queue_.resize(queue_.size() + nbytes, 0);
  }
  frames_delivered_ += nbytes / kSystemAudioFrameBytes;
}

std::uint64_t SystemAudioPump::pace(Clock::time_point now) {
  if (frames_delivered_ != delivered_at_last_turn_) {
    // Packets came since the previous turn: the output plays, and the clock stands where they end, plus the trail.
    last_packet_ = now;
    // After 48000 frames the clock is put at 1.04 s, so the next turn starts out 1920 frames
    // behind, well under the fill threshold.
    const auto position = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        double(frames_delivered_ + kSilenceFillTrail) / double(kSystemAudioRate)));
    started_at_ = now - position;
  } else if (now - last_turn_ > kSystemAudioStall) {
    // Stopped while nothing played: that time is not filled here.
    started_at_ += now - last_turn_;
  }
  last_turn_ = std::max(last_turn_, now);
  delivered_at_last_turn_ = frames_delivered_;
  // Before the first packet there is no idle wait, so silence can be filled from the start.
  if (last_packet_ && now - *last_packet_ < kSystemAudioIdle) return 0;
  const std::uint64_t expected = expected_frames(now - started_at_);
  const std::uint64_t behind = expected > frames_delivered_ ? expected - frames_delivered_ : 0;
  if (behind < kSilenceFillThreshold) return 0;
  // The threshold exceeds the trail, so the subtraction cannot wrap. One second after the last
  // packet, behind is 49920 and exactly 48000 frames are added; anything above the limit is left
  // to later turns.
  const std::uint64_t frames = std::min(behind - kSilenceFillTrail, kSilenceFillMaxFrames);
  compact();
  queue_.resize(queue_.size() + static_cast<std::size_t>(frames) * kSystemAudioFrameBytes, 0);
  fills_.emplace_back(frames_delivered_, frames_delivered_ + frames);
  frames_delivered_ += frames;
  // Counts the silence as already seen; otherwise the next turn would take it for new packets and
  // reset the clock.
  delivered_at_last_turn_ = frames_delivered_;
  return frames;
}

std::optional<AudioChunk> SystemAudioPump::next_chunk() {
  if (pending_bytes() < kSystemAudioChunkBytes) return std::nullopt;
  AudioChunk chunk;
  chunk.samples.resize(kSystemAudioChunkBytes / sizeof(float));
  const unsigned char* p = queue_.data() + head_;
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) chunk.samples[i] = little_endian_float(p + i * 4);
  chunk.sample_rate = kSystemAudioRate;
  chunk.channels = kSystemAudioChannels;
  chunk.source = AudioSource::System;
  const std::uint64_t first = frames_taken_;
  frames_taken_ += kSystemAudioChunkFrames;
  std::uint64_t filled = 0;
  for (const auto& [from, to] : fills_) {
    // For a chunk covering frames 960 to 1920 and a fill from 1500 to 3000, 420 frames count as
    // filled.
    if (to > first && from < frames_taken_) filled += std::min(to, frames_taken_) - std::max(from, first);
  }
  // A fill that runs past this chunk stays listed, because the next chunk needs its remainder.
  std::erase_if(fills_, [&](const auto& fill) { return fill.second <= frames_taken_; });
  chunk.filled = static_cast<std::uint32_t>(filled);
  head_ += kSystemAudioChunkBytes;
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
  return chunk;
}

std::vector<AudioChunk> SystemAudioPump::turn(Clock::time_point now) {
  // Pacing comes first so that silence added now can leave in this turn's chunks.
  pace(now);
  std::vector<AudioChunk> chunks;
  while (auto c = next_chunk()) chunks.push_back(std::move(*c));
  // The newest queued frame came in at `now`: each chunk ended where the frames after it begin.
  const auto frame = std::chrono::duration<double>(1.0 / kSystemAudioRate);
  // With 480 frames still queued, the last chunk ended 10 ms before now, and each earlier one 20
  // ms before its successor.
  auto end = now - std::chrono::duration_cast<Clock::duration>(frame * (pending_bytes() / kSystemAudioFrameBytes));
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    it->captured_at = end;
    end -= std::chrono::duration_cast<Clock::duration>(frame * kSystemAudioChunkFrames);
  }
  return chunks;
}

}  // namespace brunq::native
