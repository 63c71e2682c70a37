// Stored service answers: per-account trim, replacement, clearing and parsing.
#include <gtest/gtest.h>

#include "store/store.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "sqlite_helpers.h"

namespace brunq::store {
namespace {

using brunq::test::LogCapture;
using test::RawDb;

// Checks how the store keeps service answers: pages are looked up by user, organization and path,
// trimmed per user, and removed singly, by user or all together. CacheLibrary gives a test its own
// database file and a clock that moves one millisecond per call, which makes the eviction order
// predictable. Tests write through the store and count rows through a raw connection to the same
// file. The clock callback captures this, so the struct must stay where it was built.
struct CacheLibrary {
  CacheLibrary() {
    store = *open_store(dir / "brunq.sqlite");
    // Every store gets a later time, one millisecond apart, so "oldest" is well defined.
    store->set_clock_for_tests([this] { return base::SystemTime{} + std::chrono::hours(24 * 365 * 56) + std::chrono::milliseconds(tick++); });
  }
  brunq::test::TempDir dir;
  // Declared after dir, so this reference is released before dir is destroyed.
  std::shared_ptr<Store> store;
  std::int64_t tick = 0;
  RawDb raw() { return RawDb(dir / "brunq.sqlite"); }
};

TEST(PageCache, FourHundredAndFirstPageEvictsTheOwnersOldest) {
  CacheLibrary lib;
  // The oldest row in the table, but another user's: it has to survive the trim of u1.
  lib.store->put_cached_page("u2", "o1", "/theirs-old", "{}");
  for (int i = 0; i < 400; ++i)
    lib.store->put_cached_page("u1", i % 2 ? "o1" : "o2", "/p/" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}");
  lib.store->put_cached_page("u2", "o1", "/theirs-new", "{}");
  auto raw = lib.raw();
  EXPECT_EQ(raw.integer("SELECT count(*) FROM page_cache WHERE owner_user_id = 'u1'"), 400);

  lib.store->put_cached_page("u1", "o3", "/p/400", "{}");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM page_cache WHERE owner_user_id = 'u1'"), 400);
  // The new page belongs to o3, yet o2 loses /p/0: the limit of 400 counts a user's pages across
  // organizations.
  EXPECT_EQ(lib.store->get_cached_page("u1", "o2", "/p/0"), std::nullopt);
  EXPECT_EQ(lib.store->get_cached_page("u1", "o1", "/p/1"), "{\"n\":1}");
  EXPECT_EQ(lib.store->get_cached_page("u1", "o3", "/p/400"), "{}");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM page_cache WHERE owner_user_id = 'u2'"), 2);

  // Storing a kept key again refreshes it: it is no longer the oldest, so /p/2 goes next.
  lib.store->put_cached_page("u1", "o1", "/p/1", "{\"n\":\"again\"}");
  EXPECT_EQ(raw.integer("SELECT count(*) FROM page_cache WHERE owner_user_id = 'u1'"), 400);
  lib.store->put_cached_page("u1", "o1", "/p/401", "{}");
  EXPECT_EQ(lib.store->get_cached_page("u1", "o1", "/p/1"), "{\"n\":\"again\"}");
  EXPECT_EQ(lib.store->get_cached_page("u1", "o2", "/p/2"), std::nullopt);
}

TEST(PageCache, DeleteClearAndClearAll) {
  CacheLibrary lib;
  for (auto user : {"u1", "u2"})
    for (auto org : {"o1", "o2"}) lib.store->put_cached_page(user, org, "/meetings", "[1]");
  // Capturing starts after the setup writes, so the empty log at the end covers the misses, the
  // delete and the clears.
  LogCapture logs;
  EXPECT_EQ(lib.store->get_cached_page("u1", "o1", "/never"), std::nullopt);
  lib.store->delete_cached_page("u1", "o1", "/meetings");
  EXPECT_EQ(lib.store->get_cached_page("u1", "o1", "/meetings"), std::nullopt);
  EXPECT_EQ(lib.store->get_cached_page("u1", "o2", "/meetings"), "[1]");
  lib.store->clear_cached_pages("u1");
  auto raw = lib.raw();
  EXPECT_EQ(raw.rows("SELECT owner_user_id, organization_id FROM page_cache ORDER BY 2"),
            (std::vector<std::vector<std::string>>{{"u2", "o1"}, {"u2", "o2"}}));
  lib.store->clear_all_cached_pages();
  EXPECT_EQ(raw.integer("SELECT count(*) FROM page_cache"), 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(PageCache, ParseCachedPage) {
  EXPECT_EQ(parse_cached_page(std::nullopt), std::nullopt);
  EXPECT_EQ(parse_cached_page(std::string(" {\"a\": [1, 2]}\n")), (nlohmann::json{{"a", {1, 2}}}));
  // Valid JSON followed by other text is rejected whole, while the surrounding whitespace above is
  // accepted.
  EXPECT_EQ(parse_cached_page(std::string("{\"a\":1} x")), std::nullopt);
  EXPECT_EQ(parse_cached_page(std::string("not json")), std::nullopt);
  EXPECT_EQ(parse_cached_page(std::string("")), std::nullopt);
}

}  // namespace
}  // namespace brunq::store
