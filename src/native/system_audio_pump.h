// The system-audio capture's pacing, apart from any platform: captured packets go into a byte queue, silence is
// added where the loopback delivered nothing (it sends no packets while nothing plays), and the queue leaves in
// chunks of exactly 20 ms (48000 Hz, 2 channels, 32-bit float little-endian frames).
//
// Silence fill, once per turn: expected = trunc(seconds since `started_at`, less the stalls, x 48000); behind =
// expected - `frames_delivered` (0 when negative); at behind >= 3841 frames, behind - 1920 silent frames are
// appended, so the audio delivered trails the clock by 40 ms and gaps of up to 80 ms (packets still on their way)
// are never filled. A turn appends at most one second of silence. While packets come, nothing is filled: the
// fill starts once none has come for kSystemAudioIdle (the output went quiet), so that packets late on a busy
// machine are never doubled by silence put in their place.
//
// A turn more than kSystemAudioStall after the previous one (the thread or the whole program was stopped) is a
// stall: its time is not filled. What the sound server kept for the stream meanwhile comes in after it, and
// silence on top of that would stretch the audio; the time nothing covers shows as a gap in the chunks' capture
// times, which the recorder fills once.
//
// A sound server that stalls while this thread runs on looks like a quiet output: its time is filled. On its
// return it may hand over what it kept for the stream meanwhile (a timer-driven sink renders the missed time at
// once; up to the stream's buffer, about 11 s), audio of time the fill already covered, with what plays from then
// on behind it. So while packets put the audio at least kSilenceFillThreshold frames ahead of where the fill
// leaves it (the clock less the trail), the oldest queued frames are dropped back to that point, at most as many
// as were filled since packets last came; and until kSystemAudioIdle has passed without such a drop, no chunk
// leaves, so that what is dropped is always the front of the burst, never what played after the return. A stall
// counts once, and the chunks' capture times run on without a jump. The fill is forgotten once
// kSystemAudioBacklogWindow has passed without a fill or a drop, so that a device whose clock runs fast never
// loses audio to it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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
// No packet for this long: nothing plays, and the clock is filled. Shorter than kSystemAudioStall.
inline constexpr std::chrono::milliseconds kSystemAudioIdle{200};
// A server's backlog after a stall comes in at once on its return: a fill older than this has none to come.
inline constexpr std::chrono::milliseconds kSystemAudioBacklogWindow{2000};

class SystemAudioPump {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SystemAudioPump(Clock::time_point started_at) : started_at_(started_at), last_turn_(started_at) {}

  // Queues a captured packet of `nbytes` bytes; null data is a hole in the stream, queued as that many zero
  // bytes. Adds the packet's whole frames to frames_delivered.
  void append(const void* data, std::size_t nbytes);
  // The pacing at `now`, once per turn: a stall since the previous call is left out of the clock, a backlog of
  // time already filled is dropped, and the silence fill runs; returns the frames of silence appended.
  std::uint64_t pace(Clock::time_point now);
  // Takes the next full chunk off the queue; none while less than a chunk is queued.
  std::optional<AudioChunk> next_chunk();
  // One turn after the packets were queued: the pacing at `now`, then every full chunk (none while a backlog is
  // being dropped).
  std::vector<AudioChunk> turn(Clock::time_point now);

  // Frames queued so far (packets and silence), less those dropped.
  std::uint64_t frames_delivered() const { return frames_delivered_; }
  // Frames of backlog dropped so far.
  std::uint64_t frames_dropped() const { return frames_dropped_; }
  Clock::time_point started_at() const { return started_at_; }
  std::size_t pending_bytes() const { return queue_.size() - head_; }

 private:
  void compact();
  // Drops the oldest queued frames while the audio is ahead of where the fill leaves it at `expected`; returns
  // the frames dropped.
  std::uint64_t drop_backlog(std::uint64_t expected);

  Clock::time_point started_at_;  // moved on by the stalls
  Clock::time_point last_turn_;   // the previous fill
  std::optional<Clock::time_point> last_packet_;  // the fill that first saw the newest packet; none before one
  std::uint64_t delivered_at_last_turn_ = 0;
  std::uint64_t frames_delivered_ = 0;
  std::uint64_t frames_dropped_ = 0;
  std::uint64_t unmatched_fill_ = 0;  // silence filled that a stalled server's backlog may yet duplicate
  Clock::time_point last_matched_;    // when silence was last filled or a backlog dropped
  std::optional<Clock::time_point> last_drop_;  // when a backlog was last dropped
  // The pending bytes are queue_[head_, end); the storage is kept and reused across turns.
  std::vector<unsigned char> queue_;
  std::size_t head_ = 0;
};

}  // namespace brunq::native
