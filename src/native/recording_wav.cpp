/*
 * Writes, repairs and reads take files through raw descriptors. A new file starts with zero sizes
 * in its header; WavWriter sends header and samples through one buffer and fills in the sizes only
 * when finalised. A take that never got that far is mended from its length by write_sizes, which
 * serves both the full repair and the completion of an absent header. Reading walks the chunks
 * once to find the samples, then takes them by offset. Writer and reader each own their descriptor
 * through their State.
 */
#include "native/recording_wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/variant_move_warning.h"
#include "native/log_targets.h"

BRUNQ_SILENCE_VARIANT_MOVE_BEGIN

namespace brunq::native {

namespace {

// Call it straight after the failing call, before anything else can change errno.
std::error_code last_os_error() { return {errno, std::system_category()}; }

NativeError recording_error(std::string_view text) { return NativeError::audio(fmt::format("recording: {}", text)); }
NativeError recording_os_error(std::error_code code) { return recording_error(code.message()); }

// WAV fields are little-endian whatever the machine: 0x1234 is stored as 34 12.
void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
std::uint32_t get_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// The header of a take file, with both sizes as given.
std::array<std::uint8_t, kTakeHeaderBytes> take_header(std::uint32_t riff_size, std::uint32_t data_size) {
  std::array<std::uint8_t, kTakeHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], riff_size);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  // Size of the format fields that follow, offsets 20 to 35.
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);  // integer PCM
  put_u16(&h[22], 1);  // mono
  put_u32(&h[24], kTakeSampleRate);
  // Bytes per second: 48000 samples of 2 bytes make 96000. The next two fields are the bytes per
  // sample frame and the bits per sample.
  put_u32(&h[28], kTakeSampleRate * 2);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data_size);
  return h;
}

// Writes all of `bytes` at `offset`, unbuffered, retrying short writes.
std::expected<void, std::error_code> write_at(int fd, const std::uint8_t* bytes, std::size_t n, off_t offset) {
  while (n > 0) {
    // pwrite leaves the file position alone and may write less than asked, so the loop moves on by
    // what was written.
    const ssize_t w = ::pwrite(fd, bytes, n, offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    bytes += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return {};
}

// Reads up to `n` bytes at `offset`; returns how many there were before the end of the file.
std::expected<std::size_t, std::error_code> read_at(int fd, void* into, std::size_t n, off_t offset) {
  auto* p = static_cast<std::uint8_t*>(into);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    // The end of the file is not an error here: the caller compares the count with what it asked
    // for.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Owns a descriptor, so that each early return closes it; release hands it over and leaves -1,
// which the destructor skips.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// ---- the writer

struct WavWriter::State {
  // The counters differ: `used` is what waits in the buffer, header included, while `data_bytes`
  // counts the sample bytes accepted, whether written yet or not, and never the header.
  int fd = -1;
  std::array<std::uint8_t, kTakeWriteBufferBytes> buffer{};
  std::size_t used = 0;
  std::uint32_t data_bytes = 0;
  bool warned_full = false;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Writes out the buffer. On a failure the bytes not yet written stay in it, so a later flush carries on
  // where this one stopped and the file keeps every accepted sample in order.
  std::expected<void, NativeError> flush() {
    std::size_t done = 0;
    std::expected<void, NativeError> result;
    while (done < used) {
      const ssize_t w = ::write(fd, buffer.data() + done, used - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = std::unexpected(recording_os_error(last_os_error()));
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    // Moves the unwritten tail to the front; source and target may overlap, hence memmove. After a
    // full success the tail is empty and `used` becomes 0.
    std::memmove(buffer.data(), buffer.data() + done, used - done);
    used -= done;
    return result;
  }
};

WavWriter::WavWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The source is left without a state, so its destructor writes nothing and its appends fail as
// closed.
WavWriter::WavWriter(WavWriter&& other) noexcept = default;
// The take held so far is finalised before it is replaced; otherwise its buffered samples would be
// lost and its sizes would stay zero. Errors of that step are dropped, as in the destructor.
WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    if (state_) (void)finalize();
    state_ = std::move(other.state_);
  }
  return *this;
}
WavWriter::~WavWriter() {
  if (state_) (void)finalize();
}

std::expected<void, NativeError> WavWriter::append(std::int16_t sample) {
  return append(std::span<const std::int16_t>(&sample, 1));
}

std::expected<void, NativeError> WavWriter::append(std::span<const std::int16_t> samples) {
  State* s = state_.get();
  if (!s) return std::unexpected(recording_error("the writer is closed"));
  // Whole samples that still fit. Appending never takes data_bytes past the limit, so the
  // subtraction can't wrap: at 4294967256 bytes, 2 below the limit, one sample is left.
  const std::size_t room = (kTakeMaxDataBytes - s->data_bytes) / 2;
  if (samples.size() > room) {
    if (!s->warned_full) {
      s->warned_full = true;
      base::log::warn(log_targets::recording,
                      "recording: the take file is full ({} bytes of audio); further audio is dropped",
                      kTakeMaxDataBytes);
    }
    // The surplus is cut off without an error: the call still succeeds if the writes do, and the
    // warning is given once per writer.
    samples = samples.first(room);
  }
  while (!samples.empty()) {
    // Still full only when an earlier flush failed; it must go out before more samples can be
    // taken.
    if (s->used == kTakeWriteBufferBytes) {
      if (auto r = s->flush(); !r) return r;
    }
    const std::size_t n = std::min(samples.size(), (kTakeWriteBufferBytes - s->used) / 2);
    std::uint8_t* out = s->buffer.data() + s->used;
    // The file's byte order matches memory here, so the samples are copied in bulk; other machines
    // convert one by one.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, samples.data(), n * 2);
    } else {
      for (std::size_t i = 0; i < n; ++i) put_u16(out + 2 * i, static_cast<std::uint16_t>(samples[i]));
    }
    s->used += n * 2;
    s->data_bytes += static_cast<std::uint32_t>(n * 2);
    samples = samples.subspan(n);
    // Written as soon as it is full. The 44 header bytes share the first buffer, so that one goes
    // out after (8192 - 44) / 2 = 4074 samples, later ones after 4096.
    if (s->used == kTakeWriteBufferBytes) {
      if (auto r = s->flush(); !r) return r;
    }
  }
  return {};
}

// The state is taken out first, so the writer is closed whatever happens next: after a failure
// there is no second try, and the local `s` closes the descriptor.
std::expected<void, NativeError> WavWriter::finalize() {
  std::unique_ptr<State> s = std::move(state_);
  if (!s) return std::unexpected(recording_error("the writer is closed"));
  // The flush must precede the sizes: in a short take the header is still in the buffer, and
  // writing it later would put zeros over them.
  if (auto r = s->flush(); !r) return r;
  std::array<std::uint8_t, 4> field{};
  // One second of audio gives 96000 for data and 96036 here. The limit on data_bytes keeps the sum
  // within 32 bits.
  put_u32(field.data(), s->data_bytes + 36);
  if (auto r = write_at(s->fd, field.data(), 4, 4); !r) return std::unexpected(recording_os_error(r.error()));
  put_u32(field.data(), s->data_bytes);
  if (auto r = write_at(s->fd, field.data(), 4, 40); !r) return std::unexpected(recording_os_error(r.error()));
  // Taken out of the state so that its destructor doesn't close the same number again. On Linux an
  // interrupted close has already released the descriptor, so EINTR is neither retried nor
  // reported.
  const int fd = std::exchange(s->fd, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(recording_os_error(last_os_error()));
  return {};
}

std::uint32_t WavWriter::data_bytes() const { return state_ ? state_->data_bytes : 0; }

#ifdef BRUNQ_TEST_BUILD
void WavWriter::set_data_bytes_for_tests(std::uint32_t bytes) {
  if (state_) state_->data_bytes = bytes & ~1u;
}
#endif

std::expected<WavWriter, NativeError> create_recording_wav(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));  // the user's voice: theirs alone
  if (fd.get() < 0) return std::unexpected(recording_os_error(last_os_error()));
  auto state = std::make_unique<WavWriter::State>();
  // Until here `fd` closes the file if the allocation throws; from here the state owns it.
  state->fd = fd.release();
  // Zero sizes stand until finalize; a take cut short keeps them, and the repair replaces them.
  const auto header = take_header(0, 0);
  std::memcpy(state->buffer.data(), header.data(), header.size());
  state->used = header.size();
  return WavWriter(std::move(state));
}

// ---- the repair

namespace {

// A header of zero bytes alone: the file was lengthened before its header could reach the disk.
bool header_absent(const std::array<std::uint8_t, kTakeHeaderBytes>& header) {
  return std::all_of(header.begin(), header.end(), [](std::uint8_t b) { return b == 0; });
}

// Rewrites the sizes of the open take file (the whole header when it is absent) from its length; the duration of
// its audio in seconds. `absent_only`: a file with a header of its own (foreign or not), or one too short for
// one, is left as it is (answered as 0).
std::expected<double, NativeError> write_sizes(int fd, bool absent_only) {
  // The length is the only source for the sizes, never the old fields, so running this again on an
  // unchanged file gives the same result.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(NativeError::io(last_os_error()));
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);

  std::array<std::uint8_t, kTakeHeaderBytes> header{};
  auto got = read_at(fd, header.data(), header.size(), 0);
  if (!got) return std::unexpected(NativeError::io(got.error()));
  // With `absent_only` a short file is not a failure: it has no room for a header yet.
  if (*got < header.size()) {
    if (absent_only) return 0.0;
    return std::unexpected(NativeError::io(std::string("failed to fill whole buffer")));
  }
  const bool absent = header_absent(header);
  if (absent_only && !absent) return 0.0;
  if (!absent && (std::memcmp(&header[0], "RIFF", 4) != 0 || std::memcmp(&header[8], "WAVE", 4) != 0 ||
                  std::memcmp(&header[36], "data", 4) != 0)) {
    return std::unexpected(recording_error("not a WAV this app wrote"));
  }

  // Past 4 GiB the fields can't hold the true sizes; the largest they can say beats a wrapped, tiny one.
  const std::uint64_t data = std::min<std::uint64_t>((length - kTakeHeaderBytes) & ~std::uint64_t{1},
                                                     kTakeMaxDataBytes);
  // A file of 1045 bytes has 1001 after the header, rounded down to 1000 for data, and 1037 here,
  // which still counts the odd byte.
  const std::uint64_t riff = std::min<std::uint64_t>(length - 8, 0xFFFFFFFFu);
  if (absent) {
    const auto whole = take_header(static_cast<std::uint32_t>(riff), static_cast<std::uint32_t>(data));
    if (auto r = write_at(fd, whole.data(), whole.size(), 0); !r) return std::unexpected(NativeError::io(r.error()));
  } else {
    // Only the two size fields change; the rest of the header stays as found.
    std::array<std::uint8_t, 4> field{};
    put_u32(field.data(), static_cast<std::uint32_t>(riff));
    if (auto r = write_at(fd, field.data(), 4, 4); !r) return std::unexpected(NativeError::io(r.error()));
    put_u32(field.data(), static_cast<std::uint32_t>(data));
    if (auto r = write_at(fd, field.data(), 4, 40); !r) return std::unexpected(NativeError::io(r.error()));
  }
  // Half a sample per byte: 96000 bytes are 48000 samples, or 1.0 second. For a file past the
  // limit this is the duration of the clamped size.
  return static_cast<double>(data) * 0.5 / static_cast<double>(kTakeSampleRate);
}

}  // namespace

std::expected<double, NativeError> repair_recording_wav(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(NativeError::io(last_os_error()));
  return write_sizes(fd.get(), false);
}

std::expected<void, NativeError> extend_recording_wav(const std::filesystem::path& path, std::uint64_t samples) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(NativeError::io(last_os_error()));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(NativeError::io(last_os_error()));
  // One second is 44 + 2 × 48000 = 96044 bytes. If the header never reached the disk, its place
  // now reads as zeros, which is how write_sizes recognises it.
  const std::uint64_t length = kTakeHeaderBytes + 2 * samples;
  // ftruncate would also shorten, cutting off audio, so a file that is long enough must not reach
  // it.
  if (static_cast<std::uint64_t>(st.st_size) >= length) return {};
  while (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0)
    if (errno != EINTR) return std::unexpected(NativeError::io(last_os_error()));
  return {};
}

std::expected<void, NativeError> complete_recording_header(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file has no header to complete, which counts as success.
    if (errno == ENOENT) return {};
    return std::unexpected(NativeError::io(last_os_error()));
  }
  if (auto written = write_sizes(fd.get(), true); !written) return std::unexpected(written.error());
  return {};
}

// ---- the reader

struct WavReader::State {
  // `taken` never passes `samples`, and at opening the whole range from `data_at` lay within the
  // file.
  int fd = -1;
  std::uint64_t data_at = 0;  // file offset of the first sample
  std::uint64_t samples = 0;  // in the data chunk
  std::uint64_t taken = 0;    // read so far

  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

WavReader::WavReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
WavReader::WavReader(WavReader&& other) noexcept = default;
WavReader& WavReader::operator=(WavReader&& other) noexcept = default;
WavReader::~WavReader() = default;

std::uint64_t WavReader::sample_count() const { return state_ ? state_->samples : 0; }

std::expected<std::size_t, NativeError> WavReader::read(std::span<std::int16_t> into) {
  State* s = state_.get();
  if (!s) return std::unexpected(recording_error("the reader is closed"));
  // Never asks beyond the data chunk, so chunks that follow it are not read as audio. An empty
  // `into` also gives 0, so 0 means the end only when there was room.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), s->samples - s->taken));
  if (n == 0) return 0;
  // The offset comes from `taken`, which moves only after a complete read: a failed call leaves
  // the position where it was, though `into` may be partly overwritten.
  auto got = read_at(s->fd, into.data(), n * 2, static_cast<off_t>(s->data_at + s->taken * 2));
  if (!got) return std::unexpected(recording_os_error(got.error()));
  if (*got != n * 2) return std::unexpected(recording_error("unexpected end of file in the data chunk"));
  // The raw little-endian bytes were read straight into the samples; here each is rebuilt in
  // place.
  if constexpr (std::endian::native != std::endian::little) {
    for (auto& v : into.first(n)) {
      auto* b = reinterpret_cast<const std::uint8_t*>(&v);
      v = static_cast<std::int16_t>(get_u16(b));
    }
  }
  s->taken += n;
  return n;
}

std::expected<WavReader, NativeError> open_recording_wav(const std::filesystem::path& path) {
  auto state = std::make_unique<WavReader::State>();
  // The state owns the descriptor at once, so each failure below closes it.
  state->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int fd = state->fd;
  if (fd < 0) return std::unexpected(recording_os_error(last_os_error()));
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(recording_os_error(last_os_error()));
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);

  // Three outcomes: an error when the system fails, false when the file ends too early, true when
  // all `n` bytes are there. The callers word the second case themselves.
  auto read_exact = [&](void* into, std::size_t n, std::uint64_t offset) -> std::expected<bool, NativeError> {
    auto got = read_at(fd, into, n, static_cast<off_t>(offset));
    if (!got) return std::unexpected(recording_os_error(got.error()));
    return *got == n;
  };

  std::array<std::uint8_t, 12> riff{};
  auto ok = read_exact(riff.data(), riff.size(), 0);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok || std::memcmp(&riff[0], "RIFF", 4) != 0) return std::unexpected(recording_error("no RIFF tag found"));
  if (std::memcmp(&riff[8], "WAVE", 4) != 0) return std::unexpected(recording_error("not a WAVE file"));

  // The chunks in turn; the RIFF size is not trusted (an unfinished take has 0 there).
  bool have_format = false;
  // In a take file the format chunk is at 12, its fields at 20, the data chunk at 36 and the
  // samples at 44. Each turn advances by at least the 8-byte chunk header, so without a data chunk
  // the walk ends at the end of the file.
  std::uint64_t at = riff.size();
  for (;;) {
    std::array<std::uint8_t, 8> chunk{};
    ok = read_exact(chunk.data(), chunk.size(), at);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected(recording_error("no data chunk"));
    const std::uint32_t size = get_u32(&chunk[4]);
    at += chunk.size();

    if (std::memcmp(&chunk[0], "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected(recording_error("format chunk too short"));
      // Only the first 16 bytes matter; a longer format chunk is passed over by its size below.
      std::array<std::uint8_t, 16> fmt{};
      ok = read_exact(fmt.data(), fmt.size(), at);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return std::unexpected(recording_error("unexpected end of file in the format chunk"));
      const std::uint16_t tag = get_u16(&fmt[0]);
      const std::uint16_t channels = get_u16(&fmt[2]);
      const std::uint16_t block_align = get_u16(&fmt[12]);
      const std::uint16_t bits = get_u16(&fmt[14]);
      // 16-bit integer PCM only. Several channels are accepted if the block size agrees, and each
      // channel's value then counts as a sample.
      if (tag != 1 || bits != 16 || channels == 0 || block_align != channels * 2) {
        return std::unexpected(recording_error(
            fmt::format("unsupported sample format (format {}, {} channels, {} bits)", tag, channels, bits)));
      }
      have_format = true;
    } else if (std::memcmp(&chunk[0], "data", 4) == 0) {
      if (!have_format) return std::unexpected(recording_error("no format chunk before the data chunk"));
      if (size % 2 != 0) {
        return std::unexpected(recording_error("data chunk length is not a multiple of the sample size"));
      }
      // The min keeps the subtraction from wrapping should `at` lie past the end. With a length of
      // 1044 and `at` 44, 1000 bytes are left, so a size of 1002 is refused.
      if (size > length - std::min(length, at)) {
        return std::unexpected(recording_error("unexpected end of file in the data chunk"));
      }
      // A take that was never finalised has size 0 here and opens with no samples until it is
      // repaired.
      state->data_at = at;
      state->samples = size / 2;
      return WavReader(std::move(state));
    }
    at += size + (size & 1u);  // chunks are padded to even lengths
  }
}

std::expected<std::vector<std::int16_t>, NativeError> read_recording_samples(const std::filesystem::path& path) {
  auto reader = open_recording_wav(path);
  if (!reader) return std::unexpected(reader.error());
  std::vector<std::int16_t> samples(static_cast<std::size_t>(reader->sample_count()));
  // One call is enough: read either fills the whole vector, sized to the sample count, or fails.
  auto got = reader->read(samples);
  if (!got) return std::unexpected(got.error());
  return samples;
}

}  // namespace brunq::native

BRUNQ_SILENCE_VARIANT_MOVE_END
