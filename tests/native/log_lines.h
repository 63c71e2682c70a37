// Log records that pass the console filter, kept for one test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace brunq::native::test {

// The console hook holds a pointer to this object, so it can't be copied and must outlive the
// logging it watches.
class LogLines {
 public:
  LogLines() {
    base::log::init({.filter = "warn,brunq_native=info"});
    base::log::set_console_for_tests([this](const base::log::Record& r) {
      // The lock lets records arrive from other threads while a test calls lines().
      std::lock_guard g(m_);
      lines_.push_back(std::string(base::log::level_name(r.level)) + " " + std::string(r.target) + " " +
                       std::string(r.message));
    });
  }
  // The hook is taken out before the members it writes to are destroyed.
  ~LogLines() { base::log::set_console_for_tests(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace brunq::native::test
