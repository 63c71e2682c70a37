// The navigation guard's local pages: a development build admits a development server on localhost, any other
// build refuses every page there and opens none of them elsewhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/navigation.h"
#include "host/fake/fake_host.h"

namespace brunq::app {
namespace {

using host::NavigationDecision;

TEST(NavigationGuard, OnlyADevelopmentBuildAdmitsPagesOnLocalhost) {
  host::FakeHost fake;
  std::vector<std::string> emitted;
  fake.on_emit = [&](const host::FakeHost::Emitted& e) { emitted.push_back(e.event); };
  const char* local[] = {"http://localhost:1420/", "http://127.0.0.1:1420/src/main", "https://localhost/assets/app.js",
                         "http://localhost:1420/@vite/client", "http://127.0.0.1/settings", "ftp://localhost/file"};
  for (const char* url : local) {
    for (const char* window : {"main", "panel"}) {
      EXPECT_EQ(on_navigation(fake, window, url, LocalPages::refused), NavigationDecision::deny) << window << " " << url;
    }
  }
  EXPECT_EQ(fake.dump("opened"), nlohmann::json::array());
  EXPECT_TRUE(emitted.empty());

  // Our own pages and the outside world are treated alike in every build.
  EXPECT_EQ(on_navigation(fake, "main", "brunq-ui://localhost/index.html", LocalPages::refused),
            NavigationDecision::allow);
  EXPECT_EQ(on_navigation(fake, "main", "https://example.org/", LocalPages::refused), NavigationDecision::deny);
  EXPECT_EQ(fake.dump("opened"), nlohmann::json::array({"https://example.org/"}));

  EXPECT_EQ(on_navigation(fake, "main", "http://localhost:1420/", LocalPages::development_server),
            NavigationDecision::allow);
  EXPECT_EQ(kBuildLocalPages, base::build::kEnvironmentId == 0 ? LocalPages::development_server : LocalPages::refused);
}

}  // namespace
}  // namespace brunq::app
