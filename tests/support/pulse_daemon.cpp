/*
 * Runs a PulseAudio daemon of its own for a test and steers it through pactl. The constructor lays
 * out a temporary folder, writes the client and daemon configuration, points PULSE_SERVER and
 * PULSE_CLIENTCONFIG of this process at the daemon, then starts it and waits for an answer.
 * Virtual sources and sinks are modules loaded at run time, and shell pipelines of sox, espeak-ng
 * and pacat feed them sound. ChildProcess holds the daemon or a pipeline as a process group. The
 * environment belongs to the whole process, so two daemons with overlapping lifetimes would
 * redirect each other's clients.
 */
#include "support/pulse_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace brunq::test {

namespace {

using namespace std::chrono_literals;

// Makes `s` one literal shell word. Inside single quotes the shell expands nothing, so only the
// quote itself needs care: it's becomes 'it'\''s', which closes the string, adds an escaped quote
// and opens it again.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// sox's options for one of pactl's sample format names.
std::optional<std::string> sox_encoding(const std::string& format) {
  if (format == "s16le") return "-e signed-integer -b 16 -L";
  if (format == "s24le") return "-e signed-integer -b 24 -L";
  if (format == "s32le") return "-e signed-integer -b 32 -L";
  if (format == "float32le") return "-e floating-point -b 32 -L";
  if (format == "u8") return "-e unsigned-integer -b 8";
  return std::nullopt;
}

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

}  // namespace

// The moved-from object gets -1, so exactly one object kills and reaps the process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) kill_and_wait(SIGKILL);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) kill_and_wait(SIGKILL);
}

// Starts argv[0], looked up on PATH, in a process group of its own. argv must not be empty; a
// failed start gives none.
std::optional<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env) {
  // The environment: ours, with `env` replacing variables of the same name.
  std::vector<std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Compares whole names: HOME=/t in `env` drops an inherited HOME=/root but keeps HOMEPAGE=x.
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& v : env) replaced = replaced || v.substr(0, v.find('=')) == name;
    if (!replaced) merged.push_back(entry);
  }
  merged.insert(merged.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : merged) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // 0 makes the child the leader of a new group whose id is its pid, which is what lets
  // kill_and_wait reach a whole pipeline through -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argp[0], nullptr, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  ChildProcess child;
  child.pid_ = pid;
  return child;
}

bool ChildProcess::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  // This also reaps an ended child; pid_ then becomes -1, because the system may give the number
  // to another process.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Signals the group and then the child itself, and polls until the child is reaped. On a timeout
// pid_ stays set and the result is false, so the caller can try a harsher signal or leave that to
// the destructor's SIGKILL.
bool ChildProcess::kill_and_wait(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  ::kill(-pid_, sig);
  ::kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) {
      ::kill(-pid_, SIGKILL);  // what is left of a pipeline
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

namespace {

// A loopback TCP port that was free a moment ago.
int free_loopback_port() {
  // Binding to port 0 lets the kernel choose; getsockname then reads the choice, and closing the
  // socket frees the port for the daemon. -1 on failure.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool write_cookie(const std::filesystem::path& path, char fill) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(256, fill);
  return static_cast<bool>(out);
}

}  // namespace

PulseDaemon::PulseDaemon(Options options) {
  namespace fs = std::filesystem;
  const fs::path home = dir_ / "home";
  const fs::path runtime = dir_ / "run";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  socket_ = dir_ / "native";
  client_conf_ = dir_ / "client.conf";
  std::string auth = "auth-anonymous=1";
  std::string client_cookie_line;
  // In this mode programs that read client.conf present the cookie of C bytes while the daemon
  // expects the one of S bytes, so they are refused; pactl() gets the server's cookie and is
  // admitted.
  if (options.require_cookie) {
    server_cookie_ = dir_ / "server.cookie";
    const fs::path client_cookie = dir_ / "client.cookie";
    if (!write_cookie(server_cookie_, 'S') || !write_cookie(client_cookie, 'C')) {
      failure_ = "could not write the cookie files";
      return;
    }
    // Over TCP, since a local socket admits a client of the daemon's own user without its cookie.
    tcp_port_ = free_loopback_port();
    if (tcp_port_ < 0) {
      failure_ = "no free loopback port";
      return;
    }
    auth = "auth-anonymous=0 auth-cookie-enabled=1 auth-cookie=" + server_cookie_.string();
    client_cookie_line = "cookie-file = " + client_cookie.string() + "\n";
  }
  {
    std::ofstream conf(client_conf_);
    conf << "autospawn = no\n" << client_cookie_line;
  }
  {
    // The whole start-up script: one protocol module and no devices, so a test adds each source
    // and sink it wants.
    std::ofstream script(dir_ / "daemon.pa");
    if (tcp_port_ > 0)
      script << "load-module module-native-protocol-tcp " << auth << " listen=127.0.0.1 port=" << tcp_port_ << "\n";
    else
      script << "load-module module-native-protocol-unix " << auth << " socket=" << socket_.string() << "\n";
  }

  old_server_ = getenv_opt("PULSE_SERVER");
  old_client_config_ = getenv_opt("PULSE_CLIENTCONFIG");
  setenv("PULSE_SERVER", server().c_str(), 1);
  setenv("PULSE_CLIENTCONFIG", client_conf_.c_str(), 1);

  failure_ = spawn_daemon();
}

PulseDaemon::~PulseDaemon() {
  // SIGTERM lets the daemon shut down in order; if it outlasts the wait, reset() destroys the
  // ChildProcess and that sends SIGKILL.
  if (daemon_) daemon_->kill_and_wait(SIGTERM);
  daemon_.reset();
  restore_env("PULSE_SERVER", old_server_);
  restore_env("PULSE_CLIENTCONFIG", old_client_config_);
}

std::string PulseDaemon::log_text() const {
  std::ifstream in(dir_ / "daemon.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string PulseDaemon::server() const {
  if (tcp_port_ > 0) return "tcp:127.0.0.1:" + std::to_string(tcp_port_);
  return "unix:" + socket_.string();
}

std::optional<std::string> PulseDaemon::pactl(const std::vector<std::string>& args) {
  // The cookie goes in through the command's own environment, so it stays out of this process and
  // the clients under test.
  std::string cmd = server_cookie_.empty() ? "pactl" : "PULSE_COOKIE=" + shell_quote(server_cookie_.string()) + " pactl";
  for (const auto& a : args) cmd += " " + shell_quote(a);
  cmd += " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  if (status != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The description stands inside nested quotes in the module's argument, so it must not contain
// quotes itself. The source reads raw samples from the FIFO, and whoever writes there must use
// this format, rate and channel count, which is why they are kept in the result.
std::optional<PulseDaemon::PipeSource> PulseDaemon::add_pipe_source(const std::string& name,
                                                                    const std::string& description,
                                                                    const std::string& format, unsigned rate,
                                                                    unsigned channels) {
  PipeSource s;
  s.name = name;
  s.fifo = dir_ / (name + ".fifo");
  s.format = format;
  s.rate = rate;
  s.channels = channels;
  const auto out = pactl({"load-module", "module-pipe-source",
                          "source_name=" + name + " file=" + s.fifo.string() + " format=" + format +
                              " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                              " source_properties=\"device.description='" + description + "'\""});
  if (!out) return std::nullopt;
  // pactl prints the index of the module it loaded, which unload_module takes.
  s.module = std::stoi(*out);
  return s;
}

// Chains two modules: sound played into the null sink, named with the suffix _feed, appears at its
// monitor, and the remap module offers that monitor as an ordinary source. s.fifo stays empty and
// s.sink is set, which is how the feed methods tell the two kinds apart.
std::optional<PulseDaemon::PipeSource> PulseDaemon::add_sink_fed_source(const std::string& name,
                                                                        const std::string& description,
                                                                        const std::string& format, unsigned rate,
                                                                        unsigned channels) {
  PipeSource s;
  s.name = name;
  s.format = format;
  s.rate = rate;
  s.channels = channels;
  s.sink = name + "_feed";
  const std::string sample_args =
      " format=" + format + " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels);
  if (!pactl({"load-module", "module-null-sink", "sink_name=" + s.sink + sample_args})) return std::nullopt;
  const auto out = pactl({"load-module", "module-remap-source",
                          "source_name=" + name + " master=" + s.sink + ".monitor" + sample_args +
                              " source_properties=\"device.description='" + description + "'\""});
  if (!out) return std::nullopt;
  s.module = std::stoi(*out);
  return s;
}

std::optional<int> PulseDaemon::add_null_sink(const std::string& name, const std::string& description) {
  const auto out = pactl({"load-module", "module-null-sink",
                          "sink_name=" + name + " sink_properties=\"device.description='" + description + "'\""});
  if (!out) return std::nullopt;
  return std::stoi(*out);
}

bool PulseDaemon::unload_module(int module) {
  return pactl({"unload-module", std::to_string(module)}).has_value();
}

bool PulseDaemon::set_default_source(const std::string& name) {
  return pactl({"set-default-source", name}).has_value();
}

bool PulseDaemon::set_default_sink(const std::string& name) {
  return pactl({"set-default-sink", name}).has_value();
}

std::optional<int> PulseDaemon::source_output_count() {
  const auto out = pactl({"list", "short", "source-outputs"});
  if (!out) return std::nullopt;
  int lines = 0;
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) lines += line.empty() ? 0 : 1;
  return lines;
}

std::optional<ChildProcess> PulseDaemon::play_speech(const std::string& sink, const std::string& text,
                                                     double seconds) {
  // For 5 seconds this is repeat 3 trim 0 5.000000: sox plays the speech four times and cuts it at
  // 5 s. Speech of two seconds or more always fills the length asked for; with 0 or less it plays
  // once.
  const std::string length =
      seconds > 0 ? " repeat " + std::to_string(int(seconds / 2) + 1) + " trim 0 " + std::to_string(seconds) : "";
  const std::string cmd = "espeak-ng --stdout " + shell_quote(text) +
                          " | sox -q -t wav - -t raw -r 48000 -c 2 -e signed-integer -b 16 -L -" + length +
                          " | pacat --playback --raw -d " + shell_quote(sink) +
                          " --format=s16le --rate=48000 --channels=2";
  return ChildProcess::spawn({"/bin/sh", "-c", cmd});
}

std::optional<ChildProcess> PulseDaemon::feed_tone(const PipeSource& source, double hz, double seconds) {
  // pacat states the sample format and the daemon converts, so 16-bit samples serve whatever
  // source.format says.
  if (!source.sink.empty()) {
    const std::string cmd = "sox -q -n -t raw -r " + std::to_string(source.rate) + " -c " +
                            std::to_string(source.channels) + " -e signed-integer -b 16 -L - synth " +
                            std::to_string(seconds) + " sine " + std::to_string(hz) +
                            " vol 0.5 | pacat --playback --raw -d " + shell_quote(source.sink) +
                            " --format=s16le --rate=" + std::to_string(source.rate) +
                            " --channels=" + std::to_string(source.channels);
    return ChildProcess::spawn({"/bin/sh", "-c", cmd});
  }
  const auto enc = sox_encoding(source.format);
  if (!enc) return std::nullopt;
  // exec puts sox in the shell's place, so the child's pid is sox's. Raw bytes go straight to the
  // FIFO with no conversion, hence the encoding must match the source; a small buffer hands them
  // over in short pieces.
  const std::string cmd = "exec sox -q --buffer 4096 -n -t raw -r " + std::to_string(source.rate) + " -c " +
                          std::to_string(source.channels) + " " + *enc + " - synth " + std::to_string(seconds) +
                          " sine " + std::to_string(hz) + " vol 0.5 > " + shell_quote(source.fifo.string());
  return ChildProcess::spawn({"/bin/sh", "-c", cmd});
}

std::optional<ChildProcess> PulseDaemon::feed_speech(const PipeSource& source, const std::string& text) {
  if (!source.sink.empty()) {
    const std::string cmd = "espeak-ng --stdout " + shell_quote(text) + " | sox -q -t wav - -t raw -r " +
                            std::to_string(source.rate) + " -c " + std::to_string(source.channels) +
                            " -e signed-integer -b 16 -L - | pacat --playback --raw -d " + shell_quote(source.sink) +
                            " --format=s16le --rate=" + std::to_string(source.rate) +
                            " --channels=" + std::to_string(source.channels);
    return ChildProcess::spawn({"/bin/sh", "-c", cmd});
  }
  const auto enc = sox_encoding(source.format);
  if (!enc) return std::nullopt;
  const std::string cmd = "espeak-ng --stdout " + shell_quote(text) + " | sox -q --buffer 4096 -t wav - -t raw -r " +
                          std::to_string(source.rate) + " -c " + std::to_string(source.channels) + " " + *enc +
                          " - > " + shell_quote(source.fifo.string());
  return ChildProcess::spawn({"/bin/sh", "-c", cmd});
}

std::string PulseDaemon::spawn_daemon() {
  namespace fs = std::filesystem;
  const fs::path home = dir_ / "home";
  const fs::path runtime = dir_ / "run";
  const std::string log = (dir_ / "daemon.log").string();
  // exec makes the daemon itself the child, so signal_daemon hits it and not a shell. -n skips the
  // default script, and the log is appended to, so it still holds the earlier run after a restart.
  daemon_ = ChildProcess::spawn(
      {"/bin/sh", "-c",
       "exec pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=stderr -F " +
           shell_quote((dir_ / "daemon.pa").string()) + " 2>>" + shell_quote(log)},
      // The daemon's own state (cookie, runtime folder) stays in the temporary folder.
      {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
       "PULSE_SERVER=", "PULSE_CLIENTCONFIG=" + client_conf_.string()});
  if (!daemon_) return "could not start /bin/sh for pulseaudio";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The daemon is ready once it answers pactl; alive() ends the wait early when it has already
  // exited, and the log then goes into the failure text.
  while (!pactl({"info"})) {
    if (!daemon_->alive() || std::chrono::steady_clock::now() >= deadline) {
      const std::string failure = "pulseaudio did not answer (is it installed?): " + log_text();
      daemon_->kill_and_wait(SIGKILL);
      daemon_.reset();
      return failure;
    }
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

// Refuses while a daemon is still held, so kill_daemon comes first. The new daemon listens at the
// same address, so clients can reconnect, but sources and sinks loaded through pactl are gone and
// must be added again.
bool PulseDaemon::restart_daemon() {
  if (daemon_) return false;
  // The FIFOs of the pipe sources the killed daemon left behind, which a new pipe source refuses to take over.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec))
    if (e.path().extension() == ".fifo") std::filesystem::remove(e.path(), ec);
  failure_ = spawn_daemon();
  return ok();
}

// Does not wait or reap, so it suits signals the daemon survives, such as SIGSTOP and SIGCONT.
bool PulseDaemon::signal_daemon(int sig) { return daemon_ && daemon_->pid() > 0 && ::kill(daemon_->pid(), sig) == 0; }

bool PulseDaemon::kill_daemon(int sig) {
  if (!daemon_) return true;
  // False when `sig` did not end the daemon in time; reset() then sends SIGKILL all the same.
  const bool gone = daemon_->kill_and_wait(sig);
  daemon_.reset();
  return gone;
}

}  // namespace brunq::test
