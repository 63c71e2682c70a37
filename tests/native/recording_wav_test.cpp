/*
 * Checks the life of a take file, a 44-byte WAV header followed by 16-bit mono samples at 48 kHz,
 * from creation to reading back. Small helpers build the expected bytes by hand, and most tests
 * compare the whole file with them, so a stray change outside the intended field also fails. The
 * writer leaves both header sizes at zero until it is finalised or dropped; the repair then
 * derives them from the file's length, while the reader believes the data size it finds. Extension
 * adds silence without touching the header, which the repair or the completion must supply
 * afterwards.
 */
#include "native/recording_wav.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace brunq::native {
namespace {

using Bytes = std::vector<std::uint8_t>;
using brunq::test::LogCapture;
using brunq::test::SmallDisk;
using brunq::test::TempDir;

// Least significant byte first, as RIFF stores its sizes: 96036 (0x17724) becomes 24 77 01 00 in
// hex.
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The take header written out field by field, independently of the code under test.
Bytes header(std::uint32_t riff_size, std::uint32_t data_size) {
  Bytes h;
  auto put = [&](const Bytes& b) { h.insert(h.end(), b.begin(), b.end()); };
  auto tag = [&](const char* t) {
    // Copies exactly four characters, so the literal's terminating zero stays out of the header.
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(t[i]));
  };
  tag("RIFF");
  // The RIFF size counts everything after its own first 8 bytes, so a take with an even data
  // length has 36 + data_size here: 36 for an empty one, 96036 for one second.
  put(le32(riff_size));
  tag("WAVE");
  tag("fmt ");
  // The format chunk: 16 bytes long, PCM (1), 1 channel, 48000 samples a second (0xBB80), 96000
  // bytes a second (0x17700), 2 bytes a frame, 16 bits a sample. The 96000 is what turns data
  // sizes into seconds in the repair tests.
  put({16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0x00, 0x77, 0x01, 0x00, 2, 0, 16, 0});
  tag("data");
  put(le32(data_size));
  return h;
}

// A file that cannot be opened reads as an empty vector, the same as an empty file, so tests about
// missing files check for existence instead.
Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is flushed and closed on return, so the code under test opens a complete file.
// Truncation lets the table tests reuse one path without bytes of a longer earlier case showing
// through.
void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Takes the first part by value and appends to that copy, so a header or list kept by the caller
// stays as it was.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes that step by 7 modulo 256, so neighbours differ and a shifted or lost byte shows up. The
// values repeat after 256 bytes.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Counts up from `from` and starts again after 40000 samples. With the default start the values
// run from -20000 to 19999, covering both signs without leaving the 16-bit range.
std::vector<std::int16_t> ramp(std::size_t n, int from = -20000) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(from + static_cast<int>(i % 40000));
  return v;
}

// The expected data chunk for the given samples, low byte first: -2 becomes FE FF. Built by
// shifting, so it does not depend on the byte order of the machine.
Bytes sample_bytes(const std::vector<std::int16_t>& samples) {
  Bytes b;
  for (auto s : samples) {
    b.push_back(static_cast<std::uint8_t>(s));
    b.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
  }
  return b;
}

// ---- the writer

TEST(WavWriter, DroppedAtOnceLeavesACompleteEmptyTake) {
  TempDir dir;
  const auto path = dir / "mic.wav";
  write_bytes(path, pattern(50000));  // an earlier file is truncated
  {
    // The writer lives only in this inner block: its destructor is what writes the final header,
    // so the file may be compared only after the block closes.
    auto w = create_recording_wav(path);
    ASSERT_TRUE(w) << fmt_native_error(w.error());
  }
  EXPECT_EQ(read_bytes(path), header(36, 0));
}

TEST(WavWriter, TheFileStaysEmptyUntilTheFirstFullBufferThenGrowsInWholeBuffers) {
  TempDir dir;
  const auto path = dir / "mic.wav";
  auto w = create_recording_wav(path);
  ASSERT_TRUE(w);
  // Chosen around the 8192-byte buffer: 44 header bytes and 4074 samples fill the first one
  // exactly, 4096 samples fill the second, and the last 10 stay in memory.
  const auto samples = ramp(4074 + 4096 + 10);
  ASSERT_TRUE(w->append(std::span(samples).first(4073)));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);  // header + 4073 samples = 8190 bytes, still buffered

  // The one sample that brings 8190 bytes to 8192 and sends the buffer to the disk.
  ASSERT_TRUE(w->append(samples[4073]));
  const auto first = read_bytes(path);
  ASSERT_EQ(first.size(), 8192u);
  // The header goes out with the first buffer while both sizes are still zero. A take cut off from
  // here on is what the repair has to deal with.
  EXPECT_EQ(first, concat(header(0, 0), sample_bytes(std::vector(samples.begin(), samples.begin() + 4074))));

  ASSERT_TRUE(w->append(std::span(samples).subspan(4074)));
  EXPECT_EQ(std::filesystem::file_size(path), 16384u);
  // The count includes what is still buffered: 8180 samples are 16360 bytes, while the file holds
  // only 16340 bytes of audio so far.
  EXPECT_EQ(w->data_bytes(), samples.size() * 2);
}

TEST(WavWriter, FinalisingWritesBothSizesAndTheSamplesReadBack) {
  TempDir dir;
  const auto path = dir / "mic.wav";
  const auto samples = ramp(50001);
  {
    auto w = create_recording_wav(path);
    ASSERT_TRUE(w);
    // Single samples and a span go through the same stream in turn, so the comparison below also
    // proves that the two forms of append keep their order.
    for (auto s : std::span(samples).first(1000)) ASSERT_TRUE(w->append(s));
    ASSERT_TRUE(w->append(std::span(samples).subspan(1000)));
    ASSERT_TRUE(w->finalize());
    // Finalising works once: a second call is an error, and so is an append after it, since the
    // sizes in the header are already settled.
    auto again = w->finalize();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<NativeError::Audio>());
    EXPECT_FALSE(w->append(1));
  }  // dropping a finalised writer changes nothing
  EXPECT_EQ(read_bytes(path), concat(header(100002 + 36, 100002), sample_bytes(samples)));
  auto back = read_recording_samples(path);
  ASSERT_TRUE(back) << fmt_native_error(back.error());
  EXPECT_EQ(*back, samples);
}

TEST(WavWriter, CreationFailureIsTheSystemsMessage) {
  TempDir dir;
  auto w = create_recording_wav(dir / "missing" / "mic.wav");
  ASSERT_FALSE(w);
  // A failed creation is reported as an audio error with a prefix, not as the I/O error that the
  // repair gives for a missing file.
  EXPECT_EQ(w.error(), NativeError::audio("recording: " + std::make_error_code(std::errc::no_such_file_or_directory)
                                                              .message()));
}

TEST(WavWriter, StopsAppendingBeforeTheSizesWouldWrapAndSaysSoOnce) {
  LogCapture logs{"warn,brunq_native=info"};
  TempDir dir;
  const auto path = dir / "mic.wav";
  {
    auto w = create_recording_wav(path);
    ASSERT_TRUE(w);
    // Pretends that nearly 4 GiB were already written, leaving room for 4 bytes, which is two
    // samples. Of the five appended next, 1 and 2 are kept and the other three dropped, yet the
    // append still succeeds so that a recording can go on.
    w->set_data_bytes_for_tests(kTakeMaxDataBytes - 4);
    ASSERT_TRUE(w->append(std::vector<std::int16_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(w->data_bytes(), kTakeMaxDataBytes);
    // A hundred more dropped samples must not add a hundred warnings; the log check at the end
    // expects a single line.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->append(static_cast<std::int16_t>(i)));
    EXPECT_EQ(w->data_bytes(), kTakeMaxDataBytes);
  }
  // The header holds the largest sizes 32 bits can say, not a wrapped, tiny take.
  EXPECT_EQ(kTakeMaxDataBytes, 0xFFFFFFDAu);
  // The limit plus 36 is 0xFFFFFFFE, which still fits in 32 bits. One more sample would make the
  // RIFF size 0x100000000 and wrap it to zero.
  EXPECT_EQ(read_bytes(path), concat(header(0xFFFFFFFEu, 0xFFFFFFDAu), Bytes{1, 0, 2, 0}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"warn brunq_native::recording recording: the take file is full "
                                                   "(4294967258 bytes of audio); further audio is dropped"});
}

// ---- the repair

TEST(RepairRecordingWav, RewritesTheSizesFromTheLength) {
  struct Case {
    std::size_t payload;
    std::uint32_t riff, data;
    double seconds;
  };
  // The RIFF size is the file length less 8, and the data size is the payload rounded down to
  // whole samples. For 96001 bytes that gives 96037 and 96000, and the duration counts only the
  // whole samples.
  const Case cases[] = {
      {0, 36, 0, 0.0},
      {96000, 96036, 96000, 1.0},
      {96001, 96037, 96000, 1.0},  // the stray byte stays, outside the data chunk
      {8192 * 3 - 44, 8192 * 3 - 8, 8192 * 3 - 44, (8192 * 3 - 44) / 96000.0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto path = dir / "take.wav";
    const Bytes payload = pattern(c.payload);
    write_bytes(path, concat(header(0, 0), payload));
    auto d = repair_recording_wav(path);
    ASSERT_TRUE(d) << fmt_native_error(d.error());
    EXPECT_EQ(*d, c.seconds);
    EXPECT_EQ(read_bytes(path), concat(header(c.riff, c.data), payload));
  }
}

TEST(RepairRecordingWav, RefusesWhatItCannotRepairAndChangesNothing) {
  struct Case {
    const char* name;
    Bytes bytes;
    NativeError error;
    std::string text;
  };
  // Each damaged header has one tag replaced in an otherwise valid one, so a refusal can come only
  // from the check of that tag.
  Bytes list_at_36 = header(0, 0);
  std::memcpy(&list_at_36[36], "LIST", 4);
  Bytes rifx = header(0, 0);
  std::memcpy(&rifx[0], "RIFX", 4);
  Bytes avi = header(0, 0);
  std::memcpy(&avi[8], "AVI ", 4);
  const Bytes empty_take = header(0, 0);
  const NativeError short_file = NativeError::io(std::string("failed to fill whole buffer"));
  const NativeError foreign = NativeError::audio("recording: not a WAV this app wrote");
  const Case cases[] = {
      {"empty", {}, short_file, "io: failed to fill whole buffer"},
      {"40 bytes", Bytes(empty_take.begin(), empty_take.begin() + 40), short_file,
       "io: failed to fill whole buffer"},
      {"another chunk at 36", concat(list_at_36, pattern(100)), foreign, "audio: recording: not a WAV this app wrote"},
      {"not RIFF", concat(rifx, pattern(100)), foreign, "audio: recording: not a WAV this app wrote"},
      {"not WAVE", concat(avi, pattern(100)), foreign, "audio: recording: not a WAV this app wrote"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "take.wav";
    write_bytes(path, c.bytes);
    auto d = repair_recording_wav(path);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), c.error);
    EXPECT_EQ(fmt_native_error(d.error()), c.text);
    // A refusal must come before any write, since the file may belong to something else.
    EXPECT_EQ(read_bytes(path), c.bytes);
  }
}

// An operation on a take file that is not there: an I/O error naming the missing file, and no file made.
template <typename Result>
void expect_missing_file(const Result& result, const std::filesystem::path& path) {
  // A failed ASSERT leaves only this helper, not the calling test. The operation has already run
  // by now, as it is evaluated for the argument, so the existence check at the end sees its
  // effect.
  ASSERT_FALSE(result);
  const auto* io = result.error().template get_if<NativeError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RepairRecordingWav, AMissingFileIsAnIoErrorAndIsNotCreated) {
  TempDir dir;
  expect_missing_file(repair_recording_wav(dir / "gone.wav"), dir / "gone.wav");
}

TEST(RepairRecordingWav, IsIdempotentOnACompleteTake) {
  TempDir dir;
  const auto path = dir / "take.wav";
  {
    // Dropping the writer leaves correct sizes, so the repair has nothing to alter: 72000 samples
    // are 144000 bytes, or 1.5 seconds, on both passes.
    auto w = create_recording_wav(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(ramp(72000)));
  }
  const Bytes written = read_bytes(path);
  for (int i = 0; i < 2; ++i) {
    auto d = repair_recording_wav(path);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, 1.5);
    EXPECT_EQ(read_bytes(path), written);
  }
}

TEST(RepairRecordingWav, ATakeKilledMidWriteRepairsToTheAudioThatReachedTheDisk) {
  TempDir dir;
  const auto path = dir / "take.wav";
  const auto samples = ramp(20000);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto w = create_recording_wav(path);
    // `_exit` ends the child without unwinding, so neither the writer's destructor nor the test
    // framework's exit code runs in the forked copy.
    if (!w || !w->append(samples)) _exit(1);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();  // killed here, the writer never finalised
  }
  // The parent must give up its own write end: if the child fails and exits, the read below then
  // returns 0 instead of waiting forever.
  close(ready[1]);
  char c = 0;
  // The byte arrives only after the append has returned, so the kill cannot come before the full
  // buffers were written.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Confirms that the signal ended the child. A normal exit could have finalised the file and left
  // nothing to repair.
  ASSERT_TRUE(WIFSIGNALED(status));

  // 44 + 40000 bytes went in; the disk holds the four full buffers of them.
  ASSERT_EQ(std::filesystem::file_size(path), 4u * 8192u);
  auto before = read_recording_samples(path);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());  // unfinished: the header says no data yet

  auto d = repair_recording_wav(path);
  ASSERT_TRUE(d) << fmt_native_error(d.error());
  // 32768 bytes less the 44 of the header leave 16362 of the 20000 samples, about 0.34 seconds.
  // The remaining 7276 bytes were in the child's buffer and died with it.
  const std::size_t on_disk = (4 * 8192 - 44) / 2;
  EXPECT_EQ(*d, static_cast<double>(on_disk) / 48000.0);
  auto after = read_recording_samples(path);
  ASSERT_TRUE(after) << fmt_native_error(after.error());
  EXPECT_EQ(*after, std::vector(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(on_disk)));
}

TEST(RepairRecordingWav, ClampsTheSizesOfATakePastFourGiB) {
  TempDir dir;
  const auto path = dir / "long.wav";
  write_bytes(path, header(0, 0));
  const std::uint64_t length = (std::uint64_t{1} << 32) + 12345;
  std::filesystem::resize_file(path, length);  // sparse: nothing of it is written

  auto d = repair_recording_wav(path);
  ASSERT_TRUE(d) << fmt_native_error(d.error());
  // The duration follows the clamped data size, not the real length: 2147483629 samples, roughly
  // 12.4 hours.
  EXPECT_EQ(*d, 0xFFFFFFDAu / 2 / 48000.0);
  std::ifstream in(path, std::ios::binary);
  // Only the header is read back; reading the whole file would pull more than 4 GiB of zeros into
  // memory.
  Bytes head(44);
  in.read(reinterpret_cast<char*>(head.data()), 44);
  // Here the RIFF size is clamped to the largest 32-bit value, since the length less 8 no longer
  // fits. The writer's own full take ends at 0xFFFFFFFE instead.
  EXPECT_EQ(head, header(0xFFFFFFFFu, 0xFFFFFFDAu));
}

// ---- a track kept as silence

// A track whose audio never reached a full disk: its file is lengthened to the take's length without a byte
// written (it then reads as silence), and its header, written by the repair once there is room, makes it a
// whole take of silence; the completion does the same and leaves any file with a header of its own alone.
TEST(ExtendRecordingWav, KeepsSilenceOnAFullDiskAndTheRepairWritesItsHeaderOnceThereIsRoom) {
  SmallDisk disk(1 << 20);
  BRUNQ_REQUIRE_SMALL_DISK(disk);
  // Both ways of supplying the header go through the same steps and must leave the same bytes.
  for (const bool repair : {true, false}) {
    SCOPED_TRACE(repair ? "repair" : "completion");
    const auto path = disk / "system.wav";
    // The empty file is made before the disk is filled, so that only the lengthening happens
    // without free space.
    write_bytes(path, {});
    ASSERT_TRUE(disk.fill());
    auto extended = extend_recording_wav(path, 48000);
    ASSERT_TRUE(extended) << fmt_native_error(extended.error());
    // 48000 samples give 44 + 96000 bytes, all zero: even the place of the header is still a hole,
    // and writing it needs a block the disk does not have.
    EXPECT_EQ(read_bytes(path), Bytes(44 + 96000, 0));
    // No room for the header yet: the file stays as it is.
    std::optional<NativeError> refused;
    // Only the error is kept, so the checks below serve both operations.
    if (repair) {
      if (auto d = repair_recording_wav(path); !d) refused = d.error();
    } else {
      if (auto done = complete_recording_header(path); !done) refused = done.error();
    }
    ASSERT_TRUE(refused);
    const auto* io = refused->get_if<NativeError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->code, std::errc::no_space_on_device);
    EXPECT_EQ(read_bytes(path), Bytes(44 + 96000, 0));

    disk.make_room();
    if (repair) {
      auto d = repair_recording_wav(path);
      ASSERT_TRUE(d) << fmt_native_error(d.error());
      EXPECT_EQ(*d, 1.0);
    } else {
      ASSERT_TRUE(complete_recording_header(path));
    }
    EXPECT_EQ(read_bytes(path), concat(header(96036, 96000), Bytes(96000, 0)));
    auto samples = read_recording_samples(path);
    ASSERT_TRUE(samples) << fmt_native_error(samples.error());
    EXPECT_EQ(*samples, std::vector<std::int16_t>(48000, 0));
    std::filesystem::remove(path);
  }
}

TEST(ExtendRecordingWav, LengthensWithSilenceAfterTheAudioAndNeverShortens) {
  TempDir dir;
  const auto path = dir / "take.wav";
  const Bytes audio = sample_bytes(ramp(1000));
  write_bytes(path, concat(header(0, 0), audio));
  // The argument is the total length wanted in samples, not an amount to add: 1000 are there, so
  // 2000 samples or 4000 bytes of silence follow.
  ASSERT_TRUE(extend_recording_wav(path, 3000));
  ASSERT_TRUE(repair_recording_wav(path));
  EXPECT_EQ(read_bytes(path), concat(concat(header(6036, 6000), audio), Bytes(4000, 0)));
  // A target below the present length succeeds and changes nothing, so audio on the disk cannot be
  // cut off by a short estimate.
  ASSERT_TRUE(extend_recording_wav(path, 10));
  EXPECT_EQ(std::filesystem::file_size(path), 44u + 6000u);

  expect_missing_file(extend_recording_wav(dir / "gone.wav", 10), dir / "gone.wav");
}

// The completion writes only a header that never reached the disk; whatever else it finds stays byte for byte.
TEST(CompleteRecordingHeader, LeavesEveryFileWithAHeaderOfItsOwnAsItIs) {
  Bytes rifx = header(0, 0);
  std::memcpy(&rifx[0], "RIFX", 4);
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"an unfinished take", concat(header(0, 0), pattern(100))},
      {"a finished take", concat(header(136, 100), pattern(100))},
      {"a foreign header", concat(rifx, pattern(100))},
      {"shorter than a header", Bytes(40, 0)},
      {"empty", {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "take.wav";
    write_bytes(path, c.bytes);
    auto done = complete_recording_header(path);
    ASSERT_TRUE(done) << fmt_native_error(done.error());
    EXPECT_EQ(read_bytes(path), c.bytes);
  }
  // A missing file counts as success here, unlike in the repair and the extension, but is still
  // not created.
  EXPECT_TRUE(complete_recording_header(dir / "gone.wav"));
  EXPECT_FALSE(std::filesystem::exists(dir / "gone.wav"));
}

// ---- the reader

TEST(ReadRecordingSamples, ReadsTheDataChunkAndRefusesBrokenOnesWhole) {
  Bytes list_then_data = header(0, 0);
  // Keeps the RIFF, WAVE and format parts and cuts off the data tag and size, so that another
  // chunk can come first.
  list_then_data.resize(36);
  // The extra chunk declares 3 bytes but takes 4, since RIFF pads odd chunks to an even length. A
  // reader that skipped only 3 would look for the data tag one byte early.
  for (auto b : {Bytes{'L', 'I', 'S', 'T'}, le32(3), Bytes{'a', 'b', 'c', 0}, Bytes{'d', 'a', 't', 'a'}, le32(4),
                 Bytes{1, 0, 0xFF, 0xFF}}) {
    list_then_data = concat(list_then_data, b);
  }
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::vector<std::int16_t>> samples;
    std::string error;
  };
  const Case cases[] = {
      {"unfinished", concat(header(0, 0), pattern(8148)), std::vector<std::int16_t>{}, ""},
      {"RIFF size ignored", concat(header(0, 4), Bytes{1, 0, 0xFE, 0xFF}), std::vector<std::int16_t>{1, -2}, ""},
      {"a chunk before the data", list_then_data, std::vector<std::int16_t>{1, -1}, ""},
      {"odd data chunk", concat(header(41, 5), pattern(5)), std::nullopt,
       "audio: recording: data chunk length is not a multiple of the sample size"},
      {"truncated data chunk", concat(header(136, 100), pattern(60)), std::nullopt,
       "audio: recording: unexpected end of file in the data chunk"},
      {"not a WAV", pattern(200), std::nullopt, "audio: recording: no RIFF tag found"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / "take.wav", c.bytes);
    auto got = read_recording_samples(dir / "take.wav");
    if (c.samples) {
      ASSERT_TRUE(got) << fmt_native_error(got.error());
      EXPECT_EQ(*got, *c.samples);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(fmt_native_error(got.error()), c.error);
    }
  }
}

// Block by block, the reader gives the samples the whole read gives, in order, and then nothing more; a file cut
// short after it was opened fails the read that reaches the missing part.
TEST(WavReader, ReadsInBlocksWhatTheWholeReadGives) {
  TempDir dir;
  std::vector<std::int16_t> samples(10007);
  // The step of 7919 wraps around the 16-bit range; being odd, it repeats no value within these
  // 10007 samples, so blocks swapped or read twice would show.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7919 - 30000);
  {
    auto writer = create_recording_wav(dir / "take.wav");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append(samples));
  }
  auto reader = open_recording_wav(dir / "take.wav");
  ASSERT_TRUE(reader) << fmt_native_error(reader.error());
  EXPECT_EQ(reader->sample_count(), samples.size());
  std::vector<std::int16_t> back;
  std::vector<std::int16_t> block(1000);
  for (;;) {
    // Each call fills at most the span and returns how many samples it gave. The tenth block is
    // the last full one, the next brings 7, and then 0 marks the end.
    auto got = reader->read(block);
    ASSERT_TRUE(got) << fmt_native_error(got.error());
    if (*got == 0) break;
    back.insert(back.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  EXPECT_EQ(back, samples);
  EXPECT_EQ(read_recording_samples(dir / "take.wav"), samples);

  // Opened while the file is whole, so the reader expects all 10007 samples when the file shrinks
  // under it.
  auto cut = open_recording_wav(dir / "take.wav");
  ASSERT_TRUE(cut);
  std::filesystem::resize_file(dir / "take.wav", 44 + 2 * 5000);
  ASSERT_TRUE(cut->read(std::span(block).first(1000)));
  std::vector<std::int16_t> rest(8000);
  // After the first 1000 samples the file has 4000 left, fewer than the 8000 asked for and the
  // 9007 the header promised, so this is an error and not a short read.
  auto failed = cut->read(rest);
  ASSERT_FALSE(failed);
  EXPECT_EQ(fmt_native_error(failed.error()), "audio: recording: unexpected end of file in the data chunk");
}

TEST(ReadRecordingSamples, AMissingFileIsTheSystemsMessage) {
  TempDir dir;
  auto got = read_recording_samples(dir / "gone.wav");
  ASSERT_FALSE(got);
  // The reader wraps the system's message in an audio error, as the writer's creation does.
  EXPECT_EQ(got.error(),
            NativeError::audio("recording: " + std::make_error_code(std::errc::no_such_file_or_directory).message()));
}

}  // namespace
}  // namespace brunq::native
