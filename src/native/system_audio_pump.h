// The system-audio capture's pacing, apart from any platform: captured packets go into a byte queue, silence is
// added where the loopback delivered nothing (it sends no packets while nothing plays), and the queue leaves in
// chunks of exactly 20 ms (48000 Hz, 2 channels, 32-bit float little-endian frames).
//
// Silence fill, once per turn: expected = trunc(seconds since `started_at`, x 48000); behind = expected -
// `frames_delivered` (0 when negative); at behind >= 3841 frames, behind - 1920 silent frames are appended, so the
// audio delivered trails the clock by 40 ms and gaps of up to 80 ms (packets still on their way) are never
// filled. A turn appends at most one second of silence. The fill covers only an output that has gone quiet: it
// waits until no packet has come for kSystemAudioIdle, longer than a busy sound server holds packets back, so
// that audio merely handed over late is never doubled by silence put in its place.
//
// The clock follows the stream's position: at every turn that brings packets, `started_at` is set so that the
// clock stands kSilenceFillTrail past the frames delivered. So a device whose clock runs slow or fast, or a
// backlog the server hands over after a stall of this thread, moves nothing, and a fill covers exactly the time
// since the output went quiet.
//
// Each chunk says how many of its frames are such fill (`AudioChunk::filled`), so that audio the server hands over
// later for that time can be told from a slow device.
//
// A turn more than kSystemAudioStall after the previous one with no packet (this thread or the whole program was
// stopped while nothing played) is not filled: the time nothing covers shows as a jump in the chunks' capture
// times, which the recorder's timeline gives once as silence. What a stalled sound server hands over on its
// return for time the fill already covered is left to the recorder too, which places audio by its capture time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "native/audio_chunk.h"

namespace brunq::native {

inline constexpr std::uint32_t kSystemAudioRate = 48000;
inline constexpr std::uint16_t kSystemAudioChannels = 2;
inline constexpr std::size_t kSystemAudioFrameBytes = 8;
inline constexpr std::size_t kSystemAudioChunkFrames = 960;
inline constexpr std::size_t kSystemAudioChunkBytes = kSystemAudioChunkFrames * kSystemAudioFrameBytes;
// The fill starts at this many frames behind and leaves the audio this many frames behind the clock.
inline constexpr std::uint64_t kSilenceFillThreshold = 3841;
inline constexpr std::uint64_t kSilenceFillTrail = 1920;
inline constexpr std::uint64_t kSilenceFillMaxFrames = kSystemAudioRate;
// Longer than a turn takes on a busy machine, and longer than the gap the recorder fills (kAudioGap), so that
// every stall this leaves unfilled is seen there as a gap.
inline constexpr std::chrono::milliseconds kSystemAudioStall{300};
// No packet for this long: nothing plays, and the clock is filled.
inline constexpr std::chrono::milliseconds kSystemAudioIdle{1000};

class SystemAudioPump {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SystemAudioPump(Clock::time_point started_at) : started_at_(started_at), last_turn_(started_at) {}

  // Queues a captured packet of `nbytes` bytes; null data is a hole in the stream, queued as that many zero
  // bytes. Adds the packet's whole frames to frames_delivered.
  void append(const void* data, std::size_t nbytes);
  // The pacing at `now`, once per turn: the clock follows the packets that came, a quiet stall since the previous
  // call is left out of it, and the silence fill runs; returns the frames of silence appended.
  std::uint64_t pace(Clock::time_point now);
  // Takes the next full chunk off the queue; none while less than a chunk is queued.
  std::optional<AudioChunk> next_chunk();
  // One turn after the packets were queued: the pacing at `now`, then every full chunk, each stamped with the
  // time its last frame was captured (the newest queued frame at `now`).
  std::vector<AudioChunk> turn(Clock::time_point now);

  // Frames queued so far (packets and silence).
  std::uint64_t frames_delivered() const { return frames_delivered_; }
  Clock::time_point started_at() const { return started_at_; }
  std::size_t pending_bytes() const { return queue_.size() - head_; }

 private:
  void compact();

  Clock::time_point started_at_;  // set by the packets' position, moved on by quiet stalls
  Clock::time_point last_turn_;   // the previous fill
  std::optional<Clock::time_point> last_packet_;  // the fill that first saw the newest packet; none before one
  std::uint64_t delivered_at_last_turn_ = 0;
  std::uint64_t frames_delivered_ = 0;
  // The pending bytes are queue_[head_, end); the storage is kept and reused across turns.
  std::vector<unsigned char> queue_;
  std::size_t head_ = 0;
  std::uint64_t frames_taken_ = 0;  // frames taken off the queue in chunks
  // The stretches of silence fill not yet taken off the queue, [first, end) in frames delivered.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fills_;
};

}  // namespace brunq::native
