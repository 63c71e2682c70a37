// The system-audio pump on a given clock: the silence fill, a stall left unfilled, and the cutting into chunks.
#include "native/system_audio_pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace brunq::native {
namespace {

using namespace std::chrono_literals;
using Clock = SystemAudioPump::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

// The instant at which the clock stands half a frame past `frames` frames after t0 (clear of rounding).
Clock::time_point at_frame(std::uint64_t frames) {
  const double ns = (double(frames) + 0.5) * 1e9 / double(kSystemAudioRate);
  return t0 + std::chrono::nanoseconds(std::llround(ns));
}

// `frames` stereo frames of little-endian floats counting up from `first` (one value per sample).
std::vector<unsigned char> counting_frames(std::size_t frames, float first) {
  std::vector<float> samples(frames * kSystemAudioChannels);
  std::iota(samples.begin(), samples.end(), first);
  std::vector<unsigned char> bytes(samples.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

std::vector<float> all_samples(const std::vector<AudioChunk>& chunks) {
  std::vector<float> out;
  for (const auto& c : chunks) out.insert(out.end(), c.samples.begin(), c.samples.end());
  return out;
}

// Packets seen at the start (a fill at t0) hold the fill back for 200 ms (9600 frames).
TEST(SystemAudioPump, FillsOnlyFrom3841FramesBehindDownTo1920OnceNoPacketCameFor200ms) {
  struct Case {
    std::uint64_t delivered;  // frames queued before the turn
    std::uint64_t clock;      // frames the clock stands at
    std::uint64_t filled;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{0, 3840, 0}, Case{0, 3841, 1921}, Case{0, 14000, 12080},
                        Case{960, 4801, 0}, Case{960, 9599, 0}, Case{960, 9600, 6720}, Case{9600, 13440, 0},
                        Case{9600, 13441, 1921}}) {
    SCOPED_TRACE(testing::Message() << "delivered " << c.delivered << ", clock " << c.clock);
    SystemAudioPump pump(t0);
    const auto bytes = counting_frames(c.delivered, 1.0f);
    pump.append(bytes.data(), bytes.size());
    if (c.delivered > 0) {
      ASSERT_EQ(pump.fill_silence(t0), 0u);
    }
    EXPECT_EQ(pump.fill_silence(at_frame(c.clock)), c.filled);
    EXPECT_EQ(pump.frames_delivered(), c.delivered + c.filled);
    EXPECT_EQ(pump.pending_bytes(), (c.delivered + c.filled) * kSystemAudioFrameBytes);
  }
}

TEST(SystemAudioPump, BeforeTheStartNothingIsBehind) {
  SystemAudioPump pump(t0);
  EXPECT_EQ(pump.fill_silence(t0 - 1h), 0u);
  EXPECT_EQ(pump.frames_delivered(), 0u);
}

TEST(SystemAudioPump, WithNothingPlayingSilentChunksComeAtTheRealTimeRate) {
  SystemAudioPump pump(t0);
  std::uint64_t sent = 0;
  for (auto now = t0; now <= t0 + 5s; now += 10ms) {
    for (const auto& c : pump.turn(now)) {
      ASSERT_EQ(c.samples.size(), 1920u);
      EXPECT_EQ(c.sample_rate, 48000u);
      EXPECT_EQ(c.channels, 2);
      EXPECT_EQ(c.source, AudioSource::System);
      for (float v : c.samples) ASSERT_EQ(v, 0.0f);
      sent += c.frames();
    }
    const auto expected = std::uint64_t(std::chrono::duration<double>(now - t0).count() * 48000.0);
    // Never ahead of the clock; from 80 ms on, never more than the unfilled gap plus a queued part-chunk behind.
    EXPECT_LE(sent, expected);
    if (now >= t0 + 80ms) {
      EXPECT_GE(sent + 3840 + 960, expected) << "at " << (now - t0) / 1ms << " ms";
    }
  }
  EXPECT_GE(sent, 5u * 48000 - 3840 - 960);
}

TEST(SystemAudioPump, LatePacketsQueueBehindTheSilenceAndHoldTheNextFillBack) {
  SystemAudioPump pump(t0);
  // 100 ms without packets: 4800 - 1920 frames of silence.
  ASSERT_EQ(pump.fill_silence(at_frame(4800)), 2880u);
  const auto late = counting_frames(2000, 1.0f);
  pump.append(late.data(), late.size());
  ASSERT_EQ(pump.frames_delivered(), 4880u);

  // The packet's samples follow the silence in order; the clock is now behind what was delivered.
  std::vector<AudioChunk> chunks;
  while (auto c = pump.next_chunk()) chunks.push_back(std::move(*c));
  const auto samples = all_samples(chunks);
  ASSERT_EQ(samples.size(), 4800u * 2);
  for (std::size_t i = 0; i < 2880u * 2; ++i) ASSERT_EQ(samples[i], 0.0f) << i;
  for (std::size_t i = 2880u * 2; i < samples.size(); ++i) ASSERT_EQ(samples[i], float(i - 2880 * 2 + 1)) << i;

  // No fill while packets come, nor until 200 ms after the last (9600 frames), nor until the clock is again
  // 3841 frames ahead of the 4880 delivered.
  EXPECT_EQ(pump.fill_silence(at_frame(4880)), 0u);
  EXPECT_EQ(pump.fill_silence(at_frame(4880 + 3841)), 0u);
  EXPECT_EQ(pump.fill_silence(at_frame(4880 + 9599)), 0u);
  EXPECT_EQ(pump.fill_silence(at_frame(4880 + 9600)), 7680u);
}

// The thread (or the program) stopped for `stall` while the server kept `kept` seconds of the stream for it (up
// to its buffer's length; nothing while nothing played), which then comes in 200 ms per turn. The pump fills
// the watched time only: never the stall, and never silence on top of what the server kept. The time nothing
// covers shows in the chunks' capture times, as one jump.
TEST(SystemAudioPump, AStallIsNotFilledAndWhatTheServerKeptGetsNoSilenceOnTop) {
  struct Case {
    std::chrono::milliseconds stall;
    std::chrono::milliseconds kept;
  };
  for (const Case& c : {Case{500ms, 0ms}, Case{500ms, 500ms}, Case{5s, 0ms}, Case{5s, 5s}, Case{15s, 0ms},
                        Case{15s, 10900ms}, Case{120s, 0ms}, Case{120s, 10900ms}}) {
    SCOPED_TRACE(testing::Message() << "stall " << c.stall.count() << " ms, kept " << c.kept.count() << " ms");
    SystemAudioPump pump(t0);
    std::vector<AudioChunk> chunks;
    auto turns = [&](Clock::time_point from, Clock::time_point to, std::uint64_t& keep) {
      for (auto now = from; now <= to; now += 10ms) {
        const auto n = std::min<std::uint64_t>(keep, 9600);
        const auto bytes = counting_frames(n, 1.0f);
        pump.append(bytes.data(), bytes.size());
        keep -= n;
        for (auto& chunk : pump.turn(now)) chunks.push_back(std::move(chunk));
      }
    };
    std::uint64_t none = 0;
    turns(t0 + 10ms, t0 + 1s, none);
    const auto resumed = t0 + 1s + c.stall;
    std::uint64_t kept = std::uint64_t(c.kept.count()) * 48;
    turns(resumed, resumed + 1s, kept);
    ASSERT_EQ(kept, 0u);

    std::uint64_t out = pump.pending_bytes() / kSystemAudioFrameBytes;
    for (const auto& chunk : chunks) out += chunk.frames();
    // The two watched seconds and what was kept, less the trail; never the stall.
    const std::uint64_t kept_frames = std::uint64_t(c.kept.count()) * 48;
    EXPECT_LE(out, 2u * 48000 + kept_frames);
    if (c.kept == 0ms) {
      EXPECT_GE(out, 2u * 48000 - 2 * 3840);
    } else {
      // The kept audio puts the stream ahead of the watched time: no silence until the clock has caught up.
      EXPECT_GE(out, 48000 - 3840 + kept_frames);
    }
    // Nothing played and nothing was kept: the stall is one jump of the chunks' capture times, and only one.
    if (c.kept == 0ms) {
      int jumps = 0;
      for (std::size_t i = 1; i < chunks.size(); ++i) {
        const auto gap = chunks[i].captured_at - 20ms - chunks[i - 1].captured_at;
        if (gap > 100ms) {
          ++jumps;
          EXPECT_NEAR(std::chrono::duration<double>(gap).count(), std::chrono::duration<double>(c.stall).count(), 0.1);
        }
      }
      EXPECT_EQ(jumps, 1);
    }
  }
}

TEST(SystemAudioPump, AHoleBecomesThatManyZeroBytes) {
  SystemAudioPump pump(t0);
  const auto head = counting_frames(100, 1.0f);
  const auto tail = counting_frames(760, 1000.0f);
  pump.append(head.data(), head.size());
  pump.append(nullptr, 800);  // 100 frames
  pump.append(tail.data(), tail.size());
  EXPECT_EQ(pump.frames_delivered(), 960u);
  auto chunk = pump.next_chunk();
  ASSERT_TRUE(chunk);
  const auto& s = chunk->samples;
  EXPECT_EQ(s[199], 200.0f);
  for (std::size_t i = 200; i < 400; ++i) ASSERT_EQ(s[i], 0.0f) << i;
  EXPECT_EQ(s[400], 1000.0f);
  EXPECT_EQ(s[1919], 1000.0f + 1519);
}

TEST(SystemAudioPump, PacketsOfAnySizeLeaveAsWholeChunksInOrder) {
  for (std::size_t packet_frames : {1u, 441u, 960u, 1000u, 4097u}) {
    SCOPED_TRACE(packet_frames);
    SystemAudioPump pump(t0);
    std::vector<AudioChunk> chunks;
    float next = 1.0f;
    std::size_t queued_frames = 0;
    while (queued_frames < 5000) {
      const auto bytes = counting_frames(packet_frames, next);
      next += float(packet_frames * 2);
      queued_frames += packet_frames;
      pump.append(bytes.data(), bytes.size());
      while (auto c = pump.next_chunk()) chunks.push_back(std::move(*c));
    }
    // Whole chunks only: what is short of a chunk stays queued and is never sent.
    EXPECT_EQ(chunks.size(), queued_frames / 960);
    EXPECT_EQ(pump.pending_bytes(), (queued_frames % 960) * 8);
    const auto samples = all_samples(chunks);
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], float(i + 1)) << i;
  }
}

TEST(SystemAudioPump, LessThanAChunkIsNeverSent) {
  SystemAudioPump pump(t0);
  const auto bytes = counting_frames(960, 1.0f);
  pump.append(bytes.data(), 7679);
  EXPECT_TRUE(pump.turn(t0 + 1ms).empty());
  pump.append(bytes.data() + 7679, 1);
  EXPECT_EQ(pump.turn(t0 + 2ms).size(), 1u);
  EXPECT_EQ(pump.pending_bytes(), 0u);
}

}  // namespace
}  // namespace brunq::native
