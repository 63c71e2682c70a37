// Captures the log records that pass the console filter, for one test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::test {

// The console filter the application's own tests capture with.
inline constexpr std::string_view kAppLogFilter = "warn,brunq_desktop_lib=info";

// Sets up logging with `filter` and keeps each record the console would print as "<level> <target> <message>".
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = kAppLogFilter);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines();

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace brunq::test
