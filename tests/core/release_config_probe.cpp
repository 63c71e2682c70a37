// The configuration module as a release build compiles it (production, test option off; tests/core/CMakeLists.txt
// compiles it a second time so): with every test setting in the environment, nothing it answers may change.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/build_config.h"
#include "base/test_settings.h"
#include "core/config.h"

namespace {

namespace base = brunq::base;
namespace core = brunq::core;

// Each test setting with a value that takes effect in a test build.
struct Setting {
  const char* name;
  const char* value;
};
constexpr Setting kSettings[] = {
    {"BRUNQ_API_URL", "http://127.0.0.1:9"},
    {"BRUNQ_TEST_CA_FILE", "/tmp/test-ca.pem"},
    {"BRUNQ_ERROR_DSN", "http://0123456789abcdef0123456789abcdef@127.0.0.1:9/1"},
    {"BRUNQ_TEST_CREDENTIALS", "file:/tmp/credentials"},
    {"BRUNQ_TEST_RESOLVE", "api.brunq.io:443:127.0.0.1"},
    {"BRUNQ_TEST_WAITS", "1"},
    {"BRUNQ_TEST_NO_LIBRARY", "1"},
    {"BRUNQ_ANALYTICS_URL", "http://127.0.0.1:9"},
    {"BRUNQ_TEST_ANALYTICS_KEY", "phc_test"},
    {"BRUNQ_TEST_NATIVE", "fake"},
    {"BRUNQ_TEST_AUTOMATION", "1"},
    {"BRUNQ_TEST_DICTATION_ORIGIN", "wss://127.0.0.1:9"},
    {"BRUNQ_TEST_UPDATE_KEY", "dW50cnVzdGVkIGNvbW1lbnQ6IGF0dGFja2Vy"},
    {"BRUNQ_RELEASE_HOST", "https://127.0.0.1:9"},
    {"BRUNQ_WEB_APP_URL", "http://127.0.0.1:9"},
};

// Failed checks so far; main turns a count above zero into exit status 1.
int failures = 0;

// Prints the text of a check that failed and goes on, so that one run reports every broken answer
// instead of stopping at the first. The text names what went wrong, not what was wanted.
void expect(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  ++failures;
}

}  // namespace

int main() {
  // Both values are known at compile time, so a target built with the test option, or for another
  // environment, fails to compile instead of passing for the wrong configuration.
  static_assert(!base::build::kTestBuild && base::build::kEnvironmentId == 2, "compiled as a release build");
  // A setting left over in the caller's shell would otherwise slip into the baseline taken next,
  // and the comparison further down would prove nothing.
  for (const Setting& s : kSettings) unsetenv(s.name);
  // The baseline: the answers with no test setting present, kept to be compared with those given
  // once all of them are set.
  const core::AppConfig compiled = core::app_config();
  const std::string origin = base::dictation_origin();
  expect(compiled.api_base_url == core::strip_trailing_slashes(base::build::kApiBaseUrl), "the compiled API URL");
  expect(compiled.environment == core::Environment::production, "the production environment");

  // The last argument makes setenv replace a value that is already there. All settings are in
  // place before the first question, so the checks also cover their combined effect.
  for (const Setting& s : kSettings) setenv(s.name, s.value, 1);
  // A setting counts as ignored only if the lookup comes back empty although the variable is set;
  // a failure reads, for example, "BRUNQ_TEST_WAITS is read".
  for (const Setting& s : kSettings) expect(!base::test_setting(s.name), std::string(s.name) + " is read");
  expect(core::app_config() == compiled, "the configuration follows the environment");
  expect(base::dictation_origin() == origin, "BRUNQ_TEST_DICTATION_ORIGIN changes the dictation origin");
  expect(!base::short_fixed_waits(), "BRUNQ_TEST_WAITS shortens the waits");
  expect(!base::run_without_library(), "BRUNQ_TEST_NO_LIBRARY withholds the library");
  expect(!base::accepts_automation(), "BRUNQ_TEST_AUTOMATION admits automation");
  if (failures == 0) std::puts("the release configuration ignores every test setting");
  return failures == 0 ? 0 : 1;
}
