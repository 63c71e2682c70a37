// The system-audio pump on a given clock: the silence fill, its one-second step, and the cutting into chunks.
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

TEST(SystemAudioPump, FillsOnlyFrom3841FramesBehindDownTo1920) {
  struct Case {
    std::uint64_t delivered;  // frames queued before the turn
    std::uint64_t clock;      // frames the clock stands at
    std::uint64_t filled;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{0, 3840, 0}, Case{0, 3841, 1921}, Case{960, 4800, 0},
                        Case{960, 4801, 1921}, Case{9600, 4801, 0}, Case{0, 48000, 46080}}) {
    SCOPED_TRACE(testing::Message() << "delivered " << c.delivered << ", clock " << c.clock);
    SystemAudioPump pump(t0);
    const auto bytes = counting_frames(c.delivered, 1.0f);
    pump.append(bytes.data(), bytes.size());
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

  // No fill until the clock is again 3841 frames ahead of the 4880 delivered.
  EXPECT_EQ(pump.fill_silence(at_frame(4880)), 0u);
  EXPECT_EQ(pump.fill_silence(at_frame(4880 + 3840)), 0u);
  EXPECT_EQ(pump.fill_silence(at_frame(4880 + 3841)), 1921u);
}

TEST(SystemAudioPump, AnHourLongStallCatchesUpInOneSecondSteps) {
  SystemAudioPump pump(t0);
  const std::uint64_t clock = 3600u * 48000;
  const auto now = at_frame(clock);
  std::uint64_t sent = 0;
  int turns = 0;
  for (;;) {
    const auto before = pump.frames_delivered();
    const auto chunks = pump.turn(now);
    const auto filled = pump.frames_delivered() - before;
    if (filled == 0) break;
    ++turns;
    ASSERT_LE(filled, 48000u);
    // What one turn queues stays bounded: a second of silence plus a part-chunk.
    EXPECT_LT(pump.pending_bytes(), kSystemAudioChunkBytes);
    for (const auto& c : chunks) sent += c.frames();
  }
  // The same total as one unbounded fill: the clock less 1920 frames.
  EXPECT_EQ(pump.frames_delivered(), clock - 1920);
  EXPECT_EQ(turns, int((clock - 1920 + 47999) / 48000));
  EXPECT_EQ(sent + pump.pending_bytes() / kSystemAudioFrameBytes, clock - 1920);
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
