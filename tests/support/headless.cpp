/*
 * Starts the program with pipes on its standard input and output and turns the conversation into
 * data a test can query. Requests go out as JSON lines with a fresh id; a reader thread splits the
 * output into lines, parses them and appends them to lines_ and texts_ under mutex_, then wakes
 * waiters through cv_. The waits for output lines build on wait_for, which scans lines_ from the
 * start, so a line that came before the wait still counts. The order is start, send and wait, then
 * finish; the collected lines stay readable afterwards.
 */
#include "support/headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace brunq::test {

namespace {

struct Spawned {
  pid_t pid = -1;
  int in_fd = -1;   // our end of the child's standard input (-1: the child reads /dev/null)
  int out_fd = -1;  // our end of the child's standard output
};

// Runs argv_s[0] as a path, with no PATH search, and throws when a pipe or the process cannot be
// made.
Spawned spawn(const std::vector<std::string>& argv_s, const std::vector<std::pair<std::string, std::string>>& env,
              bool with_input) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // Entries of `env` come after the inherited ones, so they win, and of two pairs with the same
  // name the later one stays.
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : vars) env_s.push_back(k + "=" + v);
  // These pointers, like those in argv, refer to the strings' own storage, so env_s and args must
  // not change until posix_spawn returns.
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv_s;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2];
  // Close-on-exec keeps the original descriptors out of children; the dup2 copies at 0 and 1 lose
  // the flag. A child that inherited the write end of its own input would never see it end.
  if (with_input && pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (with_input)
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  Spawned s;
  int rc = posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (with_input) close(in_pipe[0]);
  // While this process still held the write end, a read from the output would never report its
  // end.
  close(out_pipe[1]);
  if (rc != 0) {
    if (with_input) close(in_pipe[1]);
    close(out_pipe[0]);
    throw std::runtime_error(std::string("cannot start ") + argv_s[0] + ": " + std::strerror(rc));
  }
  s.in_fd = with_input ? in_pipe[1] : -1;
  s.out_fd = out_pipe[0];
  return s;
}

// Waits for the child up to `timeout`; kills it after. Its exit status, or -1.
int wait_child(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

std::filesystem::path Headless::program() {
  if (const char* p = std::getenv("BRUNQ_HEADLESS"); p && *p) return p;
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  // Walks up from the test's own folder: for /b/tests/unit/t it tries /b/tests/unit, /b/tests and
  // /b, each with src/app/brunq-headless below it.
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    auto candidate = dir / "src" / "app" / "brunq-headless";
    if (std::filesystem::exists(candidate)) return candidate;
  }
  throw std::runtime_error("brunq-headless not found: build it or set BRUNQ_HEADLESS");
}

Headless::Headless() : Headless(Options{}) {}

Headless::Headless(Options options) : options_(std::move(options)) {
  // A given home stays with the caller, so several instances can run on the same folders one after
  // another; the own TempDir lives as long as this object.
  if (options_.home) {
    home_ = *options_.home;
  } else {
    own_home_ = std::make_unique<TempDir>();
    home_ = own_home_->path();
  }
  for (auto* sub : {"data", "config", "cache", "run"}) std::filesystem::create_directories(home_ / sub);
  // A runtime folder has to be private to its user, whatever the umask left on it.
  chmod((home_ / "run").c_str(), 0700);
  if (options_.start) start();
}

Headless::~Headless() {
  if (pid_ > 0) finish(5s);
  if (reader_.joinable()) reader_.join();
  // Closed only after the join, since the reader reads from this descriptor until its end.
  if (out_fd_ >= 0) close(out_fd_);
}

std::vector<std::pair<std::string, std::string>> Headless::environment() const {
  std::vector<std::pair<std::string, std::string>> env = {
      {"XDG_DATA_HOME", data_home().string()},
      {"XDG_CONFIG_HOME", config_home().string()},
      {"XDG_CACHE_HOME", (home_ / "cache").string()},
      {"XDG_RUNTIME_DIR", runtime_dir().string()},
      {"BRUNQ_LOG", options_.log_filter},
      {"BRUNQ_LOG_STYLE", "never"},
      // Never the user's keyring: a credentials file that lives as long as the folders.
      {"BRUNQ_TEST_CREDENTIALS", "file:" + (home_ / "credentials.json").string()},
      // Never the computer's own audio devices: the scripted native facilities.
      {"BRUNQ_TEST_NATIVE", "fake"},
  };
  // Last, so that spawn lets a test's own value replace a default above.
  for (const auto& kv : options_.env) env.push_back(kv);
  return env;
}

void Headless::start() {
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  auto s = spawn(argv, environment(), true);
  pid_ = s.pid;
  in_fd_ = s.in_fd;
  out_fd_ = s.out_fd;
  // out_fd_ must be set before the thread starts, because reader() uses it without the lock.
  reader_ = std::thread([this] { reader(); });
}

void Headless::reader() {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    ssize_t n = read(out_fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // A chunk may hold several lines or only part of one; the rest waits in buffer for the next
    // read.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      json j = json::parse(line, nullptr, false);
      // Output that is not JSON is kept too, so lines_[i] and texts_[i] always describe the same
      // line.
      if (j.is_discarded()) j = json{{"unparsed", line}};
      std::lock_guard g(mutex_);
      lines_.push_back(std::move(j));
      texts_.push_back(std::move(line));
      cv_.notify_all();
    }
  }
  std::lock_guard g(mutex_);
  // Lets wait_for give up at once when the output ends instead of sitting out its timeout.
  closed_ = true;
  cv_.notify_all();
}

void Headless::send_line(const std::string& line) {
  if (in_fd_ < 0) {
    ADD_FAILURE() << "headless: input already closed";
    return;
  }
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(in_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "headless: cannot write to the process";
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::int64_t Headless::send_invoke(std::string_view command, json args, std::string_view window, json extra) {
  std::int64_t id = next_id_++;
  // Extra members go in first, so id, invoke, args and window overwrite members of the same names.
  json line = extra.is_object() ? extra : json::object();
  line["id"] = id;
  line["invoke"] = command;
  line["args"] = std::move(args);
  line["window"] = window;
  send_line(line.dump());
  return id;
}

std::int64_t Headless::send_control(std::string_view control, json fields) {
  std::int64_t id = next_id_++;
  json line = fields.is_object() ? std::move(fields) : json::object();
  line["id"] = id;
  line["control"] = control;
  send_line(line.dump());
  return id;
}

std::optional<json> Headless::wait_for(const std::function<bool(const json&)>& match,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (match(lines_[seen])) return lines_[seen];
    // Checked after the scan, so the last lines before the end can still match.
    if (closed_) return std::nullopt;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; seen < lines_.size(); ++seen)
        if (match(lines_[seen])) return lines_[seen];
      return std::nullopt;
    }
  }
}

json Headless::answer(std::int64_t id, std::chrono::milliseconds timeout) {
  auto line = wait_for(
      [id](const json& j) {
        // An id alone is not enough: the line must also carry a result member.
        return j.is_object() && j.contains("id") && j["id"] == id &&
               (j.contains("ok") || j.contains("err") || j.contains("bytes"));
      },
      timeout);
  if (!line) {
    ADD_FAILURE() << "headless: no answer for id " << id;
    return nullptr;
  }
  return *line;
}

std::expected<json, json> Headless::invoke(std::string_view command, json args, std::string_view window,
                                           json extra) {
  json a = answer(send_invoke(command, std::move(args), window, std::move(extra)));
  if (a.is_object() && a.contains("err")) return std::unexpected(a["err"]);
  if (a.is_object() && a.contains("ok")) return a["ok"];
  if (a.is_object() && a.contains("bytes")) return a["bytes"];
  return std::unexpected(json("no answer"));
}

std::expected<json, json> Headless::control(std::string_view control, json fields) {
  json a = answer(send_control(control, std::move(fields)));
  if (a.is_object() && a.contains("err")) return std::unexpected(a["err"]);
  if (a.is_object() && a.contains("ok")) return a["ok"];
  return std::unexpected(json("no answer"));
}

json Headless::dump(std::string_view what) {
  auto r = control("dump", {{"what", what}});
  if (!r) {
    ADD_FAILURE() << "headless: dump " << what << " failed: " << r.error();
    return nullptr;
  }
  return *r;
}

// Each call searches from the start of the run, so a repeated wait returns the same first event;
// events() tells later ones apart.
std::optional<json> Headless::wait_event(std::string_view event, std::chrono::milliseconds timeout,
                                         std::optional<std::string_view> to) {
  return wait_for(
      [&](const json& j) {
        return j.is_object() && j.contains("event") && j["event"] == event && (!to || j.value("to", "") == *to);
      },
      timeout);
}

std::optional<json> Headless::wait_log(std::string_view text, std::chrono::milliseconds timeout) {
  auto line = wait_for(
      [&](const json& j) {
        return j.is_object() && j.contains("log") &&
               j["log"].value("message", "").find(text) != std::string::npos;
      },
      timeout);
  if (!line) return std::nullopt;
  return (*line)["log"];
}

std::multiset<double> Headless::sleepers() {
  std::multiset<double> out;
  if (auto clock = control("clock"))
    for (const auto& s : (*clock)["sleepers"]) out.insert(s["remaining"].get<double>());
  return out;
}

bool Headless::parked(double seconds, std::size_t count, std::chrono::milliseconds timeout) {
  // count() compares doubles exactly, so `seconds` must equal the reported remaining time to the
  // last bit.
  return eventually([&] { return sleepers().count(seconds) >= count; }, timeout);
}

bool Headless::eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout gives the condition one chance.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<json> Headless::lines() const {
  // Returns a copy, so events(), deliveries() and logs() can filter without holding the lock
  // against the reader.
  std::lock_guard g(mutex_);
  return lines_;
}

std::vector<std::string> Headless::line_texts() const {
  std::lock_guard g(mutex_);
  return texts_;
}

std::vector<json> Headless::events(std::string_view name) const {
  std::vector<json> out;
  for (const auto& j : lines())
    if (j.is_object() && j.contains("event") && (name.empty() || j["event"] == name)) out.push_back(j);
  return out;
}

std::vector<json> Headless::deliveries(std::string_view event) const {
  std::vector<json> out;
  for (const auto& j : lines())
    if (j.is_object() && j.contains("deliver") && (event.empty() || j["deliver"]["event"] == event))
      out.push_back(j["deliver"]);
  return out;
}

std::vector<json> Headless::logs() const {
  std::vector<json> out;
  for (const auto& j : lines())
    if (j.is_object() && j.contains("log")) out.push_back(j["log"]);
  return out;
}

// The closed input is the program's cue to end; the reader keeps emptying the output meanwhile, so
// a full pipe cannot stall its exit. Joining the reader last means that the complete lines are in
// lines_ on return. A second call finds no pid and gives -1.
int Headless::finish(std::chrono::milliseconds timeout) {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  if (pid_ <= 0) return -1;
  int status = wait_child(pid_, timeout);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  return status;
}

int Headless::run_once(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env,
                       std::chrono::milliseconds timeout, std::string* output) {
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto s = spawn(argv, env, false);
  std::string text;
  // Reads while the child runs: one that writes more than the pipe holds would otherwise block and
  // run into the timeout.
  std::thread drain([&] {
    char chunk[4096];
    for (;;) {
      ssize_t n = read(s.out_fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
  });
  int status = wait_child(s.pid, timeout);
  drain.join();
  close(s.out_fd);
  if (output) *output = std::move(text);
  return status;
}

json window_state(Headless& app, const std::string& label) {
  auto w = app.control("dump", {{"what", "windows"}});
  if (!w || !w->contains(label)) return nullptr;
  return (*w)[label];
}

std::uint64_t wav_audio_ms(const std::filesystem::path& wav) {
  const auto bytes = std::filesystem::file_size(wav);
  // A file of 96044 bytes holds 96000 / 2 = 48000 samples, hence 48000 * 1000 / 48000 = 1000 ms.
  // Multiplying first keeps the fraction of a second that whole-number division would drop.
  return (bytes - 44) / 2 * 1000 / 48000;
}

}  // namespace brunq::test
