// What the recording benchmarks share: this process's CPU time (in all and by thread), brunq-standin in demo
// mode as a child process, speech-like bursts for the scripted captures, and waiting for a task's result.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "api/secret_store.h"
#include "native/fake/fake_audio_capture.h"
#include "native/linux/pulse_audio.h"

namespace brunq::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::size_t kChunkFrames = kRate / 50;  // 20 ms
inline constexpr auto kRecordingWait = 20s;

inline double seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

inline double own_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The CPU seconds (user and system) in the text of a /proc stat file; none when it does not parse.
inline std::optional<double> stat_cpu_seconds(const std::string& stat) {
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  unsigned long long utime = 0, stime = 0;
  // After the command: state, then fields 4 to 13, then utime and stime.
  if (std::sscanf(stat.c_str() + close_paren + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2)
    return std::nullopt;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The CPU seconds of one task (a thread) as the scheduler counts them, to the nanosecond: /proc's stat files count
// in clock ticks of 10 ms, a dozen ticks for a parec over the measured stretch. None when it can't be read.
inline std::optional<double> task_cpu_seconds(const fs::path& task) {
  std::ifstream schedstat(task / "schedstat");
  unsigned long long ns = 0;
  if (!(schedstat >> ns)) return std::nullopt;
  return double(ns) / 1e9;
}

struct ThreadUse {
  std::string name;
  double cpu_seconds = 0;
  double switches = 0;  // times the thread gave up its core, by waiting or by being preempted
};

// CPU seconds and context switches so far of each of this process's threads, by thread id.
inline std::map<std::string, ThreadUse> thread_use() {
  std::map<std::string, ThreadUse> threads;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat_file(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto open_paren = stat.find('(');
    const auto close_paren = stat.rfind(')');
    const auto cpu = stat_cpu_seconds(stat);
    if (open_paren == std::string::npos || !cpu) continue;
    ThreadUse use{stat.substr(open_paren + 1, close_paren - open_paren - 1), task_cpu_seconds(task.path()).value_or(*cpu),
                  0};
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      unsigned long long n = 0;
      if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %llu", &n) == 1 ||
          std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %llu", &n) == 1)
        use.switches += double(n);
    }
    threads[task.path().filename().string()] = std::move(use);
  }
  return threads;
}

// CPU seconds the process `pid` used so far, summed over its threads (a thread that has ended counts nothing);
// 0 once it is gone.
inline double process_cpu_seconds(pid_t pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    sum += task_cpu_seconds(task.path()).value_or(0);
  }
  return sum;
}

// brunq-standin --demo as a child: the service's port is the first line of its output, the speech provider's the
// second.
class StandinChild {
 public:
  StandinChild() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(BRUNQ_STANDIN_PROGRAM, BRUNQ_STANDIN_PROGRAM, "--port", "0", "--demo", "--demo-provider", "deepgram",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    if (f && std::fgets(line, sizeof line, f)) port_ = std::atoi(line);
    if (f && std::fgets(line, sizeof line, f)) provider_port_ = std::atoi(line);
    if (f) std::fclose(f);
  }
  ~StandinChild() { stop(); }

  bool ok() const { return port_ > 0 && provider_port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // CPU seconds the child used so far.
  double cpu_seconds() const { return process_cpu_seconds(pid_); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int provider_port_ = 0;
};

// Bursts of a tone (1.2 s at amplitude 0.5) between pauses (0.8 s), at real-time pace, over and over: the demo
// provider makes a line of each burst.
inline native::fake::FakeStream speech_like(double hz, std::uint16_t channels) {
  native::fake::FakeStream stream;
  stream.sample_rate = kRate;
  stream.channels = channels;
  stream.chunks = native::fake::FakeStream::tone(kRate, channels, hz, kChunkFrames, 60);
  for (int i = 0; i < 40; ++i) stream.chunks.emplace_back(kChunkFrames * channels, 0.0f);
  stream.interval = 20ms;
  // Handed over a fragment at a time, as the PulseAudio capture does.
  stream.chunks_per_send = static_cast<std::size_t>(native::pulse::kCaptureFragment / native::pulse::kCaptureChunk);
  stream.after_chunks = native::fake::FakeEnd::Repeat;
  return stream;
}

template <typename T>
std::optional<T> finish(std::future<T>& future) {
  if (future.wait_for(kRecordingWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// A fresh folder under /tmp with the memory secret store in place for one run; the folder is removed and the
// previous store put back however the run ends. An empty path when no folder could be made.
class RunFolder {
 public:
  explicit RunFolder(const std::string& prefix)
      : previous_store_(api::replace_secret_store_for_tests(api::make_memory_secret_store())) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(name.data())) path_ = name;
  }
  ~RunFolder() {
    api::replace_secret_store_for_tests(previous_store_);
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  std::shared_ptr<api::SecretStore> previous_store_;
  fs::path path_;
};

}  // namespace brunq::bench
