// Setup as the real start-up path runs it, through brunq-headless: files on disk, log lines, the tray.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/build_config.h"
#include "base/encoding.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "store/translations.h"
#include "support/headless.h"
#include "support/text_file.h"

namespace brunq::test {
namespace {

namespace fs = std::filesystem;

// Options for a run that is not launched yet. With start off a test can first plant files in the
// app's folders, then call start() itself, so start-up meets them as if an earlier run had left
// them.
Headless::Options unstarted(std::vector<std::string> args = {}) {
  Headless::Options o;
  o.args = std::move(args);
  o.start = false;
  return o;
}

// Keeps the lines whose target is the store's, in the order they were logged. The tests call this
// after finish(), so a line written while shutting down counts too, and an empty result means the
// store had nothing to report in the whole run.
std::vector<json> store_logs(const Headless& app) {
  std::vector<json> out;
  for (const auto& l : app.logs())
    if (l["target"] == "brunq_desktop_lib::store") out.push_back(l);
  return out;
}

// The menu's items as "id" (or "-" for a separator).
std::vector<std::string> item_ids(const json& menu) {
  std::vector<std::string> ids;
  // A separator is recognised by its flag alone and its id is not read. That lets one comparison
  // check both the items and the grouping.
  for (const auto& i : menu) ids.push_back(i["separator"].get<bool>() ? "-" : i["id"].get<std::string>());
  return ids;
}

// Asks the running process for its tray and returns the "brunq" entry. If the request fails, the
// expectation records it and a null value comes back, so look-ups such as ["menu"] find nothing
// and the test carries on to its next check.
json tray(Headless& app) {
  auto t = app.control("dump", {{"what", "tray"}});
  EXPECT_TRUE(t);
  return t ? (*t)["brunq"] : json();
}

// Lists by bare name what a start has moved aside. The folder must exist, because
// directory_iterator throws otherwise.
std::vector<fs::path> set_aside_files(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("brunq-unreadable-")) out.push_back(e.path().filename());
  // Directory order is unspecified. After sorting, a name comes before the same name with a
  // suffix, so a library that was moved together with its log is still the first entry.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Setup, FirstRunMakesTheLibraryAndTheTray) {
  Headless app;
  auto menu = tray(app);
  EXPECT_EQ(menu["tooltip"], "Brunq");
  // Signed out: open, separator, version, updates (this build has a feed), separator, quit.
  EXPECT_EQ(item_ids(menu["menu"]), (std::vector<std::string>{"open", "-", "version", "updates", "-", "quit"}));
  // Position 2 is the version item in the six-entry layout just checked. It is an information
  // line, hence not enabled.
  const json& version = menu["menu"][2];
  EXPECT_EQ(version["label"], "Brunq " + std::string(base::build::kVersion) + " · development");
  EXPECT_EQ(version["enabled"], false);
  EXPECT_EQ(menu["menu"][0]["label"], "Open Brunq");
  EXPECT_EQ(menu["menu"][5]["label"], "Quit Brunq");
  EXPECT_EQ(menu["menu"][3]["label"], "Check for Updates…");

  // Every background task is spawned, in setup's order.
  auto tasks = app.control("dump", {{"what", "tasks"}});
  ASSERT_TRUE(tasks);
  // JSON arrays compare element by element, so a task that starts in another place fails here just
  // as a missing one does.
  EXPECT_EQ((*tasks)["spawned"], json({"updates", "calls", "calendar", "takes", "unfinished", "uploads"}));
  EXPECT_EQ((*tasks)["not_built"], json::array());

  // The process is ended before the folder is examined, so files written late or on the way out
  // are seen by the checks that follow.
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(fs::is_regular_file(app.app_data_dir() / "brunq.sqlite"));
  EXPECT_TRUE(store_logs(app).empty());
  EXPECT_TRUE(set_aside_files(app.app_data_dir()).empty());
  // No analytics in a development build.
  EXPECT_FALSE(fs::exists(app.app_data_dir() / "analytics.json"));
  EXPECT_FALSE(fs::exists(app.app_data_dir() / "analytics-queue.json"));
  // The feed exists, so there is no "no feed" line.
  for (const auto& l : app.logs()) EXPECT_NE(l["message"], "updates: no feed for this build");
}

// The library holds transcripts: only its user may read it. Temporaries left by a killed write are gone.
TEST(Setup, TheDataFolderAndTheLibraryArePrivate) {
  Headless app(unstarted());
  auto folder = app.app_data_dir();
  fs::create_directories(folder);
  // Opened up on purpose: the folder already exists with group and world access, so start-up has
  // to tighten it and cannot pass merely by creating it with the right mode.
  fs::permissions(folder, fs::perms(0755));
  // Two half-written temporaries for different targets, and then an ordinary file. The clean-up
  // must match the temporary names and leave everything else in the folder alone.
  write_text(folder / "preferences.json.tmp-1a2b3c4d", "{\"appear");
  write_text(folder / "accounts.json.tmp-0f0f0f0f", "{");
  write_text(folder / "notes.txt", "kept");
  app.start();
  ASSERT_TRUE(app.invoke("app_info"));
  // The mask perms::all also covers the set-id and sticky bits, so a stray one of those would fail
  // the comparison as well.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(folder), fs::perms(0700));
  // SQLite normally deletes the -wal and -shm files when the last connection closes, so they are
  // examined while the app is still running. Both can hold library content, which is why they need
  // the same mode as the main file.
  for (const char* name : {"brunq.sqlite", "brunq.sqlite-wal", "brunq.sqlite-shm"}) {
    ASSERT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_EQ(mode(folder / name), fs::perms(0600)) << name;
  }
  EXPECT_FALSE(fs::exists(folder / "preferences.json.tmp-1a2b3c4d"));
  EXPECT_FALSE(fs::exists(folder / "accounts.json.tmp-0f0f0f0f"));
  EXPECT_EQ(read_text(folder / "notes.txt"), "kept");
  EXPECT_EQ(app.finish(), 0);
}

TEST(Setup, AGoodLibraryIsOpenedAsItIs) {
  // The home is declared outside the inner scope so that it outlives both runs; the second has to
  // find what the first left on disk.
  TempDir home;
  {
    Headless first(Headless::Options{.home = home.path()});
    ASSERT_TRUE(first.invoke("app_info"));
    EXPECT_EQ(first.finish(), 0);
  }
  auto library = home / "data" / "io.brunq.desktop" / "brunq.sqlite";
  // Taken after the first process has ended, so nothing is still writing to the file.
  auto size = fs::file_size(library);
  Headless second(Headless::Options{.home = home.path()});
  ASSERT_TRUE(second.invoke("app_info"));
  EXPECT_EQ(second.finish(), 0);
  EXPECT_TRUE(store_logs(second).empty());
  EXPECT_TRUE(set_aside_files(home / "data" / "io.brunq.desktop").empty());
  // The file may grow during a second run but must not shrink. Together with the empty log and the
  // absence of moved files, this shows that the library was kept.
  EXPECT_GE(fs::file_size(library), size);
}

TEST(Setup, AnUnreadableLibraryIsSetAsideWithItsLogAndANewOneIsMade) {
  Headless app(unstarted());
  auto folder = app.app_data_dir();
  // A full 4096 bytes of text with no SQLite header. The file exists and is not empty, so it
  // cannot be taken for a new database, and opening it has to fail.
  write_text(folder / "brunq.sqlite", std::string(4096, 'x'));
  write_text(folder / "brunq.sqlite-wal", "stale log");
  app.start();
  ASSERT_TRUE(app.invoke("app_info"));
  // The tray is there all the same.
  EXPECT_FALSE(tray(app)["menu"].empty());
  EXPECT_EQ(app.finish(), 0);

  auto logs = store_logs(app);
  // An assertion, because the lines below index into the list. The dump shows what was really
  // logged when the count is off.
  ASSERT_EQ(logs.size(), 2u) << json(logs).dump();
  EXPECT_EQ(logs[0]["level"], "warn");
  // Only the two ends of the message are compared. The part in parentheses is the reason for the
  // failure, whose wording this test does not fix.
  EXPECT_TRUE(logs[0]["message"].get<std::string>().starts_with("store: couldn't open the library ("));
  EXPECT_TRUE(logs[0]["message"].get<std::string>().ends_with("); moving it aside"));

  auto aside = set_aside_files(folder);
  // At least one, not exactly one: the log may have been moved next to the library and then counts
  // as a second file.
  ASSERT_GE(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0].string(), std::regex(R"(brunq-unreadable-\d{13}\.sqlite)"))) << aside[0];
  // Setting aside must preserve the content byte for byte, even when it is useless as a database.
  EXPECT_EQ(read_text(folder / aside[0]), std::string(4096, 'x'));
  // The old log never ends up beside the new library (SQLite drops a log it can't use; one it kept moves
  // with the library).
  EXPECT_NE(read_text(folder / "brunq.sqlite-wal"), "stale log");
  // The new library is a real one.
  EXPECT_EQ(read_text(folder / "brunq.sqlite").substr(0, 15), "SQLite format 3");
}

// Damage inside the file, which opening does not read: found by the check after start-up, logged once as an
// error; the next start sets the library aside and makes a new one.
TEST(Setup, ALibraryDamagedInsideIsFoundAndSetAsideAtTheNextStart) {
  TempDir home;
  auto folder = home / "data" / "io.brunq.desktop";
  auto library = folder / "brunq.sqlite";
  {
    Headless first(Headless::Options{.home = home.path()});
    ASSERT_TRUE(first.invoke("app_info"));
    EXPECT_EQ(first.finish(), 0);
  }
  // Makes sure that a second 4096-byte page exists, with more behind it, before that page is
  // overwritten.
  ASSERT_GE(fs::file_size(library), 4u * 4096u);
  std::string bytes = read_text(library);
  const std::string garbage(4096, '\xA5');
  // Offset 4096 and length 4096 cover bytes 4096 to 8191. The replacement has the same length, so
  // the file size and the later page positions stay as they were and only the content is wrong.
  bytes.replace(4096, 4096, garbage);  // the second page: the root of a table, behind the intact header
  write_text(library, bytes);
  {
    Headless second(Headless::Options{.home = home.path()});
    // The check runs after start-up, so the line may come late; the test waits for it instead of
    // reading the log once.
    auto found = second.wait_log("store: the library is damaged");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["level"], "error");
    // A few minutes of background work against it: each refused write is told once, the damage once.
    for (int minute = 0; minute < 3; ++minute) ASSERT_TRUE(second.control("clock", {{"advance", 60}}));
    // The app must still answer commands after the damage was found and the clock was moved on.
    ASSERT_TRUE(second.invoke("app_info"));
    EXPECT_EQ(second.finish(), 0);
    int said = 0;
    std::set<std::string> refusals;
    for (const auto& l : second.logs()) {
      const std::string message = l["message"].get<std::string>();
      // The comparison adds 0 or 1, so this counts the reports. The opening parenthesis in the
      // prefix keeps refusal lines out of the count.
      said += message.starts_with("store: the library is damaged (");
      // The semicolon marks the other kind of line, a write that was refused. Different writes may
      // each have their own line, but the same text twice makes insert() return false and fails
      // the test.
      if (message.find("library is damaged;") != std::string::npos) {
        EXPECT_TRUE(refusals.insert(message).second) << message;
      }
    }
    EXPECT_EQ(said, 1);
  }
  // The run that finds the damage leaves the file where it is; moving it is left to the next
  // start.
  EXPECT_TRUE(set_aside_files(folder).empty());
  EXPECT_EQ(read_text(library).substr(4096, 4096), garbage);  // nothing was written into it
  {
    Headless third(Headless::Options{.home = home.path()});
    ASSERT_TRUE(third.invoke("app_info"));
    EXPECT_TRUE(third.wait_log("store: the library was found damaged; moving it aside"));
    EXPECT_EQ(third.finish(), 0);
    // By now the damage is a known matter that gets handled, so the third run may warn but must
    // not log an error from the store.
    for (const auto& l : store_logs(third)) EXPECT_NE(l["level"], "error") << l;
  }
  auto aside = set_aside_files(folder);
  ASSERT_EQ(aside.size(), 1u);
  // The moved file still carries the overwritten page, which proves that it is the damaged library
  // and not a fresh one that went aside.
  EXPECT_EQ(read_text(folder / aside[0]).substr(4096, 4096), garbage);
  EXPECT_EQ(read_text(library).substr(0, 15), "SQLite format 3");
  // This file must not outlast the start that dealt with the damage, so nothing of the old trouble
  // stays beside the new library.
  EXPECT_FALSE(fs::exists(folder / "brunq.sqlite.damaged"));
}

TEST(Setup, WithoutAnyLibraryTheRunGoesOn) {
  Headless app(unstarted());
  // The data folder is a file: neither open can succeed.
  write_text(app.app_data_dir(), "not a folder");
  app.start();
  ASSERT_TRUE(app.invoke("app_info"));
  // A missing library must not cost the user the tray, whose first item is still the one that
  // opens the app.
  EXPECT_EQ(item_ids(tray(app)["menu"]).front(), "open");
  auto tasks = app.control("dump", {{"what", "tasks"}});
  ASSERT_TRUE(tasks);
  // Setup still asks for every background task.
  EXPECT_EQ((*tasks)["spawned"], json({"updates", "calls", "calendar", "takes", "unfinished", "uploads"}));
  EXPECT_EQ((*tasks)["not_built"], json::array());
  EXPECT_EQ(app.finish(), 0);
  // Out of reach, not damaged: nothing is moved aside, the run just says it has no library.
  auto logs = store_logs(app);
  // Exactly one line for the whole run: the failure is reported once, with no warning about moving
  // anything before it.
  ASSERT_EQ(logs.size(), 1u) << json(logs).dump();
  EXPECT_EQ(logs[0]["level"], "error");
  EXPECT_TRUE(logs[0]["message"].get<std::string>().starts_with("store: no local library this run ("));
  EXPECT_TRUE(logs[0]["message"].get<std::string>().ends_with("); recording works without it"));
}

// What a start set aside or could not open is told in the main window once, until the user dismisses it; a
// start that found everything in order tells nothing.
TEST(Setup, TheStartNoticesTellWhatWasSetAsideOrOutOfReachUntilDismissed) {
  // The answer of a start with nothing to tell. The members are present with neutral values, so a
  // page can read them without testing whether they exist.
  const json nothing = {{"library", nullptr}, {"preferences_reset", false}, {"recovered", 0}};
  TempDir home;
  auto folder = home / "data" / "io.brunq.desktop";
  {
    // Same home as the next run but not started yet, so that both damaged files are in place
    // before setup reads them.
    Headless damaged(Headless::Options{.home = home.path(), .start = false});
    write_text(folder / "brunq.sqlite", std::string(4096, 'x'));
    // Cut off in the middle of a string, as an interrupted write would leave it, so it cannot be
    // parsed as JSON.
    write_text(folder / "preferences.json", "{\"appearance\":\"da");
    damaged.start();
    EXPECT_EQ(damaged.invoke("start_notices"),
              json({{"library", {{"outcome", "set_aside"}}}, {"preferences_reset", true}, {"recovered", 0}}));
    // A reload of the page asks again and hears the same, until dismissed.
    EXPECT_EQ(damaged.invoke("start_notices")->at("preferences_reset"), true);
    ASSERT_TRUE(damaged.invoke("dismiss_start_notices"));
    // One dismissal clears the library notice and the preferences notice together.
    EXPECT_EQ(damaged.invoke("start_notices"), nothing);
    EXPECT_EQ(damaged.finish(), 0);
  }
  {
    // A new process with the same home. Its library and preferences were replaced by the run
    // before, so it has to be silent by itself, without a dismissal.
    Headless control(Headless::Options{.home = home.path()});
    EXPECT_EQ(control.invoke("start_notices"), nothing);
    EXPECT_EQ(control.finish(), 0);
  }
  // The data folder is a file: no library can be opened, and nothing is moved.
  fs::remove_all(folder);
  write_text(folder, "not a folder");
  Headless unreachable(Headless::Options{.home = home.path()});
  EXPECT_EQ(unreachable.invoke("start_notices"),
            json({{"library", {{"outcome", "unavailable"}, {"problem", "no_access"}, {"set_aside", false}}},
                  {"preferences_reset", false},
                  {"recovered", 0}}));
  EXPECT_EQ(unreachable.finish(), 0);
  // The obstacle itself must survive: start-up may not remove or replace whatever sits in the
  // folder's place.
  EXPECT_EQ(read_text(folder), "not a folder");
}

// A library written by a newer build is no damage: the run goes without it, the start notice says whose it is,
// and the file (with its log) stays exactly as it was, for that build's next start.
TEST(Setup, ALibraryOfANewerVersionIsLeftAsItIsAndTheNoticeSaysSo) {
  Headless first(unstarted());
  const auto folder = first.app_data_dir();
  fs::create_directories(folder);
  {
    // The test process makes a real library with the current schema through the store's own code.
    // The inner scope closes it before the raw connection below changes it.
    auto opened = store::open_store(folder / "brunq.sqlite");
    ASSERT_TRUE(opened) << opened.error().text();
    (*opened)->upsert_meeting("m-kept", "u", std::nullopt, "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z",
                              false);
  }
  // user_version is an integer in the SQLite header that is left to the application. One above
  // kSchemaVersion stands for a newer build's schema. The RawDb is a temporary, so its connection
  // is closed again at the end of this statement.
  store::test::RawDb(folder / "brunq.sqlite")
      .exec("PRAGMA user_version = " + std::to_string(store::kSchemaVersion + 1) + ";");
  // The snapshot is taken after the version change and before the start, so any write by the app
  // would show up as a difference.
  const std::string bytes = read_text(folder / "brunq.sqlite");
  first.start();
  EXPECT_EQ(first.invoke("start_notices"),
            json({{"library", {{"outcome", "newer"}}}, {"preferences_reset", false}, {"recovered", 0}}));
  EXPECT_EQ(first.finish(), 0);
  auto logs = store_logs(first);
  ASSERT_EQ(logs.size(), 1u) << json(logs).dump();
  EXPECT_EQ(logs[0]["message"], "store: the library belongs to a newer version of Brunq; no local library this run, "
                                "and it is left as it is");
  EXPECT_TRUE(set_aside_files(folder).empty());
  EXPECT_EQ(read_text(folder / "brunq.sqlite"), bytes);
  // Opened only after the byte comparison, so that this connection cannot influence it. The
  // queries then confirm that the version and the stored meeting are still there.
  store::test::RawDb db(folder / "brunq.sqlite");
  EXPECT_EQ(db.integer("PRAGMA user_version"), store::kSchemaVersion + 1);
  EXPECT_EQ(db.integer("SELECT count(*) FROM meetings WHERE id = 'm-kept'"), 1);
}

TEST(Setup, TheSavedShownLanguageLabelsTheFirstMenu) {
  struct Case {
    std::string saved;
    std::string locale;  // the labels' language
  };
  // Only "shown" decides, and only in the exact spelling of a known locale. With remembered "de"
  // and shown null the menu is English; "pt_BR" and "pt-br" are not accepted for "pt-BR" and give
  // English as well.
  for (const Case& c : {Case{R"({"remembered":null,"shown":"pt-BR"})", "pt-BR"},
                        Case{R"({"remembered":"de","shown":"de"})", "de"},
                        Case{R"({"remembered":"de","shown":null})", "en"},
                        Case{R"({"remembered":null,"shown":"pt_BR"})", "en"},
                        Case{R"({"remembered":null,"shown":"pt-br"})", "en"}}) {
    // The five cases run through the same expectations, so the saved text is attached to a failure
    // to tell which one broke.
    SCOPED_TRACE(c.saved);
    Headless app(unstarted());
    write_text(app.app_data_dir() / "language.json", c.saved);
    app.start();
    auto menu = tray(app)["menu"];
    ASSERT_EQ(item_ids(menu), (std::vector<std::string>{"open", "-", "version", "updates", "-", "quit"}));
    EXPECT_EQ(menu[0]["label"], store::translate(c.locale, "desktop.tray.open"));
    EXPECT_EQ(menu[3]["label"], store::translate(c.locale, "desktop.tray.check_for_updates"));
    EXPECT_EQ(menu[5]["label"], store::translate(c.locale, "desktop.tray.quit"));
    // Guards the comparison itself: if the translation fell back to English, both sides above
    // would agree and the test would prove nothing.
    if (c.locale != "en") {
      EXPECT_NE(menu[5]["label"], "Quit Brunq");
    }
    EXPECT_EQ(app.finish(), 0);
  }
}

TEST(Setup, ASessionFromAnEarlierRunShowsTheSignedInMenu) {
  Headless app(unstarted());
  // The test credential store keeps one file per entry; the session of this installation:
  auto entry = app.home() / "credentials.json" /
               (base::base64url_encode(std::string("io.brunq.desktop\nsession")) + ".secret");
  // Written before the start so that setup finds a session. The entry's file name is the base64url
  // form of the app id and the entry name joined by a newline, and credentials.json is a folder
  // here.
  write_text(entry, R"({"access_token":"a.b.c","refresh_token":"r"})");
  write_text(app.app_data_dir() / "language.json", R"({"remembered":null,"shown":"es"})");
  app.start();
  // Setup's first refresh replaces the start-up menu.
  json menu;
  // Polls until the menu has the eight signed-in entries; the start-up menu has six. The variable
  // lives outside the lambda so that the last menu seen can be checked below and printed on a
  // timeout.
  ASSERT_TRUE(Headless::eventually([&] {
    menu = tray(app)["menu"];
    return menu.size() == 8;
  })) << menu.dump();
  EXPECT_EQ(item_ids(menu), (std::vector<std::string>{"open", "record", "settings", "-", "version", "updates", "-",
                                                      "quit"}));
  EXPECT_EQ(menu[1]["label"], store::translate("es", "desktop.tray.record"));
  EXPECT_EQ(menu[2]["label"], store::translate("es", "desktop.tray.settings"));
  EXPECT_EQ(menu[4]["label"], "Brunq " + std::string(base::build::kVersion) + " · development");

  // Chooses the item as a user would, which shows that it works and is not just listed. The pages
  // are told by an event without any data.
  ASSERT_TRUE(app.control("menu", {{"item", "record"}}));
  auto ev = app.wait_event("brunq://start-meeting");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"], nullptr);
  EXPECT_EQ(app.finish(), 0);
}

TEST(Setup, StartAtLoginIsTurnedOnOncePerInstallation) {
  TempDir home;
  auto entry = home / "config" / "autostart" / "io.brunq.desktop.desktop";
  auto prefs = home / "data" / "io.brunq.desktop" / "preferences.json";
  {
    Headless first(Headless::Options{.home = home.path()});
    // The app's own view of the setting is asked first; the file on disk is examined after the
    // process has ended.
    auto on = first.control("dump", {{"what", "autostart"}});
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, true);
    EXPECT_EQ(first.finish(), 0);
  }
  ASSERT_TRUE(fs::is_regular_file(entry));
  std::string text = read_text(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // The program, then exactly one argument.
  auto exec_at = text.find("\nExec=");
  ASSERT_NE(exec_at, std::string::npos);
  // exec_at is the newline before "Exec=", and those six characters are skipped. The search for
  // the line's end starts at exec_at + 1 so as not to find that same newline. With exec_at 50 and
  // the next newline at 80, the result is the 24 characters from 56.
  std::string exec = text.substr(exec_at + 6, text.find('\n', exec_at + 1) - exec_at - 6);
  // The path is compared in canonical form, with links resolved. Program and argument are quoted
  // separately, so a space in the path cannot split it.
  EXPECT_EQ(exec, "\"" + fs::canonical(Headless::program()).string() + "\" \"--background\"");
  EXPECT_EQ(json::parse(read_text(prefs))["login_item_default_applied"], true);

  // The user turned it off: the default is not applied again.
  fs::remove(entry);
  auto prefs_before = read_text(prefs);
  {
    Headless second(Headless::Options{.home = home.path()});
    ASSERT_TRUE(second.invoke("app_info"));
    EXPECT_EQ(second.finish(), 0);
  }
  EXPECT_FALSE(fs::exists(entry));
  // Compared as raw text: a start with nothing to change must leave the settings file the same to
  // the byte.
  EXPECT_EQ(read_text(prefs), prefs_before);
}

// A damaged settings file is kept aside with a warning; the user's start-at-login choice stays as it was.
TEST(Setup, ADamagedSettingsFileIsSetAsideAndStartAtLoginStaysOff) {
  TempDir home;
  auto entry = home / "config" / "autostart" / "io.brunq.desktop.desktop";
  auto folder = home / "data" / "io.brunq.desktop";
  {
    Headless first(Headless::Options{.home = home.path()});
    ASSERT_TRUE(first.invoke("app_info"));
    EXPECT_EQ(first.finish(), 0);
  }
  fs::remove(entry);  // the user turned it off
  // The flag can be read by eye, but the text breaks off inside a string, so parsing fails and the
  // flag is lost with the rest. Start-up must still not treat this as a new installation.
  write_text(folder / "preferences.json", "{\"login_item_default_applied\":true,\"appearance\":\"da");
  // The first round meets the damaged file, the second the one written in its place. Hence the
  // warning is expected only when start is 0, while the autostart entry must be missing after
  // both.
  for (int start = 0; start < 2; ++start) {
    Headless again(Headless::Options{.home = home.path()});
    auto shown = again.invoke("preferences");
    ASSERT_TRUE(shown) << shown.error();
    // The damaged text began a value for this setting; the default is shown and nothing is
    // salvaged from the fragment.
    EXPECT_EQ((*shown)["appearance"], "system");
    bool warned = false;
    for (const auto& l : again.logs())
      warned |= l["level"] == "warn" && l["message"].get<std::string>().find("preferences.json was unreadable") !=
                                            std::string::npos;
    EXPECT_EQ(warned, start == 0);
    EXPECT_EQ(again.finish(), 0);
    EXPECT_FALSE(fs::exists(entry)) << "start " << start;
  }
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with("preferences-unreadable-")) aside.push_back(e.path());
  // One file after two starts: the replacement was readable and was not set aside in its turn.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), "{\"login_item_default_applied\":true,\"appearance\":\"da");
  // The replacement already has the flag set, which keeps later starts from turning the login item
  // on again.
  EXPECT_EQ(json::parse(read_text(folder / "preferences.json"))["login_item_default_applied"], true);
}

TEST(Setup, StartAtLoginTurnedOffThroughTheCommandStaysOff) {
  TempDir home;
  auto entry = home / "config" / "autostart" / "io.brunq.desktop.desktop";
  {
    Headless first(Headless::Options{.home = home.path()});
    ASSERT_TRUE(first.invoke("app_info"));  // setup has run
    ASSERT_TRUE(fs::exists(entry));
    // The command answers with the resulting state, so false here means that it is off, not that
    // the call failed.
    auto off = first.invoke("set_login_item", {{"enabled", false}});
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(*off, false);
    EXPECT_EQ(first.finish(), 0);
  }
  EXPECT_FALSE(fs::exists(entry));
  Headless second(Headless::Options{.home = home.path()});
  // Asked through the command in a fresh process, so the answer comes from what was saved and not
  // from the first run's memory.
  auto on = second.invoke("login_item_enabled");
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, false);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_FALSE(fs::exists(entry));
}

TEST(Setup, AFailedEnableStillMarksTheDefaultApplied) {
  Headless app(unstarted());
  // The autostart folder cannot be made.
  write_text(app.config_home() / "autostart", "a file");
  app.start();
  // The failed attempt is logged as a warning and the app goes on running.
  auto line = app.wait_log("launch at login: ");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "warn");
  EXPECT_EQ((*line)["target"], "brunq_desktop_lib::preferences");
  EXPECT_EQ(app.finish(), 0);
  // The flag records that the default was tried, not that it worked.
  EXPECT_EQ(json::parse(read_text(app.app_data_dir() / "preferences.json"))["login_item_default_applied"], true);
}

TEST(Setup, BackgroundHidesTheMainWindowOnlyForTheExactArgument) {
  // The argument has to match in case and with both dashes. Anything else is ignored and the
  // window opens as usual.
  for (auto [arg, visible] : {std::pair{"--background", false}, std::pair{"--Background", true},
                              std::pair{"background", true}}) {
    SCOPED_TRACE(arg);
    Headless app(Headless::Options{.args = {arg}});
    auto windows = app.control("dump", {{"what", "windows"}});
    ASSERT_TRUE(windows);
    EXPECT_EQ((*windows)["main"]["visible"], visible);
    EXPECT_FALSE(tray(app)["menu"].empty());
    EXPECT_EQ(app.finish(), 0);
  }
}

TEST(Tray, AChangeOfTheShownLanguageRelabelsTheMenu) {
  Headless app;
  ASSERT_EQ(tray(app)["menu"][0]["label"], "Open Brunq");
  ASSERT_TRUE(app.invoke("set_shown_language", {{"locale", "it"}}));
  std::string italian = store::translate("it", "desktop.tray.open");
  // Without this, an untranslated label would make the wait below succeed before any change.
  ASSERT_NE(italian, "Open Brunq");
  // The command may answer before the tray has been rebuilt, so the label is polled.
  EXPECT_TRUE(Headless::eventually([&] { return tray(app)["menu"][0]["label"] == italian; }));
  EXPECT_EQ(app.finish(), 0);
}

TEST(Tray, ALeftClickShowsTheMainWindowAndOtherPointerEventsDoNot) {
  Headless app(Headless::Options{.args = {"--background"}});
  // Counts as not visible when the request fails, which makes the final wait time out instead of
  // passing by mistake.
  auto visible = [&] {
    auto w = app.control("dump", {{"what", "windows"}});
    return w && (*w)["main"]["visible"] == true;
  };
  // Near misses of the one event that matters: the left button going down, the right button
  // released, the pointer entering, and a double click.
  for (json ev : {json{{"kind", "click"}, {"button", "left"}, {"state", "down"}},
                  json{{"kind", "click"}, {"button", "right"}, {"state", "up"}},
                  json{{"kind", "enter"}}, json{{"kind", "double_click"}, {"button", "left"}}}) {
    ASSERT_TRUE(app.control("tray_event", ev));
  }
  // One more round trip through the app before looking, so that a wrong reaction to the events has
  // a chance to show.
  ASSERT_TRUE(app.invoke("app_info"));
  EXPECT_FALSE(visible());
  ASSERT_TRUE(app.control("tray_event", {{"kind", "click"}, {"button", "left"}, {"state", "up"}}));
  EXPECT_TRUE(Headless::eventually(visible));
  EXPECT_EQ(app.finish(), 0);
}

TEST(Tray, MenuItemsShowTheMainWindowAndTellThePages) {
  Headless app(Headless::Options{.args = {"--background"}});
  // The window starts hidden, so its being visible further down is the effect of this menu choice.
  ASSERT_TRUE(app.control("menu", {{"item", "settings"}}));
  auto ev = app.wait_event("brunq://open-path");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"], "/settings");
  EXPECT_EQ((*ev)["to"], "*");
  auto windows = app.control("dump", {{"what", "windows"}});
  EXPECT_EQ((*windows)["main"]["visible"], true);

  ASSERT_TRUE(app.control("menu", {{"item", "record"}}));
  ASSERT_TRUE(app.control("menu", {{"item", "end"}}));
  ASSERT_TRUE(app.control("menu", {{"item", "workspace"}}));
  ASSERT_TRUE(app.control("menu", {{"item", "updates"}}));
  // An unknown item is accepted without an error and does nothing; the exact event counts below
  // would reveal a stray reaction.
  ASSERT_TRUE(app.control("menu", {{"item", "no-such-item"}}));
  ASSERT_TRUE(app.wait_event("brunq://end-meeting"));
  auto start = app.events("brunq://start-meeting");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["payload"], nullptr);
  EXPECT_EQ(start[0]["to"], "*");
  // Three in all: settings from before, then workspace and updates. They arrive in the order of
  // the clicks, so the positions below are fixed.
  ASSERT_TRUE(Headless::eventually([&] { return app.events("brunq://open-path").size() == 3; }));
  auto paths = app.events("brunq://open-path");
  EXPECT_EQ(paths[1]["payload"], "/recording");
  // The workspace path goes to the main window alone, while the settings and updates paths are
  // addressed to "*".
  EXPECT_EQ(paths[1]["to"], "main");
  EXPECT_EQ(paths[2]["payload"], "/settings/help?check=1");
  EXPECT_EQ(paths[2]["to"], "*");
  EXPECT_EQ(app.finish(), 0);
}

TEST(Tray, QuitWhileIdleExitsAtOnceWithZero) {
  Headless app;
  ASSERT_TRUE(app.invoke("app_info"));
  // Sent without waiting for a reply, since the process may be gone before it could give one.
  app.send_control("menu", {{"item", "quit"}});
  // The process ends by itself, its input still open.
  auto stat = fs::path("/proc") / std::to_string(app.pid()) / "stat";
  // An exited child stays in /proc with state Z until its parent collects it. So this must come
  // before finish(), which would end the run itself and hide a quit that did not work.
  EXPECT_TRUE(Headless::eventually(
      [&] {
        std::string s = read_text(stat);
        // The program name stands in parentheses and may contain one itself, so the last ")" is
        // searched. In "123 (brunq) Z 1" it is at 10, and the state letter is at 12.
        auto close = s.rfind(')');
        return close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z';
      },
      5s));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace brunq::test
