#include "recorder/pulse_recording.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <regex>

#include "base/runtime.h"
#include "native/linux/pulse_audio.h"
#include "support/bounded_wait.h"

namespace brunq::recorder::pulse_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kApp = "io.brunq.test";

// Returns the server it started, so that a start fits into a constructor's initializer list.
template <typename T>
T& started(T& server) {
  server.start();
  return server;
}

std::int64_t steady_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

// Members are built in the order the class declares them, and this relies on it: the provider runs
// before its URL goes into the service's options, the service runs before the sign-in, and the
// folder exists before the library is opened in it.
StandinRecording::StandinRecording()
    : provider(standin::ProviderOptions{.demo = true}),
      service(standin::Options{.demo = true, .demo_provider_url = started(provider).url("/deepgram")}),
      signed_in(started(service), kApp),
      library(store::open_store(dir / "brunq.sqlite")) {}

std::expected<StartResult, RecordingError> StandinRecording::start(Recorder& recorder, base::Runtime& runtime,
                                                                   std::shared_ptr<host::EventSink> events) {
  StartDeps deps;
  deps.runtime = &runtime;
  deps.events = events ? std::move(events)
                       : std::make_shared<host::EventSink>(
                             [](std::string_view, std::string_view, const nlohmann::ordered_json&) {});
  deps.client = signed_in.client();
  deps.store = library ? *library : nullptr;
  deps.capture = std::make_shared<native::pulse::PulseAudioCapture>();
  return test::bounded_get(
      asio::co_spawn(runtime.executor(), start_recording(recorder, std::move(deps), StartRequest{}), asio::use_future));
}

std::set<std::string> StandinRecording::stored_channels(const std::string& meeting_id) {
  std::set<std::string> channels;
  // An empty set can also mean that the library did not open or the query failed, not only that no
  // lines are stored.
  if (!library) return channels;
  if (auto rows = (*library)->meeting_segments(meeting_id)) {
    for (const auto& row : *rows) channels.insert(row.channel);
  }
  return channels;
}

BusyCores::BusyCores(int cores, int loops) : wanted_(loops) {
  CPU_ZERO(&before_);
  if (sched_getaffinity(0, sizeof before_, &before_) != 0) return;
  cpu_set_t last;
  CPU_ZERO(&last);
  int taken = 0;
  // Picks from the highest number down: with processors 0 to 7 and `cores` 2 it takes 7 and 6,
  // which leaves 0 to 5 for `others`.
  for (int c = CPU_SETSIZE - 1; c >= 0 && taken < cores; --c) {
    if (CPU_ISSET(c, &before_)) {
      CPU_SET(c, &last);
      ++taken;
    }
  }
  // Pid 0 means the calling thread only. The loops are spawned after this because a child inherits
  // the mask of the thread that starts it.
  if (taken == 0 || sched_setaffinity(0, sizeof last, &last) != 0) return;
  pinned_ = true;
  for (int i = 0; i < loops; ++i) {
    if (auto loop = test::ChildProcess::spawn({"/bin/sh", "-c", "while :; do :; done"})) loops_.push_back(std::move(*loop));
  }
}

BusyCores::~BusyCores() {
  for (auto& loop : loops_) loop.kill_and_wait(SIGKILL);
  // Restores the calling thread alone, so the object must be destroyed on the thread that built
  // it; threads started meanwhile keep the narrow mask.
  if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
}

// Compares the saved mask with the current one, so it has to be called on the pinned thread.
std::optional<cpu_set_t> BusyCores::others() const {
  cpu_set_t now;
  CPU_ZERO(&now);
  if (!pinned_ || sched_getaffinity(0, sizeof now, &now) != 0) return std::nullopt;
  cpu_set_t rest;
  CPU_ZERO(&rest);
  bool any = false;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &before_) && !CPU_ISSET(c, &now)) {
      CPU_SET(c, &rest);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return rest;
}

double real_seconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

PipeDevice::PipeDevice(std::filesystem::path fifo, double rate, Signal signal, std::optional<cpu_set_t> cpus)
    : rate_(rate), signal_(std::move(signal)), began_(std::chrono::steady_clock::now()) {
  // Started in the body, when the members that `run` reads are all initialized.
  thread_ = std::thread([this, fifo = std::move(fifo), cpus] { run(fifo, cpus); });
}

PipeDevice::~PipeDevice() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void PipeDevice::hand_over_late(std::chrono::milliseconds late, std::chrono::milliseconds length) {
  // Stored before the end time, which `run` reads first: a thread that sees the new end also sees
  // the new lateness.
  late_by_ = std::chrono::duration_cast<std::chrono::nanoseconds>(late).count();
  late_until_ = steady_ns(std::chrono::steady_clock::now() + length);
}

std::int16_t PipeDevice::sample(std::uint64_t n) const {
  // Full scale maps to 32767 either way, so 0.9 becomes 29490. The signal may be called from the
  // device's thread and a test's at once.
  const double v = std::clamp(double(signal_(n, real_seconds(began_) + double(n) / rate_)), -1.0, 1.0);
  return static_cast<std::int16_t>(std::lround(v * 32767));
}

void PipeDevice::run(std::filesystem::path fifo_path, std::optional<cpu_set_t> cpus) {
  if (cpus) sched_setaffinity(0, sizeof *cpus, &*cpus);
  int fd = -1;
  while (fd < 0 && !stop_.load()) {
    // Opening a FIFO for writing without blocking fails until a reader has it open. A blocking
    // open could keep the destructor's join waiting for ever.
    fd = open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  std::uint64_t written = 0;
  std::vector<std::int16_t> block;
  while (!stop_.load()) {
    const auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - began_).count();
    // With 300 ms of lateness, 1.0 s counts as 0.7 s, so 33600 frames are due at 48000 Hz instead
    // of 48000. Once the window ends, the difference falls due in a single block.
    if (steady_ns(now) < late_until_.load()) elapsed -= double(late_by_.load()) / 1e9;
    const auto due = static_cast<std::uint64_t>(std::max(0.0, elapsed) * rate_);
    block.clear();
    // `written` counts frames produced, not frames accepted, so a loss never shifts the index or
    // time of later frames. Being due by total elapsed time, they don't drift when a sleep runs
    // long.
    for (; written < due; ++written) block.push_back(sample(written));
    // A device keeps no more than its buffer (the FIFO's): what the server does not take in time is lost, as a
    // sound card overruns when nobody reads it.
    const char* bytes = reinterpret_cast<const char*>(block.data());
    for (std::size_t left = block.size() * 2; left > 0;) {
      // If the reader has gone, this raises SIGPIPE, which ends the process unless it is ignored;
      // when ignored, the write fails and the rest of the block is dropped.
      const ssize_t n = write(fd, bytes, left);
      if (n > 0) {
        bytes += n;
        left -= std::size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    // The device's own pace: a crystal, not a wait for something to happen.
    std::this_thread::sleep_for(10ms);
  }
  if (fd >= 0) close(fd);
}

float click_at(double seconds, double start) {
  if (seconds < start || seconds >= start + 0.02) return 0.0f;
  // Each millisecond is half positive, half negative: 0.2 ms after the start gives 0.9, 0.7 ms
  // gives -0.9.
  return std::fmod(seconds - start, 0.001) < 0.0005 ? 0.9f : -0.9f;
}

std::vector<double> clicks_in(const std::vector<std::int16_t>& samples, double rate) {
  std::vector<double> at;
  std::optional<std::size_t> last_loud;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(int(samples[i])) <= 16000) continue;
    // The gap is measured from the last loud sample, not from the click's start: at 48000 Hz more
    // than 4800 samples must pass, so the swings within one click count once.
    if (!last_loud || double(i - *last_loud) > 0.1 * rate) at.push_back(double(i) / rate);
    last_loud = i;
  }
  return at;
}

std::vector<LoggedRate> logged_rates(const std::vector<std::string>& lines, std::string_view source) {
  static const std::regex rate(R"( delivers ([0-9]+(\.[0-9]+)?) Hz)");
  std::vector<LoggedRate> rates;
  for (const auto& line : lines) {
    std::smatch m;
    // An empty `source` is found in every line, which selects the rates of all sources.
    if (line.find(source) == std::string::npos || !std::regex_search(line, m, rate)) continue;
    rates.push_back(LoggedRate{std::stod(m[1].str()), line});
  }
  return rates;
}

std::vector<std::string> padded_or_left_out(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find("audio missing") != std::string::npos || line.find("left out") != std::string::npos)
      out.push_back(line);
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> take_since(Recorder& recorder) {
  auto tracks = recorder.take_tracks->lock();
  // The lock is held until the return, so the start is copied while the tracks cannot change. A
  // take without a microphone track counts as none.
  if (!tracks || !(*tracks)->microphone) return std::nullopt;
  return (*tracks)->since;
}

std::uint64_t microphone_frames(Recorder& recorder) {
  auto tracks = recorder.take_tracks->lock();
  // Zero stands both for no take and for a track still empty, so a waiting loop can poll this at
  // any time.
  if (!tracks || !(*tracks)->microphone) return 0;
  return (*tracks)->microphone->frames;
}

}  // namespace brunq::recorder::pulse_test
