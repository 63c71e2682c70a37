// The system-audio pump on a given clock: the silence fill, the clock on the packets, a quiet stall left unfilled,
// and the cutting into chunks.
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

// Packets seen at the start (a turn at t0) set the clock 1920 frames past them and hold the fill back for 1 s.
TEST(SystemAudioPump, FillsOnlyFrom3841FramesBehindDownTo1920OnceNoPacketCameFor1s) {
  struct Case {
    std::uint64_t delivered;  // frames queued before the turn
    std::uint64_t clock;      // frames the clock stands at
    std::uint64_t filled;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{0, 3840, 0}, Case{0, 3841, 1921}, Case{0, 14000, 12080},
                        Case{960, 4801, 0}, Case{960, 47999, 0}, Case{960, 48000, 48000}, Case{9600, 48000, 48000}}) {
    SCOPED_TRACE(testing::Message() << "delivered " << c.delivered << ", clock " << c.clock);
    SystemAudioPump pump(t0);
    const auto bytes = counting_frames(c.delivered, 1.0f);
    pump.append(bytes.data(), bytes.size());
    if (c.delivered > 0) {
      ASSERT_EQ(pump.pace(t0), 0u);
    }
    // Turns every 250 ms up to the clock's point (fewer would be a stall of the thread).
    if (c.delivered > 0) {
      for (std::uint64_t f = 12000; f < c.clock; f += 12000) ASSERT_EQ(pump.pace(at_frame(f)), 0u) << f;
    }
    EXPECT_NEAR(double(pump.pace(at_frame(c.clock))), double(c.filled), 1.0);
    EXPECT_EQ(pump.pending_bytes(), pump.frames_delivered() * kSystemAudioFrameBytes);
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

// Packets that came at half the real-time rate for 4 s put nothing behind: the clock follows them. Once they
// stop, the fill waits 1 s, then makes up the time since the last packet at most one second a turn.
TEST(SystemAudioPump, AFillCoversTheQuietTimeAtMostOneSecondATurn) {
  SystemAudioPump pump(t0);
  const auto half = counting_frames(2400, 1.0f);
  auto now = t0;
  for (; now < t0 + 4s; now += 100ms) {
    pump.append(half.data(), half.size());
    ASSERT_EQ(pump.pace(now), 0u);
  }
  const auto last = now - 100ms;
  for (auto quiet : {250ms, 500ms, 750ms, 990ms}) ASSERT_EQ(pump.pace(last + quiet), 0u);
  // 1.24 s after the last packet: 1.24 s behind, one second of it now, the rest (with the next 0.25 s, less the
  // trail) at the next turn.
  EXPECT_EQ(pump.pace(last + 1240ms), kSilenceFillMaxFrames);
  EXPECT_NEAR(double(pump.pace(last + 1490ms)), 23520.0, 1.0);
}

TEST(SystemAudioPump, LatePacketsQueueBehindTheSilenceAndHoldTheNextFillBack) {
  SystemAudioPump pump(t0);
  // 100 ms without packets: 4800 - 1920 frames of silence.
  ASSERT_EQ(pump.pace(at_frame(4800)), 2880u);
  const auto late = counting_frames(2000, 1.0f);
  pump.append(late.data(), late.size());
  ASSERT_EQ(pump.frames_delivered(), 4880u);

  // The packet's samples follow the silence in order.
  std::vector<AudioChunk> chunks;
  while (auto c = pump.next_chunk()) chunks.push_back(std::move(*c));
  const auto samples = all_samples(chunks);
  ASSERT_EQ(samples.size(), 4800u * 2);
  for (std::size_t i = 0; i < 2880u * 2; ++i) ASSERT_EQ(samples[i], 0.0f) << i;
  for (std::size_t i = 2880u * 2; i < samples.size(); ++i) ASSERT_EQ(samples[i], float(i - 2880 * 2 + 1)) << i;

  // No fill while packets come, nor until 1 s after the last; then the clock stands 1920 frames past them.
  const std::uint64_t seen = 4880;
  EXPECT_EQ(pump.pace(at_frame(seen)), 0u);
  for (std::uint64_t f = seen + 12000; f < seen + 48000; f += 12000) EXPECT_EQ(pump.pace(at_frame(f)), 0u) << f;
  EXPECT_EQ(pump.pace(at_frame(seen + 47999)), 0u);
  EXPECT_NEAR(double(pump.pace(at_frame(seen + 48000))), 48000.0, 1.0);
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
// (`kept`, up to its buffer), then what the output plays from then on, in order, up to 200 ms a turn. The pump
// keeps all of it, in order, and fills nothing more once packets come; the kept audio is stamped as handed over,
// back to back, and the fill marked on its chunks, so that the recorder sees it stand for time the fill already
// covered.
TEST(SystemAudioPump, AStalledServersBurstIsKeptWholeAndStampedAsHandedOver) {
  struct Case {
    std::chrono::milliseconds stall;
    std::chrono::milliseconds kept;
  };
  constexpr float kBefore = 1.0f, kKept = -1.0f, kAfter = 2.0f;
  for (const Case& c : {Case{10s, 10s}, Case{40s, 10900ms}, Case{1500ms, 1s}, Case{2s, 0ms}}) {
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
    const std::uint64_t filled = pump.frames_delivered() - 48000;
    EXPECT_NEAR(double(filled), double(c.stall.count() * 48), 2 * 1920.0);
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
    ASSERT_EQ(sent_after, played_after);
    // Nothing was filled after the return, and everything handed over is there.
    EXPECT_EQ(pump.frames_delivered(), 48000 + filled + std::uint64_t(c.kept.count()) * 48 + played_after);
    std::uint64_t kept_out = 0, after_out = 0;
    for (const auto& chunk : chunks) {
      for (std::size_t f = 0; f < chunk.frames(); ++f) {
        kept_out += chunk.samples[f * 2] == kKept ? 1 : 0;
        after_out += chunk.samples[f * 2] == kAfter ? 1 : 0;
      }
    }
    EXPECT_EQ(kept_out, std::uint64_t(c.kept.count()) * 48);
    EXPECT_GE(after_out + 960, played_after);
    // The chunks say which of their frames were fill, so that the recorder knows the kept audio's time was given.
    std::uint64_t marked = 0;
    for (const auto& chunk : chunks) {
      std::uint64_t silent = 0;
      for (std::size_t f = 0; f < chunk.frames(); ++f) silent += chunk.samples[f * 2] == 0.0f ? 1 : 0;
      EXPECT_LE(chunk.filled, silent);
      marked += chunk.filled;
    }
    EXPECT_EQ(marked, filled);
  }
}

// Only this thread stopped for a second while the output played: the server's backlog comes in at the return, and
// the clock follows it. A later quiet second of the output is then filled exactly as in a run without the stop:
// the stop leaves no lead that would hold a later fill back (which the recorder would then count a second time).
TEST(SystemAudioPump, AThreadStallWhileAudioPlaysLeavesTheClockOnThePackets) {
  auto run = [](bool thread_stalls) {
    SystemAudioPump pump(t0);
    const auto packet = frames_of(960, 1.0f);
    auto now = t0;
    std::uint64_t queued = 0;  // packets the server holds for the stopped thread
    for (; now < t0 + 10s; now += 20ms) {
      const bool quiet = now >= t0 + 6s && now < t0 + 8s;
      if (!quiet) ++queued;
      if (thread_stalls && now >= t0 + 2s && now < t0 + 3s) continue;
      for (; queued > 0; --queued) pump.append(packet.data(), packet.size());
      pump.turn(now + 20ms);
    }
    return pump.frames_delivered();
  };
  EXPECT_EQ(run(true), run(false));
}

// A device that delivers 0.5 % more than the clock says loses none of its audio after a fill.
TEST(SystemAudioPump, AFastDeviceLosesNothingAfterAFill) {
  SystemAudioPump pump(t0);
  std::vector<AudioChunk> chunks;
  auto now = t0;
  // A quiet second: filled.
  for (; now < t0 + 1s; now += 20ms) pump.turn(now + 20ms);
  ASSERT_GT(pump.frames_delivered(), 40000u);
  const std::uint64_t filled = pump.frames_delivered();
  // Then 60 s at 48240 Hz: 965 frames (and a fifth) every 20 ms.
  std::uint64_t played = 0;
  for (int i = 0; i < 3000; ++i, now += 20ms) {
    const auto n = std::size_t((i + 1) * 4824 / 5 - i * 4824 / 5);
    const auto bytes = frames_of(n, 1.0f);
    pump.append(bytes.data(), bytes.size());
    played += n;
    pump.turn(now + 20ms);
  }
  EXPECT_EQ(pump.frames_delivered(), filled + played);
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
