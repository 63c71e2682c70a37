// The FFmpeg encoder against real speech, checked with ffprobe; and the take reader and repair against a WAV
// that the ffmpeg program wrote. Needs espeak-ng, sox and ffmpeg (scripts/install-deps.sh).
#include "native/linux/ffmpeg_m4a_encoder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native/m4a_temporary.h"
#include "native/recording_wav.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brunq::native {
namespace {

using brunq::test::TempDir;
namespace fs = std::filesystem;

struct Run {
  int status;
  std::string out;
};

Run run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {pclose(p), out};
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Speech from espeak-ng as a take file (48000 Hz mono 16-bit, written by our own writer); returns its samples.
std::vector<std::int16_t> make_speech_take(const TempDir& dir, const fs::path& wav) {
  const auto voice = dir / "voice.wav";
  const auto raw = dir / "speech.raw";
  const std::string text =
      "Good morning everyone. Let us go through the open items from last week, then plan the release.";
  EXPECT_EQ(run("espeak-ng -w " + quoted(voice) + " '" + text + "'").status, 0);
  EXPECT_EQ(run("sox " + quoted(voice) + " -r 48000 -c 1 -b 16 -e signed-integer -t raw " + quoted(raw)).status, 0);
  const std::string bytes = read_text(raw);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  fs::remove(voice);
  fs::remove(raw);
  auto w = create_recording_wav(wav);
  EXPECT_TRUE(w);
  EXPECT_TRUE(w->append(samples));
  EXPECT_TRUE(w->finalize());
  return samples;
}

std::map<std::string, std::string> probe(const fs::path& file) {
  const Run r = run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels,bit_rate"
                    ":format=duration,format_name -of default=noprint_wrappers=1 " +
                    quoted(file));
  EXPECT_EQ(r.status, 0) << r.out;
  std::map<std::string, std::string> fields;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// Whether FFmpeg's codec library is mapped into this process.
bool codec_library_mapped() { return read_text("/proc/self/maps").find("/libavcodec.so") != std::string::npos; }

// The first encoding of the program: FFmpeg is opened by it, not at start.
TEST(FfmpegM4aEncoder, EncodesSpeechAsAacLcAt96kbpsAndReplacesAnEarlierOutput) {
  EXPECT_FALSE(codec_library_mapped());
  TempDir dir;
  const auto wav = dir / "take-mic.wav";
  const auto m4a = dir / "take-mic.m4a";
  const auto samples = make_speech_take(dir, wav);
  ASSERT_GT(samples.size(), 48000u * 3);
  { std::ofstream(m4a) << "an earlier, broken output"; }

  brunq::test::LogCapture log;
  FfmpegM4aEncoder encoder;
  for (int round = 0; round < 2; ++round) {
    auto r = encoder.encode_m4a(wav, m4a);
    ASSERT_TRUE(r) << fmt_native_error(r.error());
  }
  EXPECT_TRUE(codec_library_mapped());

  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"take-mic.wav", "take-mic.m4a"}));  // no temporary left
  // FFmpeg has nothing to warn about (such as a file name the muxer does not expect), on any repeat.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  auto f = probe(m4a);
  EXPECT_EQ(f["codec_name"], "aac");
  EXPECT_EQ(f["profile"], "LC");
  EXPECT_EQ(f["sample_rate"], "48000");
  EXPECT_EQ(f["channels"], "1");
  EXPECT_NE(f["format_name"].find("mp4"), std::string::npos) << f["format_name"];
  EXPECT_NEAR(std::stod(f["bit_rate"]), 96000.0, 96000.0 * 0.15);
  const double wav_seconds = static_cast<double>(samples.size()) / 48000.0;
  EXPECT_NEAR(std::stod(f["duration"]), wav_seconds, 0.05);
}

TEST(FfmpegM4aEncoder, FailuresLeaveNoFileAndAnEarlierOutputAsItWas) {
  TempDir dir;
  const auto wav = dir / "take.wav";
  make_speech_take(dir, wav);
  { std::ofstream(dir / "plain-file") << "x"; }
  { std::ofstream(dir / "earlier.m4a") << "earlier"; }
  fs::create_directory(dir / "occupied.m4a");
  { std::ofstream(dir / "occupied.m4a" / "inside") << "y"; }
  const auto before = names_in(dir.path());

  struct Case {
    const char* name;
    fs::path input, output;
    std::string prefix;  // the error's display starts so
  };
  const Case cases[] = {
      {"missing input", dir / "gone.wav", dir / "earlier.m4a",
       "audio: recording: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {"parent is a regular file", wav, dir / "plain-file" / "take.m4a",
       "audio: recording: creating a temporary file beside the output: Not a directory"},
      {"output is a folder", wav, dir / "occupied.m4a", "audio: recording: moving the output into place: "},
  };
  FfmpegM4aEncoder encoder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encoder.encode_m4a(c.input, c.output);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<NativeError::Audio>());
    EXPECT_EQ(fmt_native_error(r.error()).rfind(c.prefix, 0), 0u) << fmt_native_error(r.error());
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(names_in(dir / "occupied.m4a"), std::set<std::string>{"inside"});
    EXPECT_EQ(read_text(dir / "earlier.m4a"), "earlier");
  }
}

// An encoding whose process is killed midway leaves its temporary beside the output, under the name the launch's
// cleaning looks for, and no output.
TEST(FfmpegM4aEncoder, AnEncodingKilledMidwayLeavesATemporaryOfTheKnownName) {
  TempDir dir;
  const auto wav = dir / "t1-microphone.wav";
  const auto m4a = dir / "t1-microphone.m4a";
  {
    // Five minutes of a tone: long enough to be found while it is encoded.
    auto w = create_recording_wav(wav);
    ASSERT_TRUE(w);
    std::vector<std::int16_t> second(48000);
    for (std::size_t i = 0; i < second.size(); ++i)
      second[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48000));
    for (int s = 0; s < 300; ++s) ASSERT_TRUE(w->append(second));
    ASSERT_TRUE(w->finalize());
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FfmpegM4aEncoder encoder;
    (void)encoder.encode_m4a(wav, m4a);
    ::_exit(0);
  }
  // The encoding runs in short spells: stopped, looked at, let go again. A temporary seen while the process is
  // stopped is still there when it is killed, however fast the encoding runs.
  std::optional<std::string> temporary;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ended = false;
  while (!temporary && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::kill(child, SIGSTOP) != 0 || ::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) {
      ended = true;
      break;
    }
    for (const auto& name : names_in(dir.path()))
      if (name.starts_with(".t1-microphone.")) temporary = name;
    if (temporary) break;
    ::kill(child, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_FALSE(ended) << "the encoding ended before it was seen";
  ASSERT_TRUE(temporary) << "no temporary seen while encoding";
  EXPECT_TRUE(is_m4a_temporary(*temporary)) << *temporary;
  EXPECT_TRUE(fs::exists(dir / *temporary));
  EXPECT_FALSE(fs::exists(m4a));
}

TEST(TakeFilesAgainstFfmpeg, AWavFfmpegWroteIsReadButNotRepaired) {
  TempDir dir;
  const auto wav = dir / "ffmpeg.wav";
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -ar 48000 -ac 1 -c:a pcm_s16le " +
                quoted(wav))
                .status,
            0);
  const std::string bytes = read_text(wav);
  ASSERT_EQ(bytes.substr(36, 4), "LIST");

  auto samples = read_recording_samples(wav);
  ASSERT_TRUE(samples) << fmt_native_error(samples.error());
  EXPECT_EQ(samples->size(), 48000u);

  auto d = repair_recording_wav(wav);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), NativeError::audio("recording: not a WAV this app wrote"));
  EXPECT_EQ(read_text(wav), bytes);
}

}  // namespace
}  // namespace brunq::native
