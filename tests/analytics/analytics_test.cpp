// Recording analytics events, the identity they carry, and keeping the queue and identity files.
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

// A file that is missing or cannot be opened reads as an empty string, since the stream then
// inserts nothing. The identity tests rely on that: two equal reads of "analytics.json" also hold
// when no file was ever written.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Parsing throws on empty text, so a queue file that was never written fails the test here instead
// of passing as an empty queue.
json read_json(const std::filesystem::path& p) { return json::parse(read_text(p)); }

class Analytics : public ::testing::Test {
 protected:
  // Both paths point into the temporary folder before any event is recorded, so saving stays
  // inside it. The anonymous id is set in memory alone, which means "analytics.json" does not
  // exist until the code under test writes it.
  Analytics() {
    **analytics.queue_path.lock() = dir / "analytics-queue.json";
    **analytics.identity_path.lock() = dir / "analytics.json";
    (*analytics.identity.lock())->anonymous_id = "anon-1";
  }
  // Returns a copy made under the lock, so a test can hold it as a snapshot while later calls
  // change the queue.
  std::vector<json> queue() { return **analytics.queue.lock(); }
  // The events recorded since the last call.
  std::vector<json> recorded() {
    // `seen_` is an index into the queue, so this works only while the queue grows. After a prune
    // or a trim it could point past the end; the tests that shrink the queue compare `queue()`
    // instead.
    auto q = queue();
    std::vector<json> fresh(q.begin() + static_cast<std::ptrdiff_t>(seen_), q.end());
    seen_ = q.size();
    return fresh;
  }
  Identity identity() { return **analytics.identity.lock(); }

  test::TempDir dir;
  AnalyticsState analytics{std::string("phc_test")};
  std::size_t seen_ = 0;
};

TEST_F(Analytics, AnEventCarriesTheCommonPropertiesAndIsSaved) {
  **analytics.language.lock() = "de";
  // The caller passes "windows" as the platform and "linux" is expected below: common properties
  // win over the caller's, while an unknown one such as "x" passes through.
  capture_event(analytics, "Application Installed", json{{"platform", "windows"}, {"x", 1}});
  auto q = read_json(dir / "analytics-queue.json");
  ASSERT_EQ(q.size(), 1u);
  const json& e = q[0];
  EXPECT_EQ(e["event"], "Application Installed");
  EXPECT_THAT(e["uuid"].get<std::string>(), ::testing::MatchesRegex(test::kUuidV4Pattern));
  EXPECT_THAT(e["timestamp"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z"));
  const json& p = e["properties"];
  EXPECT_EQ(p["x"], 1);
  EXPECT_EQ(p["platform"], "linux");
  EXPECT_EQ(p["$os"], "Linux");
  EXPECT_EQ(p["$lib"], "brunq-desktop");
  // The version is pinned as text, so this expectation has to move together with the application's
  // version.
  EXPECT_EQ(p["$lib_version"], "0.3.0");
  EXPECT_EQ(p["app_language"], "de");
  EXPECT_GE(p["cpu_cores"].get<int>(), 1);
}

TEST_F(Analytics, TheIdentityFieldsFollowWhoTheEventIsAbout) {
  struct Case {
    std::optional<std::string> user, organization;
    json distinct_id, person_profile, groups;  // null: absent
  };
  // Null stands for an absent key and differs from false: an anonymous event carries
  // `$process_person_profile` false, whereas an event of a known user lacks the key altogether.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "anon-1", false, nullptr},
      // A workspace without a user is not a group of anyone yet.
      {std::nullopt, "o1", "anon-1", false, nullptr},
      {"u1", std::nullopt, "u1", nullptr, nullptr},
      {"u1", "o1", "u1", nullptr, json{{"organization", "o1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distinct_id.dump() + " " + c.groups.dump());
    {
      // The inner block releases the identity lock before `capture_event`, which needs the same
      // lock to read who the event is about.
      auto g = analytics.identity.lock();
      (*g)->user_id = c.user;
      (*g)->organization_id = c.organization;
    }
    // Callers cannot speak for the identity.
    capture_event(analytics, "ask_sent",
                  json{{"distinct_id", "x"}, {"$process_person_profile", true}, {"$groups", {{"organization", "y"}}}});
    json p = recorded().at(0)["properties"];
    EXPECT_EQ(p["distinct_id"], c.distinct_id);
    EXPECT_EQ(p.value("$process_person_profile", json(nullptr)), c.person_profile);
    EXPECT_EQ(p.value("$groups", json(nullptr)), c.groups);
  }
}

TEST_F(Analytics, IdentifySequencesRecordWhatChanged) {
  **analytics.language.lock() = "fr";
  std::string file_before = read_text(dir / "analytics.json");  // setup's file; empty in this fixture

  // Signing in records two events in a fixed order: first the one tying "anon-1" to the user, then
  // the one naming the workspace. Both ids are new here, so both are due.
  identify(analytics, "u1", "o1");
  auto first = recorded();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["event"], "$identify");
  EXPECT_EQ(first[0]["properties"]["$anon_distinct_id"], "anon-1");
  EXPECT_EQ(first[0]["properties"]["$set"], (json{{"app_language", "fr"}}));
  EXPECT_EQ(first[0]["properties"]["distinct_id"], "u1");
  EXPECT_EQ(first[0]["properties"]["$groups"], (json{{"organization", "o1"}}));
  EXPECT_FALSE(first[0]["properties"].contains("$process_person_profile"));
  EXPECT_EQ(first[1]["event"], "$groupidentify");
  EXPECT_EQ(first[1]["properties"]["$group_type"], "organization");
  EXPECT_EQ(first[1]["properties"]["$group_key"], "o1");

  // The same user and workspace again is no change, so nothing is queued. The next call changes
  // the workspace alone and therefore yields just the group event.
  identify(analytics, "u1", "o1");
  EXPECT_TRUE(recorded().empty());

  identify(analytics, "u1", "o2");
  auto moved = recorded();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["event"], "$groupidentify");
  EXPECT_EQ(moved[0]["properties"]["$group_key"], "o2");

  // Leaving the workspace records nothing: there is no group to name.
  identify(analytics, "u1", std::nullopt);
  EXPECT_TRUE(recorded().empty());

  // Another user: a fresh anonymous id, kept in memory only.
  identify(analytics, "u2", std::nullopt);
  auto switched = recorded();
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0]["event"], "$identify");
  std::string fresh = switched[0]["properties"]["$anon_distinct_id"];
  EXPECT_THAT(fresh, ::testing::MatchesRegex(test::kUuidV4Pattern));
  EXPECT_EQ(identity().anonymous_id, fresh);
  // Both reads are empty, which shows that none of the identify calls above wrote the identity
  // file, not even the switch to another user.
  EXPECT_EQ(read_text(dir / "analytics.json"), file_before);
}

TEST_F(Analytics, AResetAfterAUserWritesANewAnonymousIdAndAResetWhileAnonymousChangesNothing) {
  // Removing a missing file is no error; it makes sure that a file found after the next call was
  // written by that call.
  std::filesystem::remove(dir / "analytics.json");
  identify(analytics, std::nullopt, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "analytics.json"));
  EXPECT_EQ(identity().anonymous_id, "anon-1");

  identify(analytics, "u1", "o1");
  // The result is dropped on purpose: the call moves `seen_` past the two sign-in events, so the
  // check after the reset sees only what the reset recorded.
  recorded();
  identify(analytics, std::nullopt, std::nullopt);
  EXPECT_TRUE(recorded().empty());
  Identity after = identity();
  EXPECT_THAT(after.anonymous_id, ::testing::MatchesRegex(test::kUuidV4Pattern));
  EXPECT_FALSE(after.user_id);
  EXPECT_FALSE(after.organization_id);
  // The file holds the anonymous id and nothing else; the user and workspace ids are not written
  // to it.
  EXPECT_EQ(read_text(dir / "analytics.json"), (json{{"anonymous_id", after.anonymous_id}}.dump()));

  // Events after the reset are anonymous again, under the new id.
  capture_event(analytics, "folder_created", json(nullptr));
  json p = recorded().at(0)["properties"];
  EXPECT_EQ(p["distinct_id"], after.anonymous_id);
  EXPECT_EQ(p["$process_person_profile"], false);

  std::string written = read_text(dir / "analytics.json");
  identify(analytics, std::nullopt, std::nullopt);
  EXPECT_EQ(read_text(dir / "analytics.json"), written);
}

TEST_F(Analytics, APoisonedLockDropsTheEvent) {
  // Only the identity lock is poisoned. The queue's own lock still works, so its emptiness below
  // is a real observation.
  analytics.identity.poison();
  capture_event(analytics, "ask_sent", json::object());
  identify(analytics, "u1", "o1");
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "analytics-queue.json"));

  // The second state has the queue poisoned instead, so its content cannot be checked; the test
  // asks merely that the call returns and the lock stays poisoned.
  AnalyticsState other{std::string("phc_test")};
  other.queue.poison();
  capture_event(other, "ask_sent", json::object());  // dropped, without blocking or throwing
  EXPECT_TRUE(other.queue.is_poisoned());
}

TEST_F(Analytics, PruningRemovesTheSentEventsOnly) {
  capture_event(analytics, "a", json::object());
  capture_event(analytics, "b", json::object());
  // The snapshot is taken before "during" is recorded, as an upload would take its batch. Pruning
  // matches by uuid, so "during" and the event without a uuid both stay, in their order.
  auto sent = queue();
  capture_event(analytics, "during", json::object());
  (*analytics.queue.lock())->push_back(json{{"event", "no uuid"}});
  prune_analytics_queue(analytics, sent);
  auto left = read_json(dir / "analytics-queue.json");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["event"], "during");
  EXPECT_EQ(left[1]["event"], "no uuid");
  EXPECT_EQ(json(queue()), left);
}

TEST_F(Analytics, TheQueueKeepsTheNewest500) {
  {
    // Pushing straight into the queue skips `capture_event`, so neither trimming nor saving
    // happens for these 500. The one real event makes 501, and the oldest, n = 0, drops out,
    // leaving n = 1 in front.
    auto q = analytics.queue.lock();
    for (int i = 0; i < 500; ++i) (*q)->push_back(json{{"n", i}});
  }
  capture_event(analytics, "last", json(nullptr));
  auto saved = read_json(dir / "analytics-queue.json");
  ASSERT_EQ(saved.size(), 500u);
  EXPECT_EQ(saved[0]["n"], 1);
  EXPECT_EQ(saved[499]["event"], "last");
  EXPECT_EQ(queue().size(), 500u);
  EXPECT_FALSE(std::filesystem::exists(dir / "analytics-queue.json.tmp"));
}

TEST_F(Analytics, WithoutAKeyNothingIsRecorded) {
  // The queue path is set all the same, so the missing file below is due to the missing key and
  // not to a missing path.
  AnalyticsState dev{std::nullopt};
  **dev.queue_path.lock() = dir / "analytics-queue.json";
  capture_event(dev, "Application Installed", json::object());
  identify(dev, "u1", "o1");
  EXPECT_TRUE((**dev.queue.lock()).empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "analytics-queue.json"));
}

}  // namespace
}  // namespace brunq::analytics
