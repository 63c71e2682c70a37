// Purging one meeting: its rows, the cached answers that mention it, and its two folders, and nothing else,
// whatever the id holds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <set>

#include "content/content_state.h"
#include "content/purge.h"
#include "core/app_state.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brunq::content {
namespace {

namespace fs = std::filesystem;
using brunq::test::LogCapture;
using store::test::RawDb;

// Builds a real SQLite library and a small folder tree for four meetings, runs the purge on them
// and compares what is left with a snapshot taken before. The snapshots are plain sets of strings,
// and minus takes the expected losses out of them, so a loss too many or too few shows as a
// difference. Each test makes its own fixture, because a purge changes both the database and the
// tree.
struct Fixture {
  Fixture() {
    state = std::make_shared<core::AppState>(core::AppConfig{}, nullptr, std::nullopt);
    state->content = std::make_shared<ContentState>();
    auto s = store::open_store(dir / "brunq.sqlite");
    EXPECT_TRUE(s);
    state->store.set(*s);
    auto& store = **s;
    for (std::string m : {"m1", "m2", "a", "b"}) {
      store.upsert_meeting(m, "u1", std::nullopt, "t", "t", false);
      store.upsert_segment(m, {"seg-" + m, 0, 1, "words", "microphone", {}, {}, {}});
      store.insert_recording_row("take-" + m, m, "u1", 0, "/mic", std::nullopt);
      store.insert_screenshot_row("shot-" + m, m, "u1", 0, "/shot.png");
      store.upsert_notes(m, "u1", "notes", 0);
    }
    // The paths tell a literal match from a pattern. Inside a SQL LIKE pattern an unescaped % or _
    // would match all six pages, while as plain text % occurs only in the usage path and _ only in
    // the home page path.
    store.put_cached_page("u1", "o1", "/meetings/m1", "{}");
    store.put_cached_page("u2", "o9", "/meetings/M1/transcript", "{}");  // another account, other letter case
    store.put_cached_page("u1", "o1", "/meetings/m2", "{}");
    store.put_cached_page("u1", "o1", "/usage?share=50%", "{}");
    store.put_cached_page("u2", "o1", "/home_page", "{}");
    store.put_cached_page("u1", "o1", "/meetings/a/b", "{}");
    for (auto rel : {"recordings/m1/take.wav", "recordings/m2/take.wav", "recordings/a/b/take.wav",
                     "screenshots/m1/shot.png", "screenshots/m2/shot.png", "keep.txt"}) {
      fs::create_directories((dir / "data" / rel).parent_path());
      std::ofstream(dir / "data" / rel) << "x";
    }
  }

  void purge(const std::string& id, std::optional<std::string> recording = std::nullopt) {
    boost::asio::io_context io;
    // Answers which meeting is being recorded, with an empty value for none. The closure must live
    // past io.run(), because a coroutine lambda reads its captures through it.
    auto current = [recording]() -> boost::asio::awaitable<std::optional<std::string>> { co_return recording; };
    auto done = boost::asio::co_spawn(io, purge_meeting(state, dir / "data", id, current), boost::asio::use_future);
    io.run();
    done.get();
  }

  // Everything below the data folder, and every meeting-owned row and cached path.
  std::set<std::string> files() {
    std::set<std::string> out;
    // Folders are listed as well as files, so an emptied but undeleted folder would still show;
    // links are listed without being entered.
    for (auto& e : fs::recursive_directory_iterator(dir / "data")) out.insert(fs::relative(e.path(), dir / "data"));
    return out;
  }
  std::set<std::string> rows() {
    RawDb db(dir / "brunq.sqlite");
    std::set<std::string> out;
    for (auto [table, key] : {std::pair{"meetings", "id"}, {"transcript_segments", "meeting_id"},
                              {"meeting_recordings", "meeting_id"}, {"meeting_annotations", "meeting_id"},
                              {"meeting_notes", "meeting_id"}, {"page_cache", "path"}})
      for (auto& r : db.rows(std::string("SELECT ") + key + " FROM " + table)) out.insert(std::string(table) + ":" + r[0]);
    return out;
  }

  brunq::test::TempDir dir;
  std::shared_ptr<core::AppState> state;
};

std::set<std::string> minus(std::set<std::string> all, const std::set<std::string>& gone) {
  // A name that was not in the snapshot erases nothing and is reported, so a case cannot pass by
  // expecting a loss that could not happen.
  for (auto& g : gone) EXPECT_EQ(all.erase(g), 1u) << "fixture has no " << g;
  return all;
}

TEST(Purge, RemovesExactlyWhatTheIdNames) {
  struct Case {
    std::string id;
    std::set<std::string> rows_gone;
    std::set<std::string> files_gone;
  };
  // Cached pages are matched by text without regard to letter case, so m1 also takes
  // /meetings/M1/transcript. Folders are matched more strictly: a/b drops its cached page, yet
  // recordings/a/b stays. Below recordings, the id . would name that folder itself and .. the
  // whole data folder, so neither may remove anything.
  std::vector<Case> cases = {
      {"m1",
       {"meetings:m1", "transcript_segments:m1", "meeting_recordings:m1", "meeting_annotations:m1",
        "meeting_notes:m1", "page_cache:/meetings/m1", "page_cache:/meetings/M1/transcript"},
       {"recordings/m1", "recordings/m1/take.wav", "screenshots/m1", "screenshots/m1/shot.png"}},
      {"%", {"page_cache:/usage?share=50%"}, {}},
      {"_", {"page_cache:/home_page"}, {}},
      {".", {}, {}},
      {"..", {}, {}},
      {"a/b", {"page_cache:/meetings/a/b"}, {}},
      {"", {}, {}},
      {std::string("m1\n", 3), {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    Fixture f;
    auto rows_before = f.rows();
    auto files_before = f.files();
    LogCapture logs;
    f.purge(c.id);
    EXPECT_EQ(f.rows(), minus(rows_before, c.rows_gone));
    EXPECT_EQ(f.files(), minus(files_before, c.files_gone));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info brunq_desktop_lib::uploads meeting " + c.id +
                                                      ": deleted, removed from this PC"}));
    auto removed = f.state->content->removed_meetings.lock();
    // The id is remembered as removed even when it matched no row or folder.
    EXPECT_TRUE((*removed)->contains(c.id));
  }
}

TEST(Purge, TheMeetingBeingRecordedIsLeftAlone) {
  Fixture f;
  auto rows = f.rows();
  auto files = f.files();
  LogCapture logs;
  f.purge("m1", "m1");
  EXPECT_EQ(f.rows(), rows);
  EXPECT_EQ(f.files(), files);
  EXPECT_TRUE(logs.lines().empty());
  // A purge that was held back must not mark the meeting as removed either.
  EXPECT_FALSE((*f.state->content->removed_meetings.lock())->contains("m1"));
}

TEST(Purge, LinkedFolderIsUnlinkedNotFollowed) {
  Fixture f;
  brunq::test::TempDir outside;
  std::ofstream(outside / "precious.txt") << "keep me";
  fs::remove_all(f.dir / "data" / "recordings" / "m1");
  fs::create_directory_symlink(outside.path(), f.dir / "data" / "recordings" / "m1");
  f.purge("m1");
  // symlink_status looks at the link itself; a plain exists on the path would follow it and answer
  // for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir / "data" / "recordings" / "m1")));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST(Purge, WithoutLibraryFoldersGoAndTheLineIsLogged) {
  Fixture f;
  auto bare = std::make_shared<core::AppState>(core::AppConfig{}, nullptr, std::nullopt);
  f.state = bare;
  LogCapture logs;
  f.purge("m2");
  EXPECT_FALSE(fs::exists(f.dir / "data" / "recordings" / "m2"));
  EXPECT_FALSE(fs::exists(f.dir / "data" / "screenshots" / "m2"));
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(Purge, FirstFailingStatementStopsTheRowsButNotTheFolders) {
  Fixture f;
  // The trigger is stored in the database file, so it also binds the store's own connection and
  // makes its delete of segments fail.
  RawDb(f.dir / "brunq.sqlite")
      .exec("CREATE TRIGGER refuse BEFORE DELETE ON transcript_segments BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto rows_before = f.rows();
  LogCapture logs;
  f.purge("m1");
  // All six tables are compared, so no delete before or after the refused one may have taken
  // effect.
  EXPECT_EQ(f.rows(), rows_before);
  EXPECT_FALSE(fs::exists(f.dir / "data" / "recordings" / "m1"));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warn brunq_desktop_lib::store store: refused");
}

}  // namespace
}  // namespace brunq::content
