// Drives a brunq-headless process from a test: sends JSON lines, collects answers, events, deliveries and
// log records. Each instance gets its own XDG folders (data, config, cache, runtime) in a temporary folder.
//
//   brunq::test::Headless app;
//   auto info = app.invoke("app_info");                   // std::expected<json, json>: ok value or err
//   app.invoke("plugin:event|listen", {{"event", "brunq://open-path"}, {"handler", 1}});
//   app.control("deep_link", {{"urls", {"io.brunq.desktop://settings/help"}}});
//   auto ev = app.wait_event("brunq://open-path");        // {"event":..,"payload":..,"to":..}
//   EXPECT_EQ(app.finish(), 0);
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace brunq::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

class Headless {
 public:
  struct Options {
    std::vector<std::string> args;                           // after the program path
    std::vector<std::pair<std::string, std::string>> env;    // set or replaced in the child's environment
    std::optional<std::filesystem::path> home;               // XDG folders below it (default: own temp folder)
    std::string log_filter = "warn,brunq_desktop_lib=info,brunq_native=info";  // BRUNQ_LOG
    bool start = true;                                       // false: call start() yourself
  };

  Headless();
  explicit Headless(Options options);
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // The program: $BRUNQ_HEADLESS, else src/app/brunq-headless in the build tree that holds this test.
  static std::filesystem::path program();

  void start();

  // Sends one invoke or control line and returns its id.
  std::int64_t send_invoke(std::string_view command, json args = json::object(), std::string_view window = "main",
                           json extra = json::object());
  std::int64_t send_control(std::string_view control, json fields = json::object());
  void send_line(const std::string& line);

  // The answer line of `id`: {"id":..,"ok":..} / {"id":..,"err":..} / {"id":..,"bytes":..}. Fails the test
  // and returns null on time-out.
  json answer(std::int64_t id, std::chrono::milliseconds timeout = 30s);
  // Send and wait: the ok value, or the err value as the error.
  std::expected<json, json> invoke(std::string_view command, json args = json::object(),
                                   std::string_view window = "main", json extra = json::object());
  std::expected<json, json> control(std::string_view control, json fields = json::object());

  // {"control":"dump","what":what}: the ok value, or null (with a test failure) when it failed.
  json dump(std::string_view what = "windows");

  // The first line (from the start of the run) that matches; none on time-out. `match` must not call this
  // object (it runs under its lock).
  std::optional<json> wait_for(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout = 30s);
  // The first "event" line with this name (and target window, "*" for all, when given).
  std::optional<json> wait_event(std::string_view event, std::chrono::milliseconds timeout = 30s,
                                 std::optional<std::string_view> to = std::nullopt);
  // How many one-off start-up waits still sleep on the task clock after it moved `elapsed` seconds: the recovery
  // of unfinished meetings (10 s) and the take recovery (20 s); each ends once its time has come.
  static int startup_waits(double elapsed) { return (elapsed < 10 - 1e-6 ? 1 : 0) + (elapsed < 20 - 1e-6 ? 1 : 0); }
  // The task clock's sleepers, as remaining seconds (empty when the clock control fails).
  std::multiset<double> sleepers();
  // Waits until at least `count` sleepers of `seconds` are parked on the task clock (a launch may park more of
  // that length, such as a retry's wait, beside those a test waits for); false on time-out. A task
  // spawned at the launch parks its first wait a moment later, on a runtime thread: a clock advance that comes
  // before leaves that wait its whole length to go, so a test waits for it before it moves the clock.
  bool parked(double seconds, std::size_t count, std::chrono::milliseconds timeout = 30s);
  // Polls `cond` (which may call this object) until it holds; false on time-out.
  static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s);
  // The first log record whose message contains `text`.
  std::optional<json> wait_log(std::string_view text, std::chrono::milliseconds timeout = 30s);

  // Everything received so far, by kind.
  std::vector<json> lines() const;
  // The same lines as the program wrote them (member order included).
  std::vector<std::string> line_texts() const;
  std::vector<json> events(std::string_view name = {}) const;     // {"event","payload","to"}
  std::vector<json> deliveries(std::string_view event = {}) const;  // the "deliver" objects
  std::vector<json> logs() const;                                 // the "log" objects

  // Ends the input and waits for the process; its exit status (-1 on time-out, after killing it).
  int finish(std::chrono::milliseconds timeout = 60s);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_home() const { return home_ / "data"; }
  std::filesystem::path config_home() const { return home_ / "config"; }
  std::filesystem::path runtime_dir() const { return home_ / "run"; }
  // <data home>/io.brunq.desktop
  std::filesystem::path app_data_dir() const { return data_home() / "io.brunq.desktop"; }
  // The child's environment as this object builds it (for run_once with the same folders).
  std::vector<std::pair<std::string, std::string>> environment() const;

  // Runs the program once with these arguments and environment, without input; its exit status
  // (-1 on time-out). Its standard output is returned in `output` when given.
  static int run_once(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      std::chrono::milliseconds timeout = 30s, std::string* output = nullptr);

 private:
  void reader();

  Options options_;
  std::unique_ptr<TempDir> own_home_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  std::int64_t next_id_ = 1;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json> lines_;
  std::vector<std::string> texts_;
  bool closed_ = false;
};

// The "dump" of one window's state by its label; null when the program has no such window.
json window_state(Headless& app, const std::string& label);

// A take's WAV audio in whole milliseconds, from its length: 44-byte header, 16-bit mono at 48000 Hz.
std::uint64_t wav_audio_ms(const std::filesystem::path& wav);

}  // namespace brunq::test
