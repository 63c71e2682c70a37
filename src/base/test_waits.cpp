/*
 * Settles on the first call whether waits are shortened; a variable changed after that has no
 * effect on this answer.
 */
#include "base/test_waits.h"

#include <cstdlib>
#include <string_view>

#include "base/build_config.h"

namespace brunq::base {

bool short_waits() {
  if constexpr (!build::kTestBuild) {
    return false;
  } else {
    static const bool shortened = [] {
      const char* v = std::getenv("BRUNQ_TEST_WAITS");
      return v && std::string_view(v) == "1";
    }();
    return shortened;
  }
}

}  // namespace brunq::base
