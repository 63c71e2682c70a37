/*
 * Filters log records and hands them to the console, the observers and a report sink.
 * Filter::parse turns directive text into a list; init puts that filter and a console logger into
 * one mutex-guarded State and stores the filter's most verbose level in g_gate, which the header's
 * templates read without the lock. A record that passes the gate reaches write, which copies what
 * it needs from State under the mutex and delivers after releasing it. Logging works before init
 * too: State starts with the default filter, and output goes to stderr through fprintf.
 */
#include "base/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

namespace brunq::base::log {

// Matches kDefaultFilter, whose most verbose level is info, so the gate and State's filter agree
// before init runs.
std::atomic<int> g_gate{static_cast<int>(Level::info)};

namespace {

struct State {
  std::mutex mutex;
  Filter filter = Filter::parse(kDefaultFilter);
  std::shared_ptr<spdlog::logger> console;
  std::shared_ptr<ReportSink> report;
  // Replaced whole on change, so a record only copies pointers, never the lists themselves.
  std::shared_ptr<const std::vector<Observer>> observers = std::make_shared<std::vector<Observer>>();
  std::shared_ptr<const std::function<void(const Record&)>> test_console;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    case Level::off: break;
  }
  return spdlog::level::off;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty target is refused, so "=debug" is reported as an error instead of becoming a default
// directive.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::off: return "off";
    case Level::error: return "error";
    case Level::warn: return "warn";
    case Level::info: return "info";
    case Level::debug: return "debug";
    case Level::trace: return "trace";
  }
  return "off";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string t(text);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "off") return Level::off;
  if (t == "error") return Level::error;
  if (t == "warn" || t == "warning") return Level::warn;
  if (t == "info") return Level::info;
  if (t == "debug") return Level::debug;
  if (t == "trace") return Level::trace;
  return std::nullopt;
}

Filter Filter::parse(std::string_view directives) {
  Filter f;
  size_t pos = 0;
  while (pos <= directives.size()) {
    size_t comma = directives.find(',', pos);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view part = trim(directives.substr(pos, comma - pos));
    // With no comma left this becomes size + 1, which ends the loop: for "warn" that is 5 against
    // a size of 4.
    pos = comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first, so "debug" sets the default level while
      // "brunq_native" becomes a target at trace.
      if (auto lvl = parse_level(part)) {
        f.directives_.push_back({"", *lvl});
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), Level::trace});
      } else {
        f.errors_.emplace_back(part);
      }
      continue;
    }
    std::string_view target = trim(part.substr(0, eq));
    auto lvl = parse_level(trim(part.substr(eq + 1)));
    if (!lvl || !valid_target(target) || part.find('=', eq + 1) != std::string_view::npos) {
      f.errors_.emplace_back(part);
      continue;
    }
    f.directives_.push_back({std::string(target), *lvl});
  }
  // Nothing usable: everything at error, as a logger with an empty filter does.
  if (f.directives_.empty()) f.directives_.push_back({"", Level::error});
  return f;
}

// With the default filter, an info record for "brunq_desktop_lib::store" matches both the empty
// target and "brunq_desktop_lib"; the longer one decides, and 3 <= 3 lets it through. The same
// record for a target "net" matches just the empty one and fails 3 <= 2.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool match = d.target.empty() || target.starts_with(d.target);
    if (!match) continue;
    // The longest target wins; among equals, the later directive.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best) return false;
  return static_cast<int>(level) <= static_cast<int>(best->level);
}

Level Filter::max_level() const {
  Level m = Level::off;
  for (const auto& d : directives_)
    if (static_cast<int>(d.level) > static_cast<int>(m)) m = d.level;
  return m;
}

ColorMode parse_color_mode(const char* value) {
  if (!value) return ColorMode::automatic;
  std::string_view v(value);
  if (v == "always") return ColorMode::always;
  if (v == "never") return ColorMode::never;
  return ColorMode::automatic;
}

Options options_from_env() {
  Options o;
  if (const char* f = std::getenv("BRUNQ_LOG"); f && *f) o.filter = f;
  o.color = parse_color_mode(std::getenv("BRUNQ_LOG_STYLE"));
  return o;
}

void init(const Options& options) {
  auto& s = state();
  Filter filter = Filter::parse(options.filter);
  for (const auto& bad : filter.errors())
    std::fprintf(stderr, "warning: invalid logging directive '%s', ignoring it\n", bad.c_str());
  spdlog::color_mode mode = options.color == ColorMode::always  ? spdlog::color_mode::always
                            : options.color == ColorMode::never ? spdlog::color_mode::never
                                                                : spdlog::color_mode::automatic;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  auto logger = std::make_shared<spdlog::logger>("brunq", sink);
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$] %v", spdlog::pattern_time_type::utc);
  // The filter has already decided by the time write reaches the logger; spdlog's own default
  // level of info would drop debug and trace records.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  std::lock_guard g(s.mutex);
  s.filter = std::move(filter);
  s.console = std::move(logger);
  // Stored while the mutex is held, so concurrent init calls leave gate and filter in step. The
  // gate also bounds the report sink: with the filter "error" it is 1, and a call to warn() stops
  // before write.
  g_gate.store(static_cast<int>(s.filter.max_level()));
}

void set_report_sink(std::shared_ptr<ReportSink> sink) {
  auto& s = state();
  std::lock_guard g(s.mutex);
  s.report = std::move(sink);
}

void add_observer(Observer observer) {
  auto& s = state();
  std::lock_guard g(s.mutex);
  // Copied, because a write on another thread may still be iterating the current list outside the
  // mutex.
  auto next = std::make_shared<std::vector<Observer>>(*s.observers);
  next->push_back(std::move(observer));
  s.observers = std::move(next);
}

void set_console_for_tests(std::function<void(const Record&)> fn) {
  auto& s = state();
  std::lock_guard g(s.mutex);
  // An empty function clears the replacement, and records go to the console again.
  s.test_console = fn ? std::make_shared<const std::function<void(const Record&)>>(std::move(fn)) : nullptr;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> console;
  std::shared_ptr<ReportSink> report;
  std::shared_ptr<const std::vector<Observer>> observers;
  std::shared_ptr<const std::function<void(const Record&)>> test_console;
  bool shown;
  {
    // Held just for the filter check and the pointer copies. The callbacks below run without it,
    // so an observer or sink can call back into this module without deadlocking on the mutex, and
    // the copied pointers keep their objects alive if a setter swaps them meanwhile.
    std::lock_guard g(s.mutex);
    shown = s.filter.enabled(level, target);
    console = s.console;
    report = s.report;
    if (shown) observers = s.observers;
    test_console = s.test_console;
  }
  // Holds views into the caller's strings, so a receiver that keeps a record past its call must
  // copy the text.
  Record rec{level, target, message};
  if (shown) {
    if (test_console) {
      (*test_console)(rec);
    } else if (console) {
      // The message is passed as an argument, so braces inside it are not read as format fields.
      console->log(to_spdlog(level), "{}: {}", target, message);
    } else {
      std::fprintf(stderr, "[%s] %.*s: %.*s\n", level_name(level).data(), static_cast<int>(target.size()),
                   target.data(), static_cast<int>(message.size()), message.data());
    }
    for (const auto& o : *observers) o(rec);
  }
  // The reporting side maps by level only, whatever the console filter said.
  if (report) report->on_record(rec);
}

}  // namespace brunq::base::log
