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
      ASSERT_EQ(pump.pace(t0), 0u);
    }
    EXPECT_EQ(pump.pace(at_frame(c.clock)), c.filled);
    EXPECT_EQ(pump.frames_delivered(), c.delivered + c.filled);
    EXPECT_EQ(pump.pending_bytes(), (c.delivered + c.filled) * kSystemAudioFrameBytes);
  }
}

TEST(SystemAudioPump, BeforeTheStartNothingIsBehind) {
  SystemAudioPump pump(t0);
  EXPECT_EQ(pump.pace(t0 - 1h), 0u);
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

// A device that delivered half the real-time rate for 4 s, then went quiet, is 2 s behind: the fill makes that up
// at most one second a turn, so that no single turn sends a long run of silence at once.
TEST(SystemAudioPump, AFillTakesAtMostOneSecondATurn) {
  SystemAudioPump pump(t0);
  const auto half = counting_frames(2400, 1.0f);
  for (auto now = t0; now < t0 + 4s; now += 100ms) {
    pump.append(half.data(), half.size());
    ASSERT_EQ(pump.pace(now), 0u);
  }
  // 250 ms after the last packet (the fill waits 200 ms), within the 300 ms that would make it a stall.
  const std::uint64_t quiet = 199200;  // 4.15 s
  const std::uint64_t behind = quiet - pump.frames_delivered();
  ASSERT_GT(behind, 2 * kSilenceFillMaxFrames);
  EXPECT_EQ(pump.pace(at_frame(quiet)), kSilenceFillMaxFrames);
  EXPECT_EQ(pump.pace(at_frame(quiet + 4800)), kSilenceFillMaxFrames);
  // The third turn, 100 ms later again, fills the rest down to the trail.
  EXPECT_EQ(pump.pace(at_frame(quiet + 9600)), behind + 9600 - 2 * kSilenceFillMaxFrames - kSilenceFillTrail);
}

TEST(SystemAudioPump, LatePacketsQueueBehindTheSilenceAndHoldTheNextFillBack) {
  SystemAudioPump pump(t0);
  // 100 ms without packets: 4800 - 1920 frames of silence.
  ASSERT_EQ(pump.pace(at_frame(4800)), 2880u);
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
  EXPECT_EQ(pump.pace(at_frame(4880)), 0u);
  EXPECT_EQ(pump.pace(at_frame(4880 + 3841)), 0u);
  EXPECT_EQ(pump.pace(at_frame(4880 + 9599)), 0u);
  EXPECT_EQ(pump.pace(at_frame(4880 + 9600)), 7680u);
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

// `frames` stereo frames whose every sample is `value`.
std::vector<unsigned char> frames_of(std::size_t frames, float value) {
  std::vector<float> samples(frames * kSystemAudioChannels, value);
  std::vector<unsigned char> bytes(samples.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

// The sound server stalled while the capture thread ran on (turns every 20 ms, a 20 ms packet of the output in
// each while the server runs): the pump filled the stall's time. On its return the server hands over what it kept
// (`kept`, up to its buffer), then what the output plays from then on, in order, up to 200 ms a turn. The stall
// counts once: the audio delivered is the clock's time through and after the burst, the chunks' capture times run
// on without a jump, 1 s of chunks after the return holds 1 s of audio, and everything played after the return is
// kept.
TEST(SystemAudioPump, WhatAStalledServerKeptOfTimeAlreadyFilledIsDropped) {
  struct Case {
    std::chrono::milliseconds stall;
    std::chrono::milliseconds kept;
  };
  constexpr float kBefore = 1.0f, kKept = -1.0f, kAfter = 2.0f;
  for (const Case& c : {Case{10s, 10s}, Case{40s, 10900ms}, Case{500ms, 500ms}, Case{2s, 0ms}, Case{1s, 1s}}) {
    SCOPED_TRACE(testing::Message() << "stall " << c.stall.count() << " ms, kept " << c.kept.count() << " ms");
    SystemAudioPump pump(t0);
    std::vector<AudioChunk> chunks;
    auto turn = [&](Clock::time_point now, std::size_t frames, float value) {
      const auto bytes = frames_of(frames, value);
      pump.append(bytes.data(), bytes.size());
      for (auto& chunk : pump.turn(now)) chunks.push_back(std::move(chunk));
    };
    auto now = t0;
    for (; now < t0 + 1s; now += 20ms) turn(now + 20ms, 960, kBefore);
    for (; now < t0 + 1s + c.stall; now += 20ms) turn(now + 20ms, 0, 0.0f);
    const auto back = now;
    std::uint64_t kept = std::uint64_t(c.kept.count()) * 48;  // still in the server's queue
    std::uint64_t played_after = 0;  // played since the return
    std::uint64_t sent_after = 0;    // of that, handed over
    for (; now < back + 3s; now += 20ms) {
      played_after += 960;
      std::uint64_t room = 9600;
      const auto from_kept = std::min(kept, room);
      kept -= from_kept;
      room -= from_kept;
      const auto bytes = frames_of(from_kept, kKept);
      pump.append(bytes.data(), bytes.size());
      const auto fresh = std::min(played_after - sent_after, room);
      sent_after += fresh;
      turn(now + 20ms, fresh, kAfter);
    }
    ASSERT_EQ(kept, 0u);
    ASSERT_EQ(sent_after, played_after);

    std::uint64_t out = pump.pending_bytes() / kSystemAudioFrameBytes;
    for (const auto& chunk : chunks) out += chunk.frames();
    const auto clock = std::uint64_t(std::chrono::duration<double>(now - t0).count() * 48000.0);
    EXPECT_LE(out, clock);
    EXPECT_GE(out + 3840 + 960, clock);

    std::uint64_t after = 0;         // frames played after the return
    std::uint64_t first_second = 0;  // frames of the chunks captured in the first second after the return
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      for (std::size_t f = 0; f < chunks[i].frames(); ++f) after += chunks[i].samples[f * 2] == kAfter ? 1 : 0;
      if (chunks[i].captured_at > back && chunks[i].captured_at <= back + 1s) first_second += chunks[i].frames();
      if (i == 0) continue;
      const auto gap = chunks[i].captured_at - 20ms - chunks[i - 1].captured_at;
      EXPECT_LT(gap, 100ms) << "chunk " << i;
      EXPECT_GT(gap, -100ms) << "chunk " << i;
    }
    EXPECT_GE(after + 960, played_after);  // what is still queued aside
    EXPECT_NEAR(double(first_second), 48000.0, 2 * 960.0);
    EXPECT_LE(pump.frames_dropped(), std::uint64_t(c.kept.count()) * 48);
  }
}

// Once packets have come for a while after a fill, no backlog is looked for: a device that delivers 0.5 % more
// than the clock says loses none of its audio, however far ahead of the clock it gets.
TEST(SystemAudioPump, AFastDeviceLosesNothingAfterAFill) {
  SystemAudioPump pump(t0);
  std::vector<AudioChunk> chunks;
  auto now = t0;
  // A quiet second: filled.
  for (; now < t0 + 1s; now += 20ms) pump.turn(now + 20ms);
  ASSERT_GT(pump.frames_delivered(), 40000u);
  // Then 60 s at 48240 Hz: 965 frames (and a fifth) every 20 ms.
  std::uint64_t played = 0;
  for (int i = 0; i < 3000; ++i, now += 20ms) {
    const auto n = std::size_t((i + 1) * 4824 / 5 - i * 4824 / 5);
    const auto bytes = frames_of(n, 1.0f);
    pump.append(bytes.data(), bytes.size());
    played += n;
    pump.turn(now + 20ms);
  }
  EXPECT_EQ(pump.frames_dropped(), 0u);
  EXPECT_GT(played, 60u * 48000 + 1000);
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
