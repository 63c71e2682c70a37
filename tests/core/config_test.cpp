/*
 * Checks how the addresses in the app configuration are formed, from trailing slashes to the
 * release feed and the environment override, and that the configuration is repeatable.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brunq::core {
namespace {

TEST(AppConfig, TrailingSlashesAreAllRemoved) {
  EXPECT_EQ(strip_trailing_slashes("https://api.example.test///"), "https://api.example.test");
  EXPECT_EQ(strip_trailing_slashes("https://api.example.test/"), "https://api.example.test");
  EXPECT_EQ(strip_trailing_slashes("https://api.example.test"), "https://api.example.test");
  EXPECT_EQ(strip_trailing_slashes("///"), "");
}

TEST(AppConfig, ReleaseFeedNamesThisPlatform) {
  EXPECT_EQ(release_feed_url("https://releases.example.test/", "linux"),
            "https://releases.example.test/releases/linux/latest.json");
  auto c = app_config();
  ASSERT_TRUE(c.update_feed);
  EXPECT_TRUE(c.update_feed->ends_with("/releases/linux/latest.json"));
  EXPECT_EQ(c.update_feed->find("//", 8), std::string::npos);
}

TEST(AppConfig, IdentifierAndRepeatability) {
  auto a = app_config();
  EXPECT_EQ(a.app_id, "io.brunq.desktop");
  EXPECT_EQ(a, app_config());
}

TEST(AppConfig, TestBuildsTakeTheApiUrlOverride) {
  // The variable must be set before app_config() runs, and the override loses its trailing slash
  // too.
  test::ScopedEnv env("BRUNQ_API_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(app_config().api_base_url, "http://127.0.0.1:9");
}

}  // namespace
}  // namespace brunq::core
