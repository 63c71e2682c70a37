/*
 * Answers questions about test switches by reading the environment, behind a compile-time flag
 * that is checked before getenv is reached. The yes/no switches share one strict helper; nothing
 * is cached, so a later call sees a changed variable.
 */
#include "base/test_settings.h"

#include <cstdlib>
#include <string_view>

#include "base/build_config.h"

namespace brunq::base {

namespace {

bool switched_on(const char* name) {
  if constexpr (!build::kTestBuild) return false;
  const char* v = std::getenv(name);
  // Just the exact text "1" switches on; "true", "01" or an empty value leaves it off.
  return v && std::string_view(v) == "1";
}

}  // namespace

std::optional<std::string> test_setting(const char* name) {
  if constexpr (!build::kTestBuild) return std::nullopt;
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool short_fixed_waits() { return switched_on("BRUNQ_TEST_WAITS"); }

std::chrono::steady_clock::duration fixed_wait(std::chrono::steady_clock::duration normal) {
  // A normal wait of 2 s becomes 100 ms.
  return short_fixed_waits() ? normal / 20 : normal;
}

bool run_without_library() { return switched_on("BRUNQ_TEST_NO_LIBRARY"); }

bool accepts_automation() { return switched_on("BRUNQ_TEST_AUTOMATION"); }

std::string dictation_origin() {
  if constexpr (build::kTestBuild) {
    if (const char* v = std::getenv("BRUNQ_TEST_DICTATION_ORIGIN")) return v;
  }
  return "wss://stt-rt.soniox.com";
}

}  // namespace brunq::base
