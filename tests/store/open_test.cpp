// Opening the library: new files, migrations from every older version, refusals, and setting aside an
// unreadable library with its side files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>

#include "base/log.h"
#include "store/library.h"
#include "store/schema.h"
#include "store/set_aside.h"
#include "store/store.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"
#include "sqlite_helpers.h"

namespace brunq::store {
namespace {

namespace fs = std::filesystem;
using brunq::test::LogCapture;
using test::RawDb;

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A library file at `version` made with our own migrations, as an older program left it.
void make_library_at(const fs::path& path, int version) {
  RawDb db(path);
  db.exec("PRAGMA journal_mode = WAL;");
  for (int i = 0; i < version; ++i)
    db.exec("BEGIN; " + std::string(kMigrations[i]) + " PRAGMA user_version = " + std::to_string(i + 1) +
            "; COMMIT;");
}

const char* kMeetingsText =
    "CREATE TABLE meetings (\n"
    "        id TEXT PRIMARY KEY NOT NULL,\n"
    "        owner_user_id TEXT NOT NULL,\n"
    "        organization_id TEXT,\n"
    "        started_at TEXT NOT NULL,\n"
    "        last_seen_at TEXT NOT NULL,\n"
    "        ended_at TEXT,\n"
    "        notes_allowed INTEGER NOT NULL DEFAULT 0,\n"
    "        -- Core has the whole transcript and the end: nothing left to do.\n"
    "        completed_at TEXT\n"
    "    )";

const char* kSegmentsText =
    "CREATE TABLE transcript_segments (\n"
    "        id TEXT PRIMARY KEY NOT NULL,\n"
    "        meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,\n"
    "        start_ms INTEGER NOT NULL,\n"
    "        end_ms INTEGER NOT NULL,\n"
    "        text TEXT NOT NULL,\n"
    "        channel TEXT NOT NULL,\n"
    "        language TEXT,\n"
    "        speaker_name TEXT\n"
    "    , voice TEXT)";

const char* kPageCacheText =
    "CREATE TABLE page_cache (\n"
    "        owner_user_id TEXT NOT NULL,\n"
    "        organization_id TEXT NOT NULL,\n"
    "        path TEXT NOT NULL,\n"
    "        body TEXT NOT NULL,\n"
    "        saved_at TEXT NOT NULL,\n"
    "        PRIMARY KEY (owner_user_id, organization_id, path)\n"
    "    )";

// The migrations word for word: SQLite keeps each CREATE text as written, so a change of layout or of a
// comment is a change of schema.
const std::string_view kWantMigrations[] = {
    R"(
    CREATE TABLE meetings (
        id TEXT PRIMARY KEY NOT NULL,
        owner_user_id TEXT NOT NULL,
        organization_id TEXT,
        started_at TEXT NOT NULL,
        last_seen_at TEXT NOT NULL,
        ended_at TEXT,
        notes_allowed INTEGER NOT NULL DEFAULT 0,
        -- Core has the whole transcript and the end: nothing left to do.
        completed_at TEXT
    );
    CREATE TABLE transcript_segments (
        id TEXT PRIMARY KEY NOT NULL,
        meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
        start_ms INTEGER NOT NULL,
        end_ms INTEGER NOT NULL,
        text TEXT NOT NULL,
        channel TEXT NOT NULL,
        language TEXT,
        speaker_name TEXT
    );
    CREATE INDEX transcript_segments_meeting ON transcript_segments(meeting_id, start_ms);
    CREATE TABLE meeting_recordings (
        id TEXT PRIMARY KEY NOT NULL,
        meeting_id TEXT NOT NULL,
        owner_user_id TEXT NOT NULL,
        start_ms INTEGER NOT NULL,
        end_ms INTEGER,
        microphone_file TEXT NOT NULL,
        system_file TEXT,
        -- The take stopped and its files are final (until then it's recording, or was cut off).
        ended INTEGER NOT NULL DEFAULT 0,
        microphone_uploaded_at TEXT,
        system_uploaded_at TEXT,
        mixed_uploaded_at TEXT,
        upload_attempts INTEGER NOT NULL DEFAULT 0,
        next_upload_at TEXT,
        upload_error TEXT
    );
    CREATE TABLE meeting_annotations (
        id TEXT PRIMARY KEY NOT NULL,
        meeting_id TEXT NOT NULL,
        owner_user_id TEXT NOT NULL,
        kind TEXT NOT NULL,
        at_ms INTEGER NOT NULL,
        file_path TEXT,
        created_at TEXT NOT NULL,
        uploaded_at TEXT,
        upload_attempts INTEGER NOT NULL DEFAULT 0,
        next_upload_at TEXT,
        upload_error TEXT
    );
    CREATE TABLE meeting_notes (
        meeting_id TEXT PRIMARY KEY NOT NULL,
        owner_user_id TEXT NOT NULL,
        text TEXT NOT NULL,
        -- The text core has, at `revision`.
        synced_text TEXT NOT NULL DEFAULT '',
        revision INTEGER NOT NULL DEFAULT 0,
        updated_at TEXT NOT NULL,
        upload_attempts INTEGER NOT NULL DEFAULT 0,
        next_upload_at TEXT,
        upload_error TEXT
    );
    )",
    R"(
    CREATE TABLE page_cache (
        owner_user_id TEXT NOT NULL,
        organization_id TEXT NOT NULL,
        path TEXT NOT NULL,
        body TEXT NOT NULL,
        saved_at TEXT NOT NULL,
        PRIMARY KEY (owner_user_id, organization_id, path)
    );
    CREATE INDEX page_cache_saved ON page_cache(owner_user_id, saved_at);
    )",
    R"(
    ALTER TABLE transcript_segments ADD COLUMN voice TEXT;
    )",
    R"(
    CREATE TABLE meeting_deletions (
        meeting_id TEXT PRIMARY KEY NOT NULL,
        owner_user_id TEXT NOT NULL,
        upload_attempts INTEGER NOT NULL DEFAULT 0,
        next_upload_at TEXT,
        upload_error TEXT
    );
    )",
};

TEST(StoreOpen, MigrationTextsAreWordForWordAndLaidOut) {
  ASSERT_EQ(kMigrations.size(), std::size(kWantMigrations));
  for (size_t i = 0; i < kMigrations.size(); ++i) EXPECT_EQ(kMigrations[i], kWantMigrations[i]) << i;
  for (auto m : kMigrations) {
    EXPECT_EQ(m.front(), '\n');
    EXPECT_TRUE(m.ends_with("\n    "));
    EXPECT_EQ(m.find('\r'), std::string_view::npos);
    EXPECT_EQ(m.find('\t'), std::string_view::npos);
  }
}
TEST(StoreOpen, MigrationTextsKeepTheirLayoutAndAreStoredWordForWord) {
  std::vector<std::pair<std::string, std::string>> creates;  // name, statement
  std::set<std::string> altered;
  const std::regex create(R"(\n    (CREATE (?:TABLE|INDEX) (\w+)[^;]*);)");
  const std::regex alter(R"(\n    ALTER TABLE (\w+) )");
  for (auto m : kMigrations) {
    EXPECT_EQ(m.front(), '\n');
    EXPECT_TRUE(m.ends_with("\n    "));
    EXPECT_EQ(m.find('\r'), std::string_view::npos);
    EXPECT_EQ(m.find('\t'), std::string_view::npos);
    std::string text(m);
    for (std::sregex_iterator it(text.begin(), text.end(), create), end; it != end; ++it)
      creates.emplace_back((*it)[2], (*it)[1]);
    for (std::sregex_iterator it(text.begin(), text.end(), alter), end; it != end; ++it) altered.insert((*it)[1]);
  }
  ASSERT_FALSE(creates.empty());
  // A new library keeps each statement's own text (whitespace and comments included), except where a later
  // migration altered the table.
  brunq::test::TempDir dir;
  auto path = dir / "brunq.sqlite";
  ASSERT_TRUE(open_store(path));
  RawDb db(path);
  std::set<std::string> created, stored;
  for (const auto& c : creates) created.insert(c.first);
  for (const auto& row : db.rows("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) stored.insert(row[0]);
  EXPECT_EQ(created, stored) << "every stored table and index comes from a statement read here";
  for (const auto& [name, statement] : creates) {
    if (altered.contains(name)) continue;
    EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = '" + name + "'"), statement) << name;
  }
}
TEST(StoreOpen, NewLibraryGetsTheWholeSchemaWordForWord) {
  brunq::test::TempDir dir;
  auto path = dir / "brunq.sqlite";
  auto store = open_store(path);
  ASSERT_TRUE(store) << store.error().text();
  RawDb db(path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'meetings'"), kMeetingsText);
  EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'transcript_segments'"), kSegmentsText);
  EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'page_cache'"), kPageCacheText);
  EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'transcript_segments_meeting'"),
            "CREATE INDEX transcript_segments_meeting ON transcript_segments(meeting_id, start_ms)");
  EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'page_cache_saved'"),
            "CREATE INDEX page_cache_saved ON page_cache(owner_user_id, saved_at)");
  auto take = db.text("SELECT sql FROM sqlite_master WHERE name = 'meeting_recordings'");
  EXPECT_NE(take.find("        system_file TEXT,\n        -- The take stopped and its files are final (until then "
                      "it's recording, or was cut off).\n        ended INTEGER NOT NULL DEFAULT 0,\n"),
            std::string::npos)
      << take;
  auto notes = db.text("SELECT sql FROM sqlite_master WHERE name = 'meeting_notes'");
  EXPECT_NE(notes.find("        -- The text core has, at `revision`.\n        synced_text TEXT NOT NULL DEFAULT '',\n"),
            std::string::npos)
      << notes;
  auto names = db.rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::vector<std::string>> want = {
      {"table", "meeting_annotations"}, {"table", "meeting_deletions"}, {"table", "meeting_notes"},
      {"table", "meeting_recordings"},
      {"table", "meetings"},            {"table", "page_cache"},       {"index", "page_cache_saved"},
      {"table", "transcript_segments"}, {"index", "transcript_segments_meeting"}};
  EXPECT_EQ(names, want);
}

TEST(StoreOpen, OlderVersionsMigrateAndKeepTheirRows) {
  for (int version = 0; version <= kSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    brunq::test::TempDir dir;
    auto path = dir / "brunq.sqlite";
    make_library_at(path, version);
    if (version >= 1) {
      RawDb db(path);
      db.exec("INSERT INTO meetings (id, owner_user_id, started_at, last_seen_at) VALUES ('m1', 'u1', 't', 't');"
              "INSERT INTO transcript_segments (id, meeting_id, start_ms, end_ms, text, channel) "
              "VALUES ('s1', 'm1', 0, 10, 'hello', 'microphone');");
    }
    if (version == kSchemaVersion) {
      // Dropped behind the version's back: a file at the current version must get no schema statement at all.
      RawDb db(path);
      db.exec("DROP TABLE page_cache;");
    }
    auto store = open_store(path);
    ASSERT_TRUE(store) << store.error().text();
    RawDb db(path);
    EXPECT_EQ(db.integer("PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(db.text("SELECT sql FROM sqlite_master WHERE name = 'transcript_segments'"), kSegmentsText);
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name = 'page_cache'"),
              version == kSchemaVersion ? 0 : 1);
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master WHERE name = 'meeting_deletions'"), 1);
    if (version >= 1) {
      EXPECT_EQ(db.text("SELECT text FROM transcript_segments WHERE id = 's1'"), "hello");
    }
  }
}

TEST(StoreOpen, NewerOrNegativeVersionIsRefusedUntouched) {
  for (int version : {static_cast<int>(kSchemaVersion) + 1, -1}) {
    SCOPED_TRACE(version);
    brunq::test::TempDir dir;
    auto path = dir / "brunq.sqlite";
    { RawDb(path).exec("PRAGMA user_version = " + std::to_string(version) + ";"); }
    auto store = open_store(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), "Query is not read-only");
    RawDb db(path);
    EXPECT_EQ(db.integer("PRAGMA user_version"), version);
    EXPECT_EQ(db.integer("SELECT count(*) FROM sqlite_master"), 0);
  }
}

TEST(StoreOpen, FailedMigrationKeepsThePreviousVersionAndIsRetried) {
  brunq::test::TempDir dir;
  auto path = dir / "brunq.sqlite";
  make_library_at(path, 2);
  { RawDb(path).exec("ALTER TABLE transcript_segments ADD COLUMN voice TEXT;"); }
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto store = open_store(path);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().text().find("duplicate column name: voice"), std::string::npos) << store.error().text();
    EXPECT_EQ(RawDb(path).integer("PRAGMA user_version"), 2);
  }
}

TEST(StoreOpen, CannotOpenNamesThePath) {
  brunq::test::TempDir dir;
  auto path = dir / "missing-folder" / "brunq.sqlite";
  auto store = open_store(path);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().text().ends_with(": " + path.string())) << store.error().text();
}

TEST(StoreOpen, ForeignKeysCascadeOnlyToTranscriptLines) {
  brunq::test::TempDir dir;
  auto path = dir / "brunq.sqlite";
  auto store = open_store(path);
  ASSERT_TRUE(store);
  (*store)->upsert_meeting("m1", "u1", std::nullopt, "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", true);
  (*store)->upsert_segment("m1", {"s1", 0, 5, "hi", "microphone", {}, {}, {}});
  (*store)->insert_recording_row("r1", "m1", "u1", 0, "/tmp/mic.wav", std::nullopt);
  (*store)->purge_meeting_rows("unrelated");  // touches nothing of m1
  RawDb db(path);
  db.exec("PRAGMA foreign_keys = ON; DELETE FROM meetings WHERE id = 'm1';");
  EXPECT_EQ(db.integer("SELECT count(*) FROM transcript_segments"), 0);
  EXPECT_EQ(db.integer("SELECT count(*) FROM meeting_recordings"), 1);
}

// --- setting aside ------------------------------------------------------------------------------------

// A library whose newest committed rows live only in its write-ahead log, as a crash leaves it: the files
// are copied while the writer still has them open, so nothing has been checkpointed into the main file.
void make_crashed_library(const fs::path& target, const std::string& schema_sql, int rows) {
  brunq::test::TempDir scratch;
  auto src = scratch / "live.sqlite";
  RawDb db(src);
  db.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
  db.exec(schema_sql);
  db.exec("CREATE TABLE IF NOT EXISTS kept (n INTEGER);");
  for (int i = 0; i < rows; ++i) db.exec("INSERT INTO kept VALUES (" + std::to_string(i) + ");");
  fs::copy_file(src, target);
  auto wal = src;
  wal += "-wal";
  auto target_wal = target;
  target_wal += "-wal";
  fs::copy_file(wal, target_wal);
}

std::optional<fs::path> set_aside_file(const fs::path& dir) {
  static const std::regex name(R"(brunq-unreadable-\d+\.sqlite)");
  for (auto& e : fs::directory_iterator(dir))
    if (std::regex_match(e.path().filename().string(), name)) return e.path();
  return std::nullopt;
}

TEST(StoreSetAside, SideFilesMoveWithTheLibrarySoCommittedRowsStay) {
  brunq::test::TempDir dir;
  auto path = dir / "brunq.sqlite";
  make_crashed_library(path, "PRAGMA user_version = 9;", 5);
  { write_bytes(dir / "brunq.sqlite-journal", ""); }
  set_aside_library(path, 1234);
  auto aside = dir / "brunq-unreadable-1234.sqlite";
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir / "brunq.sqlite-wal"));
  EXPECT_FALSE(fs::exists(dir / "brunq.sqlite-journal"));
  EXPECT_TRUE(fs::exists(dir / "brunq-unreadable-1234.sqlite-wal"));
  EXPECT_TRUE(fs::exists(dir / "brunq-unreadable-1234.sqlite-journal"));
  RawDb db(aside);
  EXPECT_EQ(db.integer("SELECT count(*) FROM kept"), 5);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 9);
}

struct UnreadableCase {
  const char* name;
  // Builds the unreadable library in the folder; answers the rows the set-aside copy must still hold
  // (-1: not a database, kept byte for byte).
  std::function<int(const fs::path& dir)> make;
};

TEST(StoreSetAside, UnreadableLibraryIsSetAsideAndReplaced) {
  std::vector<UnreadableCase> cases = {
      {"not a database",
       [](const fs::path& dir) {
         write_bytes(dir / "brunq.sqlite", std::string(4096, 'x'));
         return -1;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    brunq::test::TempDir dir;
    int rows = c.make(dir.path());
    LogCapture logs;
    auto store = open_library(dir.path());
    ASSERT_TRUE(store);
    auto aside = set_aside_file(dir.path());
    ASSERT_TRUE(aside);
    if (rows < 0) {
      EXPECT_EQ(read_bytes(*aside), std::string(4096, 'x'));
    } else {
      RawDb old(*aside);
      EXPECT_EQ(old.integer("SELECT count(*) FROM kept"), rows);
    }
    {
      RawDb fresh(dir / "brunq.sqlite");
      EXPECT_EQ(fresh.integer("PRAGMA user_version"), kSchemaVersion);
      EXPECT_EQ(fresh.integer("SELECT count(*) FROM sqlite_master WHERE name = 'kept'"), 0);
    }
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("warn brunq_desktop_lib::store store: couldn't open the library ("));
    EXPECT_TRUE(lines[0].ends_with("); moving it aside"));
    // Where the copy is, in full.
    EXPECT_EQ(lines[1], "info brunq_desktop_lib::store store: the unreadable library is kept as " + aside->string() +
                            " (the 3 newest such copies stay)");
  }
}

// A library written by a newer build is left byte for byte where it is: the run goes without a library and says
// why, and a build that knows that schema opens it with everything in it.
TEST(StoreSetAside, ANewerLibraryIsLeftWhereItIs) {
  {
    brunq::test::TempDir dir;
    const fs::path library = dir / "brunq.sqlite";
    make_crashed_library(library, "PRAGMA user_version = " + std::to_string(kSchemaVersion + 1) + ";", 7);
    const std::string bytes = read_bytes(library);
    const std::string wal = read_bytes(library.string() + "-wal");
    LibraryOpening opening;
    {
      LogCapture logs;
      opening = open_library_for_start(dir.path());
      EXPECT_EQ(logs.lines(), std::vector<std::string>{
                                  "error brunq_desktop_lib::store store: the library belongs to a newer version of "
                                  "Brunq; no local library this run, and it is left as it is"});
    }
    EXPECT_EQ(opening.store, nullptr);
    EXPECT_EQ(opening.outcome, LibraryOutcome::newer);
    EXPECT_TRUE(opening.set_aside_as.empty());
    EXPECT_FALSE(set_aside_file(dir.path()));
    EXPECT_EQ(read_bytes(library), bytes);
    EXPECT_EQ(read_bytes(library.string() + "-wal"), wal);
    RawDb old(library);
    EXPECT_EQ(old.integer("SELECT count(*) FROM kept"), 7);
  }

  // The newer build's next start opens its library as it left it.
  brunq::test::TempDir dir;
  make_library_at(dir / "brunq.sqlite", static_cast<int>(kSchemaVersion));
  {
    RawDb db(dir / "brunq.sqlite");
    db.exec("INSERT INTO meetings (id, owner_user_id, started_at, last_seen_at) VALUES ('m1', 'u1', 't', 't');"
            "PRAGMA user_version = " + std::to_string(kSchemaVersion + 1) + ";");
  }
  ASSERT_EQ(open_library_for_start(dir.path()).outcome, LibraryOutcome::newer);
  auto newer = open_library_for_start(dir.path(), kBusyWait, kSchemaVersion + 1);
  ASSERT_TRUE(newer.store);
  EXPECT_EQ(newer.outcome, LibraryOutcome::opened);
  newer.store.reset();
  RawDb opened(dir / "brunq.sqlite");
  EXPECT_EQ(opened.integer("PRAGMA user_version"), kSchemaVersion + 1);
  EXPECT_EQ(opened.integer("SELECT count(*) FROM meetings"), 1);
}

// A library at an older version whose schema contradicts a migration (the column it adds is there already) can
// never be migrated by this build: it is set aside with its bytes and its rows, as a damaged one is, and a new
// library takes its place. The control, the same version without the contradiction, is migrated in place.
TEST(StoreSetAside, ALibraryAMigrationCannotApplyToIsSetAsideWithItsBytes) {
  for (const bool contradicts : {false, true}) {
    SCOPED_TRACE(contradicts ? "the column is there already" : "control: a plain older library");
    brunq::test::TempDir dir;
    const fs::path library = dir / "brunq.sqlite";
    std::string v2 = "BEGIN; " + std::string(kMigrations[0]) + std::string(kMigrations[1]) +
                     (contradicts ? " ALTER TABLE transcript_segments ADD COLUMN voice TEXT;" : "") +
                     " PRAGMA user_version = 2; COMMIT;";
    make_crashed_library(library, v2, 7);
    const std::string bytes = read_bytes(library);
    const std::string wal = read_bytes(library.string() + "-wal");
    LibraryOpening opening;
    std::vector<std::string> lines;
    {
      LogCapture logs;
      opening = open_library_for_start(dir.path());
      lines = logs.lines();
    }
    ASSERT_TRUE(opening.store);
    if (!contradicts) {
      EXPECT_EQ(opening.outcome, LibraryOutcome::opened);
      EXPECT_TRUE(lines.empty());
      EXPECT_FALSE(set_aside_file(dir.path()));
      opening.store.reset();
      RawDb migrated(library);
      EXPECT_EQ(migrated.integer("PRAGMA user_version"), kSchemaVersion);
      EXPECT_EQ(migrated.integer("SELECT count(*) FROM kept"), 7);
      continue;
    }
    EXPECT_EQ(opening.outcome, LibraryOutcome::not_migrated);
    auto aside = set_aside_file(dir.path());
    ASSERT_TRUE(aside);
    EXPECT_EQ(opening.set_aside_as, *aside);
    EXPECT_EQ(opening.reason, "duplicate column name: voice");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "warn brunq_desktop_lib::store store: couldn't migrate the library (duplicate column name: "
                        "voice); moving it aside");
    EXPECT_TRUE(lines[1].starts_with("info brunq_desktop_lib::store store: the unreadable library is kept as " +
                                     aside->string()))
        << lines[1];
    EXPECT_EQ(read_bytes(*aside), bytes);
    EXPECT_EQ(read_bytes(aside->string() + "-wal"), wal);
    // The new library records; the copy keeps every row.
    opening.store->upsert_meeting("m1", "u1", std::nullopt, "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z",
                                  true);
    opening.store->upsert_segment("m1", {"s1", 0, 5, "hi", "microphone", {}, {}, {"v1"}});
    opening.store.reset();
    {
      RawDb fresh(library);
      EXPECT_EQ(fresh.integer("PRAGMA user_version"), kSchemaVersion);
      EXPECT_EQ(fresh.integer("SELECT count(*) FROM transcript_segments"), 1);
      EXPECT_EQ(fresh.integer("SELECT count(*) FROM sqlite_master WHERE name = 'kept'"), 0);
    }
    RawDb old(*aside);
    EXPECT_EQ(old.integer("PRAGMA user_version"), 2);
    EXPECT_EQ(old.integer("SELECT count(*) FROM kept"), 7);
    // The next start opens the new library as it is.
    EXPECT_EQ(open_library_for_start(dir.path()).outcome, LibraryOutcome::opened);
  }
}

// Sets a library aside from a file of 'x' bytes (not a database) at `ms`; answers what pruning left.
PruneResult set_aside_garbage(const fs::path& dir, std::int64_t ms, std::uintmax_t max_bytes = kSetAsideLibraryBytes) {
  write_bytes(dir / "brunq.sqlite", std::string(4096, 'x'));
  PruneResult pruned;
  set_aside_library(dir / "brunq.sqlite", ms, &pruned, max_bytes);
  return pruned;
}

std::set<std::string> library_files(const fs::path& dir) {
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".sqlite") left.insert(e.path().filename().string());
  return left;
}

// An empty copy, one with a meeting, and one whose content cannot be told (not a database, no meetings table).
void make_copies(const fs::path& dir) {
  make_library_at(dir / "brunq-unreadable-1000.sqlite", static_cast<int>(kSchemaVersion));
  RawDb(dir / "brunq-unreadable-1000.sqlite")
      .exec("INSERT INTO meetings (id, owner_user_id, started_at, last_seen_at) VALUES ('m1', 'u1', 't', 't');");
  write_bytes(dir / "brunq-unreadable-1500.sqlite", std::string(4096, 'x'));
  RawDb(dir / "brunq-unreadable-1700.sqlite").exec("CREATE TABLE other (n INTEGER);");
  make_library_at(dir / "brunq-unreadable-2000.sqlite", static_cast<int>(kSchemaVersion));
  make_library_at(dir / "brunq-unreadable-2500.sqlite", static_cast<int>(kSchemaVersion));
  make_library_at(dir / "brunq-unreadable-3000.sqlite", static_cast<int>(kSchemaVersion));
  make_library_at(dir / "brunq-unreadable-4000.sqlite", static_cast<int>(kSchemaVersion));
}

// Only a copy read to the end of its meetings table without a row is known to hold no meetings.
TEST(StoreSetAside, OnlyACopyReadWithoutMeetingsCountsAsHoldingNone) {
  brunq::test::TempDir dir;
  make_copies(dir.path());
  const std::vector<std::pair<const char*, bool>> cases = {
      {"brunq-unreadable-1000.sqlite", true},   // a meeting
      {"brunq-unreadable-1500.sqlite", true},   // not a database
      {"brunq-unreadable-1700.sqlite", true},   // no meetings table
      {"brunq-unreadable-2000.sqlite", false},  // empty
      {"brunq-unreadable-9999.sqlite", true},   // missing
  };
  for (const auto& [name, may_hold] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(library_copy_may_hold_meetings(dir / name), may_hold);
  }
}

// A set-aside copy that may hold meetings (it holds some, or cannot be read) is never pruned: the three newest
// stay, and so does every older copy that may hold a meeting; older empty ones go with their side files.
TEST(StoreSetAside, ACopyThatMayHoldMeetingsIsNeverPruned) {
  brunq::test::TempDir dir;
  make_copies(dir.path());
  write_bytes(dir / "brunq-unreadable-2000.sqlite-wal", "");
  const PruneResult pruned = set_aside_garbage(dir.path(), 5000);
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("brunq-unreadable-2000")) << e.path();
  EXPECT_EQ(library_files(dir.path()),
            (std::set<std::string>{"brunq-unreadable-1000.sqlite", "brunq-unreadable-1500.sqlite",
                                   "brunq-unreadable-1700.sqlite", "brunq-unreadable-3000.sqlite",
                                   "brunq-unreadable-4000.sqlite", "brunq-unreadable-5000.sqlite"}));
  EXPECT_TRUE(pruned.over_limit.empty());
  EXPECT_EQ(RawDb(dir / "brunq-unreadable-1000.sqlite").integer("SELECT count(*) FROM meetings"), 1);
  EXPECT_EQ(read_bytes(dir / "brunq-unreadable-1500.sqlite"), std::string(4096, 'x'));
}

// Over the size limit the oldest empty copies go first, the newest copy never; a copy that may hold meetings
// stays, and when the copies are still over the limit those copies are named in the log and answered, so that
// the user is told. None is deleted silently.
TEST(StoreSetAside, OverTheSizeLimitOnlyEmptyCopiesGoAndTheRestIsTold) {
  std::uintmax_t empty_size = 0;
  {
    brunq::test::TempDir probe;
    make_library_at(probe / "a.sqlite", static_cast<int>(kSchemaVersion));
    empty_size = fs::file_size(probe / "a.sqlite");
  }
  struct Case {
    const char* name;
    std::uintmax_t max_bytes;
    std::set<std::string> left;
    std::vector<std::string> over_limit;
  };
  const std::string m = "brunq-unreadable-1000.sqlite", e3 = "brunq-unreadable-3000.sqlite",
                    e4 = "brunq-unreadable-4000.sqlite", now = "brunq-unreadable-5000.sqlite";
  const std::vector<Case> cases = {
      {"no limit reached", kSetAsideLibraryBytes, {m, e3, e4, now}, {}},
      {"room for one empty copy", 4096 + 2 * empty_size, {m, e4, now}, {}},
      {"no room at all", 1, {m, now}, {m, now}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brunq::test::TempDir dir;
    make_library_at(dir / m, static_cast<int>(kSchemaVersion));
    RawDb(dir / m).exec("INSERT INTO meetings (id, owner_user_id, started_at, last_seen_at) VALUES ('m1', 'u1', 't', 't');");
    for (int ms : {2000, 3000, 4000})
      make_library_at(dir / ("brunq-unreadable-" + std::to_string(ms) + ".sqlite"), static_cast<int>(kSchemaVersion));
    LogCapture logs;
    const PruneResult pruned = set_aside_garbage(dir.path(), 5000, c.max_bytes);
    EXPECT_EQ(library_files(dir.path()), c.left);
    std::vector<std::string> over;
    for (const auto& p : pruned.over_limit) over.push_back(p.filename().string());
    EXPECT_EQ(over, c.over_limit);
    std::uintmax_t bytes = 0;
    for (auto& e : fs::directory_iterator(dir.path())) bytes += e.file_size();
    EXPECT_EQ(pruned.bytes, bytes);
    const auto lines = logs.lines();
    const bool told = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("warn brunq_desktop_lib::store store: the set-aside libraries take ") &&
             line.ends_with("these may hold meetings and are kept: " + m + ", " + now);
    });
    EXPECT_EQ(told, !c.over_limit.empty()) << testing::PrintToString(lines);
  }
}

// Each start that sets a library aside keeps the three newest copies (side files go with theirs); other files
// and the preferences' copies are left alone.
TEST(StoreSetAside, OnlyTheThreeNewestCopiesStay) {
  brunq::test::TempDir dir;
  make_crashed_library(dir / "brunq-unreadable-1000.sqlite", std::string(kMigrations[0]), 2);  // no meetings
  for (const char* name : {"brunq-unreadable-3000.sqlite", "brunq-unreadable-20000.sqlite"})
    make_library_at(dir / name, static_cast<int>(kSchemaVersion));
  for (const char* name : {"brunq-unreadable-notes.txt", "preferences-unreadable-500.json"}) write_bytes(dir / name, "old");
  write_bytes(dir / "brunq.sqlite", std::string(4096, 'x'));
  ASSERT_TRUE(open_library(dir.path()));
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("brunq.sqlite")) left.insert(std::regex_replace(name, std::regex(R"(\d{13})"), "NOW"));
  }
  EXPECT_EQ(left, (std::set<std::string>{"brunq-unreadable-NOW.sqlite", "brunq-unreadable-20000.sqlite",
                                         "brunq-unreadable-3000.sqlite", "brunq-unreadable-notes.txt",
                                         "preferences-unreadable-500.json"}));
}

// Another process still has the old library open, so its write-ahead log outlives our failed open: the
// log must move with the file, or the set-aside copy loses its rows and the new library inherits them.
TEST(StoreSetAside, LogStillHeldByAnotherProcessMovesWithTheLibrary) {
  brunq::test::TempDir dir;
  auto path = dir / "brunq.sqlite";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA user_version = 9;"
                 "CREATE TABLE kept (n INTEGER); INSERT INTO kept VALUES (1), (2), (3);",
                 nullptr, nullptr, nullptr);
    char one = 1;
    (void)!write(ready[1], &one, 1);
    for (;;) pause();
  }
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  // Found damaged by an earlier check (a newer schema alone is left where it is).
  write_bytes(damage_marker(path), "");
  auto store = open_library(dir.path());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_TRUE(store);
  auto aside = set_aside_file(dir.path());
  ASSERT_TRUE(aside);
  EXPECT_TRUE(fs::exists(aside->string() + "-wal"));
  {
    RawDb fresh(path);
    EXPECT_EQ(fresh.integer("PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(fresh.integer("SELECT count(*) FROM sqlite_master WHERE name = 'kept'"), 0);
  }
  store.reset();
  RawDb old(*aside);
  EXPECT_EQ(old.integer("PRAGMA user_version"), 9);
  EXPECT_EQ(old.integer("SELECT count(*) FROM kept"), 3);
}

TEST(StoreSetAside, ReadableLibraryIsNotMovedAndNothingIsLogged) {
  brunq::test::TempDir dir;
  make_library_at(dir / "brunq.sqlite", 3);
  LogCapture logs;
  auto store = open_library(dir / "data");  // a folder that does not exist yet is created
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::exists(dir / "data" / "brunq.sqlite"));
  auto again = open_library(dir.path());
  ASSERT_TRUE(again);
  EXPECT_FALSE(set_aside_file(dir.path()));
  EXPECT_TRUE(logs.lines().empty());
}

// A library out of reach for now is never moved: the run goes on without one, says why, and the next start
// opens the same file with everything in it.
struct OutOfReachCase {
  const char* name;
  // Puts the library out of reach; answers what puts it back.
  std::function<std::function<void()>(const fs::path& folder)> block;
  LibraryProblem problem;  // what the user is told
};

TEST(StoreOutOfReach, ALibraryOutOfReachStaysWhereItIsAndOpensNextTime) {
  brunq::test::SmallDisk disk(4 * 1024 * 1024);
  BRUNQ_REQUIRE_SMALL_DISK(disk);
  std::vector<OutOfReachCase> cases = {
      {"locked by another connection",
       [](const fs::path& folder) -> std::function<void()> {
         // Exclusive locking mode keeps the lock until the connection closes.
         auto holder = std::make_shared<std::unique_ptr<RawDb>>(std::make_unique<RawDb>(folder / "brunq.sqlite"));
         (*holder)->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;");
         return [holder] { holder->reset(); };
       },
       LibraryProblem::busy},
      {"full disk during a migration",
       [&disk](const fs::path&) -> std::function<void()> {
         disk.fill();
         return [&disk] { disk.make_room(); };
       },
       LibraryProblem::disk_full},
      {"the folder cannot be reached",
       [](const fs::path& folder) -> std::function<void()> {
         fs::rename(folder / "brunq.sqlite", folder / "held.sqlite");
         fs::create_directory(folder / "brunq.sqlite");
         return [folder] {
           fs::remove(folder / "brunq.sqlite");
           fs::rename(folder / "held.sqlite", folder / "brunq.sqlite");
         };
       },
       LibraryProblem::no_access},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = disk / c.name;
    fs::create_directories(folder);
    // An older library with a row the user cares about, so the next open migrates it.
    make_library_at(folder / "brunq.sqlite", 2);
    RawDb(folder / "brunq.sqlite").exec("INSERT INTO meetings (id, owner_user_id, started_at, last_seen_at) "
                                        "VALUES ('m-kept', 'u', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');");
    auto unblock = c.block(folder);
    LibraryOpening opening;
    {
      LogCapture logs;
      opening = open_library_for_start(folder, std::chrono::milliseconds(300));
      auto lines = logs.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("error brunq_desktop_lib::store store: no local library this run ("));
      EXPECT_TRUE(lines[0].ends_with("); recording works without it"));
    }
    EXPECT_EQ(opening.store, nullptr);
    EXPECT_EQ(opening.outcome, LibraryOutcome::unavailable);
    EXPECT_FALSE(opening.reason.empty());
    EXPECT_EQ(opening.problem, c.problem) << opening.reason;
    EXPECT_TRUE(opening.set_aside_as.empty());
    EXPECT_FALSE(set_aside_file(folder));
    unblock();
    auto again = open_library_for_start(folder);
    ASSERT_TRUE(again.store);
    EXPECT_EQ(again.outcome, LibraryOutcome::opened);
    again.store.reset();
    RawDb db(folder / "brunq.sqlite");
    EXPECT_EQ(db.integer("PRAGMA user_version"), static_cast<std::int64_t>(kSchemaVersion));
    EXPECT_EQ(db.integer("SELECT count(*) FROM meetings WHERE id = 'm-kept'"), 1);
  }
}

// Once found damaged, the library refuses every write; the log says so once for the damage and once per
// kind of write, however often a task tries it again.
TEST(StoreDamage, RepeatedRefusedWritesAreLoggedOncePerWrite) {
  brunq::test::TempDir dir;
  auto store = open_library(dir.path());
  ASSERT_TRUE(store);
  store->upsert_meeting("m-1", "user-1", std::nullopt, "2026-12-01T10:00:00Z", "2026-12-01T10:00:00Z", true);
  LogCapture logs;
  store->mark_damaged(StoreError{SQLITE_CORRUPT, "database disk image is malformed"});
  for (int round = 0; round < 20; ++round) {
    store->touch_meeting("m-1");
    store->end_meeting("m-1", "2026-12-01T11:00:00Z");
    store->clear_all_cached_pages();
  }
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "error brunq_desktop_lib::store store: the library is damaged (database disk image is "
                              "malformed); nothing more is written to it, and the next start sets it aside",
                              "warn brunq_desktop_lib::store store: the library is damaged; not written: UPDATE meetings",
                              "warn brunq_desktop_lib::store store: the library is damaged; not written: UPDATE meetings",
                              "warn brunq_desktop_lib::store store: the library is damaged; not written: DELETE FROM "
                              "page_cache",
                          }));
  // Reads still answer.
  EXPECT_TRUE(store->meeting_segments("m-1"));
}

TEST(StoreOutOfReach, TheIntegrityCheckCountsOnlyCorruption) {
  brunq::test::TempDir dir;
  auto path = dir / "brunq.sqlite";
  make_library_at(path, static_cast<int>(kSchemaVersion));
  EXPECT_TRUE(quick_check_library(path));
  {
    // Another connection in exclusive mode: the check cannot read, which says nothing about the file.
    RawDb holder(path);
    holder.exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE t (n INTEGER); COMMIT;");
    auto busy = quick_check_library(path, std::chrono::milliseconds(100));
    ASSERT_FALSE(busy);
    EXPECT_FALSE(is_corruption_error(busy.error())) << busy.error().text();
  }
  write_bytes(dir / "other.sqlite", std::string(4096, 'x'));
  auto garbage = quick_check_library(dir / "other.sqlite");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(is_corruption_error(garbage.error()));
}

}  // namespace
}  // namespace brunq::store
