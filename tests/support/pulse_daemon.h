// A private PulseAudio daemon for the audio tests, so the user's own sound server is never touched.
//
// The daemon runs as `pulseaudio -n --daemonize=no --exit-idle-time=-1 -F <file>` with only the native protocol
// on a socket in a temporary folder (anonymous auth). It gets a private HOME and XDG_RUNTIME_DIR: as root,
// pulseaudio only warns that it "is not intended to be run as root" and runs, and with a private HOME its
// cookie and state stay in the temporary folder. While the object lives, this process has PULSE_SERVER
// pointing at the socket and PULSE_CLIENTCONFIG at a client.conf with autospawn off, so a client never starts
// or finds another daemon. Devices are added by pactl; pipe sources are fed by sox or espeak-ng child
// processes writing into their FIFOs. Everything is stopped by process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brunq::test {

// A child process in a process group of its own (a shell pipeline included); killed when dropped.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  // Starts argv[0] (looked up in PATH) with the current environment plus `env` ("NAME=value").
  static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env = {});
  pid_t pid() const { return pid_; }
  bool alive();
  // Sends `sig` to the whole group and waits for the child; true once it is reaped.
  bool kill_and_wait(int sig, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

 private:
  pid_t pid_ = -1;
};

class PulseDaemon {
 public:
  struct Options {
    // The daemon listens on a loopback TCP port and admits only clients that present its cookie; this
    // process's clients present another one (pactl() presents the right one).
    bool require_cookie = false;
  };
  // Starts the daemon and waits (bounded) until it answers; see ok() and failure().
  PulseDaemon() : PulseDaemon(Options{}) {}
  explicit PulseDaemon(Options options);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string server() const;
  // What the daemon wrote to its log so far (for a failing test's output).
  std::string log_text() const;

  // Runs pactl against the daemon; none when it fails.
  std::optional<std::string> pactl(const std::vector<std::string>& args);
  // A pipe source reading `format` (pactl's names: s16le, s24le, float32le...) from a FIFO in dir(); its
  // description is `description`. Returns the module index, none on failure.
  struct PipeSource {
    int module = -1;
    std::string name;
    std::filesystem::path fifo;
    std::string format;
    unsigned rate = 0;
    unsigned channels = 0;
    // A sink-fed source: the null sink its audio is played into (no FIFO). Such a source runs at the sink's
    // real-time pace; a pipe source delivers whatever its writer gives, as fast as it comes, in reads of at
    // most 4096 bytes.
    std::string sink;
  };
  std::optional<PipeSource> add_pipe_source(const std::string& name, const std::string& description,
                                            const std::string& format, unsigned rate, unsigned channels);
  // A source of `format` that is fed by playing into a null sink of the same format: module-pipe-source
  // aborts the daemon on formats whose frame size does not divide its reads (s24le), module-remap-source over
  // the sink's monitor does not. The module index is the remap module's.
  std::optional<PipeSource> add_sink_fed_source(const std::string& name, const std::string& description,
                                                const std::string& format, unsigned rate, unsigned channels);
  // A null sink; its monitor is a source that is not a capture endpoint.
  std::optional<int> add_null_sink(const std::string& name, const std::string& description);
  bool unload_module(int module);
  bool set_default_source(const std::string& name);
  bool set_default_sink(const std::string& name);
  // The record streams the daemon serves (pactl's source outputs).
  std::optional<int> source_output_count();

  // A sine tone of `hz` at amplitude 0.5 for `seconds`, written into the source's FIFO at the source's format.
  // Writers into a FIFO write 4096 bytes at a time: atomic and whole frames, since the pipe source posts what
  // each read returns and the daemon aborts on a part of a frame.
  std::optional<ChildProcess> feed_tone(const PipeSource& source, double hz, double seconds);
  // espeak-ng speaking `text`, converted to the source's format and written into its FIFO (or played into the
  // sink of a sink-fed source).
  std::optional<ChildProcess> feed_speech(const PipeSource& source, const std::string& text);
  // espeak-ng speaking `text` played into `sink` as 48000 Hz stereo; with `seconds` > 0 the speech is repeated
  // and cut to that length.
  std::optional<ChildProcess> play_speech(const std::string& sink, const std::string& text, double seconds = 0);

  // Sends `sig` to the running daemon without waiting (SIGSTOP and SIGCONT: a sound server that stalls); true
  // when it was sent.
  bool signal_daemon(int sig);
  // SIGKILL (the daemon dies mid-session) or SIGTERM, waiting for it; true once it is gone.
  bool kill_daemon(int sig);
  // Starts the daemon again after kill_daemon, on the same socket, without devices (a restarted sound server);
  // true once it answers.
  bool restart_daemon();

 private:
  // Starts the daemon and waits (bounded) until it answers; the failure's text, empty on success.
  std::string spawn_daemon();

  TempDir dir_;
  std::filesystem::path socket_;
  std::filesystem::path client_conf_;
  std::filesystem::path server_cookie_;  // empty: anonymous access
  int tcp_port_ = -1;                     // the daemon's loopback port when it requires a cookie
  std::optional<ChildProcess> daemon_;
  std::string failure_;
  std::optional<std::string> old_server_;
  std::optional<std::string> old_client_config_;
};

// In a test body or SetUp: a daemon that could not start fails the test when CI is set, else skips it.
#define BRUNQ_REQUIRE_PULSE_DAEMON(daemon)                                                    \
  do {                                                                                        \
    if (!(daemon).ok()) {                                                                     \
      if (std::getenv("CI")) FAIL() << "private PulseAudio daemon: " << (daemon).failure(); \
      GTEST_SKIP() << "private PulseAudio daemon: " << (daemon).failure();                  \
    }                                                                                         \
  } while (0)

}  // namespace brunq::test
