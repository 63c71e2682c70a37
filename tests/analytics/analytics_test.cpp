// Recording analytics events and keeping the queue file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "analytics/analytics.h"
#include "support/temp_dir.h"
#include "support/uuid.h"

namespace brunq::analytics {
namespace {

using nlohmann::json;

json read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return json::parse(s.str());
}

class Analytics : public ::testing::Test {
 protected:
  Analytics() {
    **analytics.queue_path.lock() = dir / "analytics-queue.json";
    **analytics.distinct_id.lock() = "anon-1";
  }
  test::TempDir dir;
  AnalyticsState analytics{std::string("phc_test")};
};

TEST_F(Analytics, AnEventCarriesTheCommonPropertiesAndIsSaved) {
  **analytics.language.lock() = "de";
  capture_event(analytics, "Application Installed", json{{"platform", "windows"}, {"x", 1}});
  auto q = read_json(dir / "analytics-queue.json");
  ASSERT_EQ(q.size(), 1u);
  const json& e = q[0];
  EXPECT_EQ(e["event"], "Application Installed");
  EXPECT_THAT(e["uuid"].get<std::string>(), ::testing::MatchesRegex(test::kUuidV4Pattern));
  EXPECT_EQ(e["timestamp"].get<std::string>().back(), 'Z');
  const json& p = e["properties"];
  EXPECT_EQ(p["x"], 1);
  EXPECT_EQ(p["platform"], "linux");
  EXPECT_EQ(p["$os"], "Linux");
  EXPECT_EQ(p["$lib"], "brunq-desktop");
  EXPECT_EQ(p["app_language"], "de");
  EXPECT_EQ(p["distinct_id"], "anon-1");
  EXPECT_EQ(p["$process_person_profile"], false);
  EXPECT_GE(p["cpu_cores"].get<int>(), 1);
}

TEST_F(Analytics, TheQueueKeepsTheNewest500) {
  {
    auto q = analytics.queue.lock();
    for (int i = 0; i < 500; ++i) (*q)->push_back(json{{"n", i}});
  }
  capture_event(analytics, "last", json(nullptr));
  auto saved = read_json(dir / "analytics-queue.json");
  ASSERT_EQ(saved.size(), 500u);
  EXPECT_EQ(saved[0]["n"], 1);
  EXPECT_EQ(saved[499]["event"], "last");
  EXPECT_EQ((**analytics.queue.lock()).size(), 500u);
  EXPECT_FALSE(std::filesystem::exists(dir / "analytics-queue.json.tmp"));
}

TEST_F(Analytics, WithoutAKeyNothingIsRecorded) {
  AnalyticsState dev{std::nullopt};
  **dev.queue_path.lock() = dir / "analytics-queue.json";
  capture_event(dev, "Application Installed", json::object());
  EXPECT_TRUE((**dev.queue.lock()).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "analytics-queue.json"));
}

}  // namespace
}  // namespace brunq::analytics
