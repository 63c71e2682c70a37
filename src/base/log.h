// Logging with module-path targets ("brunq_desktop_lib::store", "brunq_native::capture::microphone").
//
// Records go to the console logger on standard error (which applies the filter's directives) and, when an
// error-reporting sink is installed, to that sink by level (see ReportSink). A global gate at the most
// verbose level the filter names drops records before they are formatted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::base::log {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

inline constexpr std::string_view kDefaultFilter = "warn,brunq_desktop_lib=info,brunq_native=info";

// The start-up trace: debug lines marking the steps before and around the main page's first paint (toolkit,
// library, keyring, assets, web process). Off unless the filter asks for this target.
inline constexpr std::string_view kStartupTarget = "brunq_desktop_lib::startup";

// Directives "level", "target=level" and "target" (= trace for that target), comma separated.
// A target matches a record whose target starts with it; the longest matching directive decides.
class Filter {
 public:
  static Filter parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive names: the global gate.
  Level max_level() const;
  // Directives that could not be parsed (reported by init, then skipped).
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  struct Directive {
    std::string target;  // empty: default
    Level level;
  };
  std::vector<Directive> directives_;
  std::vector<std::string> errors_;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// The error-reporting side of the logger chain. It sees every record that passes the global gate, whatever
// the console filter says, and routes by level only.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void on_record(const Record& record) = 0;
};

enum class ColorMode { automatic, always, never };
ColorMode parse_color_mode(const char* value);

struct Options {
  std::string filter{kDefaultFilter};
  ColorMode color = ColorMode::automatic;
};
// Options from the environment: BRUNQ_LOG (filter), BRUNQ_LOG_STYLE ("always", "never", else automatic).
Options options_from_env();

// Installs the console logger with these options; reports unparsable directives on standard error.
void init(const Options& options);
void set_report_sink(std::shared_ptr<ReportSink> sink);
// Observers see every record that the console filter lets through (the headless driver prints them).
using Observer = std::function<void(const Record&)>;
void add_observer(Observer observer);
// Replaces the console output (tests): records passing the filter are given to `fn` instead of stderr.
void set_console_for_tests(std::function<void(const Record&)> fn);

extern std::atomic<int> g_gate;
inline bool gate(Level level) { return static_cast<int>(level) <= g_gate.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (gate(Level::error)) write(Level::error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (gate(Level::warn)) write(Level::warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (gate(Level::info)) write(Level::info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (gate(Level::debug)) write(Level::debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (gate(Level::trace)) write(Level::trace, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace brunq::base::log
