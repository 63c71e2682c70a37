// Take files: one WAV layout (44-byte header, integer PCM, mono, 48000 Hz, 16-bit, nothing but "fmt " and
// "data"), written by `WavWriter`, made readable again after a crash by `repair_recording_wav`, and read block by
// block by `WavReader` (or loaded whole by `read_recording_samples`). The repair rewrites header fields by
// offset, so the layout is ours byte for byte.
//
// All of them are blocking. Errors: Audio "recording: {}" for the writer and the reader; the repair reports
// Io for the file system and Audio "recording: not a WAV this app wrote" for a foreign header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "native/native_error.h"

namespace brunq::native {

inline constexpr std::uint32_t kTakeSampleRate = 48000;
inline constexpr std::size_t kTakeHeaderBytes = 44;
// The writer's buffer: the header shares it, so a new file stays empty until 8192 bytes are ready.
inline constexpr std::size_t kTakeWriteBufferBytes = 8192;
// Both size fields are 32-bit and the RIFF size is data + 36: the most whole samples a header can describe.
inline constexpr std::uint32_t kTakeMaxDataBytes = (0xFFFFFFFFu - 36u) & ~1u;

// Appends samples to a take file through an 8192-byte buffer. Dropping it finalises it, ignoring errors.
// Used by one thread at a time.
class WavWriter {
 public:
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  ~WavWriter();

  // Appends signed 16-bit samples. Once the data reaches kTakeMaxDataBytes further samples are dropped (the
  // header could not describe them), with one warning. A failed write of the buffer is Audio "recording: {}":
  // the samples taken before it stay queued in order and go out with the next write, the rest are not taken.
  std::expected<void, NativeError> append(std::int16_t sample);
  std::expected<void, NativeError> append(std::span<const std::int16_t> samples);

  // Flushes the buffer and writes the sizes (data + 36 at offset 4, data at 40); the file is then complete and
  // closed. Afterwards appends and further finalising fail.
  std::expected<void, NativeError> finalize();

  // Sample bytes accepted so far.
  std::uint32_t data_bytes() const;

#ifdef BRUNQ_TEST_BUILD
  // Pretends that `bytes` (even) of samples were already written, so the size limit can be reached quickly.
  void set_data_bytes_for_tests(std::uint32_t bytes);
#endif

  struct State;

 private:
  friend std::expected<WavWriter, NativeError> create_recording_wav(const std::filesystem::path& path);
  explicit WavWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Creates the file, or truncates it when it exists, and returns its writer with the header in the buffer.
std::expected<WavWriter, NativeError> create_recording_wav(const std::filesystem::path& path);

// Rewrites the two size fields from the file's length (RIFF: length - 8, data: length - 44 rounded down to
// even, both clamped to what 32 bits can say) and returns the duration of the audio in seconds. A header that
// never reached the disk (zero bytes where it belongs: the file was lengthened before there was room for it,
// see extend_recording_wav) is written whole. Never creates the file; a file shorter than the header is Io
// "failed to fill whole buffer". Idempotent.
std::expected<double, NativeError> repair_recording_wav(const std::filesystem::path& path);

// Lengthens the file to hold `samples` samples after its header, the part added reading as zeros, that is
// silence, without being written: on file systems that keep holes in files this needs no room, so a full disk
// allows it. A longer file is left as it is. Neither the sizes nor a missing header are written here (the
// repair does that). Never creates the file; failures are Io.
std::expected<void, NativeError> extend_recording_wav(const std::filesystem::path& path, std::uint64_t samples);

// Writes the header of a take file whose header never reached the disk (see repair_recording_wav), with the
// sizes from its length; any other file, a missing one included, is left as it is. Failures are Io.
std::expected<void, NativeError> complete_recording_header(const std::filesystem::path& path);

// Reads the samples of a take file's data chunk in file order, a block at a time, so that a track of any length
// is read in bounded memory. Used by one thread at a time.
class WavReader {
 public:
  WavReader(WavReader&& other) noexcept;
  WavReader& operator=(WavReader&& other) noexcept;
  ~WavReader();

  // Samples in the data chunk, as its header says.
  std::uint64_t sample_count() const;
  // Fills `into` with the next samples and answers how many it took: fewer than asked only at the end of the
  // data chunk, 0 once everything was read.
  std::expected<std::size_t, NativeError> read(std::span<std::int16_t> into);

  struct State;

 private:
  friend std::expected<WavReader, NativeError> open_recording_wav(const std::filesystem::path& path);
  explicit WavReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens the file and reads its header up to the data chunk, which must lie whole within the file.
std::expected<WavReader, NativeError> open_recording_wav(const std::filesystem::path& path);

// Every sample of the data chunk, in file order; all or nothing.
std::expected<std::vector<std::int16_t>, NativeError> read_recording_samples(const std::filesystem::path& path);

}  // namespace brunq::native
