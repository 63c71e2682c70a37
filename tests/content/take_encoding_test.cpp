// Encoding a take: the mix of its two tracks, which files are made and removed when, a second run after a
// successful one, and the real FFmpeg encoder's output checked with ffprobe.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "content/take_upload.h"
#include "native/linux/ffmpeg_m4a_encoder.h"
#include "native/recording_wav.h"
#include "support/temp_dir.h"
#include "take_fixtures.h"

namespace brunq::content {
namespace {

namespace fs = std::filesystem;
using test::CopyingEncoder;
using test::names_in;
using test::write_wav;

constexpr const char* kId = "5f0c2a8e-1b3d-4c7e-9a6f-0d2e4b8c1a37";

class TakeEncoding : public testing::Test {
 protected:
  fs::path mic() const { return dir_ / (std::string(kId) + "-microphone.wav"); }
  fs::path sys() const { return dir_ / (std::string(kId) + "-system.wav"); }
  fs::path m4a(std::string_view kind) const { return dir_ / (std::string(kId) + "-" + std::string(kind) + ".m4a"); }

  brunq::test::TempDir dir_;
  CopyingEncoder encoder_;
};

TEST(TakeMix, SaturatesAndPadsTheShorterTrackWithSilence) {
  struct Case {
    std::vector<std::int16_t> microphone, system, mixed;
  };
  const std::vector<Case> cases = {
      {{30000, -30000, 100}, {10000, -10000, -50}, {32767, -32768, 50}},
      {{32767, -32768}, {32767, -32768}, {32767, -32768}},
      {{1, 2, 3, 4}, {10}, {11, 2, 3, 4}},
      {{7}, {1, -2, 3}, {8, -2, 3}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mix_tracks(c.microphone, c.system), c.mixed);
}

TEST(TakeMix, NamesFollowTheMicrophoneFile) {
  EXPECT_EQ(mixed_wav_path("/r/m/t-microphone.wav"), fs::path("/r/m/t-mixed.wav"));
  EXPECT_EQ(m4a_path("/r/m/t-mixed.wav"), fs::path("/r/m/t-mixed.m4a"));
  EXPECT_EQ(mixed_wav_path("/r/m/"), fs::path("/r/m/take"));
}

TEST(TakeUploadPath, TheMeetingIdIsOnePathSegment) {
  EXPECT_EQ(recording_upload_path("a/b c?d"), "/meetings/a%2Fb%20c%3Fd/recordings");
}

TEST_F(TakeEncoding, BothTracksGiveThreeFilesAndTheWavsGoOnlyAtTheEnd) {
  write_wav(mic(), {30000, -30000, 5, 6});
  write_wav(sys(), {10000, -10000});
  auto tracks = encode_take(encoder_, mic(), sys());
  ASSERT_TRUE(tracks) << tracks.error();
  EXPECT_EQ(*tracks, (std::vector<TakeTrack>{{"microphone", m4a("microphone")}, {"system", m4a("system")},
                                             {"mixed", m4a("mixed")}}));
  // The mixed "M4A" is a copy of the mixed WAV: as long as the longer track, saturated.
  EXPECT_EQ(native::read_recording_samples(m4a("mixed")), (std::vector<std::int16_t>{32767, -32768, 5, 6}));
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{m4a("microphone").filename(), m4a("system").filename(),
                                                         m4a("mixed").filename()}));

  // Again, after the uploads of two tracks went through: what is left, without encoding anything.
  fs::remove(m4a("microphone"));
  fs::remove(m4a("mixed"));
  const std::size_t calls = encoder_.inputs().size();
  auto again = encode_take(encoder_, mic(), sys());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<TakeTrack>{{"system", m4a("system")}}));
  EXPECT_EQ(encoder_.inputs().size(), calls);
}

// Tracks of several mixing blocks and of different lengths: the mixed WAV is, byte for byte, the WAV of the
// sample-by-sample saturating sum of the whole tracks, the shorter one's end counting as silence.
TEST_F(TakeEncoding, TheMixOfLongTracksIsTheWholeTracksSum) {
  std::vector<std::int16_t> microphone(150001), system(70003);
  for (std::size_t i = 0; i < microphone.size(); ++i) microphone[i] = static_cast<std::int16_t>((i * 7919) % 60001 - 30000);
  for (std::size_t i = 0; i < system.size(); ++i) system[i] = static_cast<std::int16_t>((i * 104729) % 50001 - 25000);
  std::vector<std::int16_t> expected(microphone.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const int sum = microphone[i] + (i < system.size() ? system[i] : 0);
    expected[i] = static_cast<std::int16_t>(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
  }
  write_wav(mic(), microphone);
  write_wav(sys(), system);
  write_wav(dir_ / "expected.wav", expected);
  auto tracks = encode_take(encoder_, mic(), sys());
  ASSERT_TRUE(tracks) << tracks.error();
  // The copying encoder's "M4A" of the mix is the mixed WAV it was given.
  EXPECT_TRUE(base::read_file(m4a("mixed")).value_or("") == base::read_file(dir_ / "expected.wav").value_or("-"));
}

TEST_F(TakeEncoding, AMicrophoneOnlyTakeGivesOneTrack) {
  write_wav(mic(), {1, 2, 3});
  auto tracks = encode_take(encoder_, mic(), std::nullopt);
  ASSERT_TRUE(tracks);
  EXPECT_EQ(*tracks, (std::vector<TakeTrack>{{"microphone", m4a("microphone")}}));
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{m4a("microphone").filename()}));
}

TEST_F(TakeEncoding, AFailedTrackKeepsEveryWavForTheNextAttempt) {
  for (std::string failing : {"-system.wav", "-mixed.wav"}) {
    write_wav(mic(), {1, 2});
    write_wav(sys(), {3, 4});
    encoder_.fail_for(failing);
    auto tracks = encode_take(encoder_, mic(), sys());
    ASSERT_FALSE(tracks);
    EXPECT_NE(tracks.error().find("refused"), std::string::npos) << tracks.error();
    EXPECT_TRUE(fs::exists(mic()));
    EXPECT_TRUE(fs::exists(sys()));
    EXPECT_TRUE(fs::exists(m4a("microphone")));
  }
  // A microphone file that cannot be read as a take stops the mix too.
  encoder_.fail_for("nothing");
  std::ofstream(mic(), std::ios::trunc) << "not a wav" << std::string(100, '-');
  auto tracks = encode_take(encoder_, mic(), sys());
  ASSERT_FALSE(tracks);
  EXPECT_TRUE(fs::exists(sys()));
}

// A track without a sample (an empty or missing file, a header alone) is not encoded and not mixed; its WAV goes
// with the others.
TEST_F(TakeEncoding, TracksWithoutASampleAreNeitherEncodedNorMixed) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::int16_t>> microphone, system;  // none: no file; empty: a header alone
    bool zero_bytes;                                               // an empty file in place of each "none"
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"microphone header alone", std::vector<std::int16_t>{}, std::vector<std::int16_t>{1, 2}, false, {"system"}},
      {"system header alone", std::vector<std::int16_t>{1, 2}, std::vector<std::int16_t>{}, false, {"microphone"}},
      {"microphone missing", std::nullopt, std::vector<std::int16_t>{1, 2}, false, {"system"}},
      {"both headers alone", std::vector<std::int16_t>{}, std::vector<std::int16_t>{}, false, {}},
      {"both empty files", std::nullopt, std::nullopt, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, samples] : {std::pair{mic(), c.microphone}, std::pair{sys(), c.system}}) {
      if (samples) write_wav(path, *samples);
      if (!samples && c.zero_bytes) std::ofstream(path, std::ios::trunc);
    }
    const std::size_t calls = encoder_.inputs().size();
    auto tracks = encode_take(encoder_, mic(), sys());
    ASSERT_TRUE(tracks) << tracks.error();
    std::vector<std::string> kinds;
    std::set<std::string> files;
    for (const auto& t : *tracks) {
      kinds.push_back(t.kind);
      files.insert(t.file.filename());
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(encoder_.inputs().size() - calls, c.kinds.size());
    EXPECT_EQ(names_in(dir_.path()), files);  // no WAV left, no empty M4A made
    for (const auto& t : *tracks) fs::remove(t.file);
  }
}

// The FFmpeg encoder: every output is AAC, 48 kHz, one channel.
TEST_F(TakeEncoding, TheRealEncoderWritesAacAt48kMono) {
  std::vector<std::int16_t> tone(48000), other(24000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i % 100) * 300 - 15000);
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::int16_t>((i % 37) * 500 - 9000);
  write_wav(mic(), tone);
  write_wav(sys(), other);
  native::FfmpegM4aEncoder encoder;
  auto tracks = encode_take(encoder, mic(), sys());
  ASSERT_TRUE(tracks) << tracks.error();
  ASSERT_EQ(tracks->size(), 3u);
  for (const auto& track : *tracks) {
    const std::string command = "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,"
                                "channels -of csv=p=0 '" + track.file.string() + "'";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[256] = {};
    const std::size_t n = fread(buf, 1, sizeof buf - 1, p);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(std::string(buf, n), "aac,48000,1\n") << track.kind;
  }
}

}  // namespace
}  // namespace brunq::content
