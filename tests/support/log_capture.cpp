/*
 * Routes the records that pass the console filter through a callback into lines_, under m_ because
 * other threads may log; the destructor removes the callback, which holds a pointer to this
 * object.
 */
#include "support/log_capture.h"

#include "base/log.h"

namespace brunq::test {

LogCapture::LogCapture(std::string_view filter) {
  base::log::init({.filter = std::string(filter)});
  base::log::set_console_for_tests([this](const base::log::Record& r) {
    std::lock_guard g(m_);
    lines_.push_back(std::string(base::log::level_name(r.level)) + " " + std::string(r.target) + " " +
                     std::string(r.message));
  });
}

LogCapture::~LogCapture() { base::log::set_console_for_tests(nullptr); }

std::vector<std::string> LogCapture::lines() {
  std::lock_guard g(m_);
  return lines_;
}

}  // namespace brunq::test
