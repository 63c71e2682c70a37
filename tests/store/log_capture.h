// Captures the log records that pass the console filter, for one test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace brunq::store::test {

// Log records seen by the console, captured for one test.
class LogCapture {
 public:
  LogCapture() {
    base::log::init({.filter = "warn,brunq_desktop_lib=info"});
    base::log::set_console_for_tests([this](const base::log::Record& r) {
      std::lock_guard g(m_);
      lines_.push_back(std::string(base::log::level_name(r.level)) + " " + std::string(r.target) + " " +
                       std::string(r.message));
    });
  }
  ~LogCapture() { base::log::set_console_for_tests(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace brunq::store::test
