// The language commands against a private data folder, a real library and a real service client.
#include "commands/language_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "api/api_client.h"
#include "base/files.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "host/fake/fake_host.h"
#include "store/store.h"
#include "support/temp_dir.h"
#include "support/test_context.h"

namespace brunq::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own temporary folder, registry and AppState, so neither files nor poisoned
// locks carry over to the next. A test writes or omits language.json, runs a command through the
// registry, then compares the file's exact text, which also pins key order and the absence of
// spaces.
class LanguageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_language_commands(registry);
    state = std::make_shared<core::AppState>(
        core::app_config(),
        std::make_shared<api::ApiClient>("http://127.0.0.1:9", api::CredentialEntry{"io.brunq.desktop", "session"},
                                         api::default_http_options()),
        std::nullopt);
    // A fatal assertion in SetUp keeps gtest from running the test body, so tests may rely on the
    // library being there.
    auto library = store::open_store(dir / "library.sqlite");
    ASSERT_TRUE(library);
    state->store.set(*library);
  }

  // This path has to match what the commands derive from XDG_DATA_HOME, which data_home points at
  // dir / "data"; change the two together.
  fs::path file() const { return dir / "data" / "io.brunq.desktop" / "language.json"; }
  // An unreadable file gives the text "<missing>", so a test checks for absence with the same
  // comparison as for content.
  std::string file_text() const { return base::read_file(file()).value_or("<missing>"); }
  void write_file(std::string_view text) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(base::write_file_atomic(file(), text));
  }
  // A file swapped in by a rename has a different inode from the one it replaces, so an equal
  // number before and after speaks against a rewrite of that kind. A failed stat gives 0.
  ino_t file_inode() const {
    struct stat st {};
    return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The result of find is dereferenced unchecked, so the name must be a registered command with a
  // sync body. Host and context are left unset here.
  core::CommandResult sync(const char* name, json args) {
    core::CommandCall call{name, std::move(args)};
    call.state = state;
    return registry.find(name)->sync(call);
  }
  core::CommandResult set_shown(json locale, host::Host* host = nullptr) {
    test::TestContext context(state, host);
    core::CommandCall call{"set_shown_language", {{"locale", std::move(locale)}}};
    call.state = state;
    call.host = host;
    call.context = &context;
    boost::asio::io_context io;
    // co_spawn only queues the coroutine. With no other thread serving io, run() has to come
    // before f.get(), which would otherwise wait forever; get() also rethrows an exception from
    // the body.
    auto f = boost::asio::co_spawn(io, registry.find("set_shown_language")->async_body(call), boost::asio::use_future);
    io.run();
    return f.get();
  }
  // The first dereference takes the guard out of the lock result, the second the value. It needs
  // an unpoisoned lock.
  std::optional<std::string> analytics_language() { return **state->analytics.language.lock(); }
  // The user and organisation ids must equal those in page_cached, or the lookup would miss the
  // page for the wrong reason.
  void cache_a_page(const char* path) { state->local_store()->put_cached_page("user-1", "org-1", path, "{}"); }
  bool page_cached(const char* path) {
    return state->local_store()->get_cached_page("user-1", "org-1", path).has_value();
  }

  test::TempDir dir;
  // Declared after dir because its value is built from it, and so destroyed before the folder is.
  test::ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").c_str()};
  core::CommandRegistry registry;
  std::shared_ptr<core::AppState> state;
};

TEST_F(LanguageCommands, RememberNullKeepsTheShownLanguage) {
  write_file(R"({"remembered":"fr","shown":"fr"})");
  EXPECT_EQ(sync("remember_language", {{"choice", nullptr}}), json(nullptr));
  EXPECT_EQ(file_text(), R"({"remembered":null,"shown":"fr"})");
  EXPECT_EQ(sync("remember_language", {{"choice", "pt-BR"}}), json(nullptr));
  EXPECT_EQ(file_text(), R"({"remembered":"pt-BR","shown":"fr"})");
  EXPECT_EQ(sync("remember_language", json::object()), json(nullptr));  // missing: cleared too
  EXPECT_EQ(file_text(), R"({"remembered":null,"shown":"fr"})");
}

TEST_F(LanguageCommands, RememberRefusesBadTagsAndReportsSaveErrors) {
  write_file(R"({"remembered":"de","shown":"de"})");
  // The region must be in capitals: "en-us" is refused where "pt-BR" passes above. The old file
  // text shows that the refusal comes before any save.
  EXPECT_EQ(sync("remember_language", {{"choice", "en-us"}}), std::unexpected(json("not a language tag: en-us")));
  EXPECT_EQ(file_text(), R"({"remembered":"de","shown":"de"})");
  auto wrong_type = sync("remember_language", {{"choice", 7}});
  ASSERT_FALSE(wrong_type);
  // Only the argument's name is expected in the message, not its full wording.
  EXPECT_NE(wrong_type.error().get<std::string>().find("choice"), std::string::npos);

  // The data folder is a file: the save fails and says so.
  fs::remove_all(dir / "data");
  fs::create_directories(dir / "data");
  // A regular file now holds the name that the data folder needs, so the folder can't be created.
  std::ofstream(dir / "data" / "io.brunq.desktop") << "not a folder";
  // "de" is a valid tag, so this failure can only come from saving, not from the tag check.
  auto failed = sync("remember_language", {{"choice", "de"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().get<std::string>().starts_with("language: couldn't save: ")) << failed.error();
}

TEST_F(LanguageCommands, RememberCreatesTheDataFolder) {
  ASSERT_FALSE(fs::exists(file().parent_path()));
  EXPECT_EQ(sync("remember_language", {{"choice", "nb"}}), json(nullptr));
  // With no earlier file, the value that was never set is written as null rather than left out.
  EXPECT_EQ(file_text(), R"({"remembered":"nb","shown":null})");
}

TEST_F(LanguageCommands, StateAnswersTheStoredChoiceAndTheDeviceLanguages) {
  // These variables outrank LANG in the usual locale lookup, so they are cleared to let LANG alone
  // decide the device languages.
  test::ScopedEnv language("LANGUAGE", nullptr), all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr);
  {
    test::ScopedEnv lang("LANG", "de_CH.UTF-8");
    // An array is read as well as an object, its first element being the remembered choice.
    write_file(R"(["zh-Hans","fr"])");  // stored as it is, not validated
    // "de_CH.UTF-8" becomes "de-CH": the encoding is dropped and the underscore turns into a
    // hyphen.
    EXPECT_EQ(sync("language_state", json::object()),
              nlohmann::ordered_json::parse(R"({"remembered":"zh-Hans","device":["de-CH"]})"));
  }
  test::ScopedEnv lang("LANG", nullptr);
  // A number where a tag belongs doesn't make the command fail; the remembered choice is simply
  // null.
  write_file(R"({"shown":1})");
  auto answer = sync("language_state", json::object());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"remembered":null,"device":[]})");
}

TEST_F(LanguageCommands, ShownLanguageChangeKeepsTheCachedPages) {
  cache_a_page("/meetings");
  EXPECT_EQ(set_shown("fr"), json(nullptr));
  EXPECT_EQ(file_text(), R"({"remembered":null,"shown":"fr"})");
  EXPECT_TRUE(page_cached("/meetings"));
  EXPECT_EQ(state->api_client->client_locale(), "fr");
  EXPECT_EQ(analytics_language(), "fr");

  // The same language again: the locale again, but neither the cache nor the file is touched.
  cache_a_page("/folders");
  // Moves the client away from "fr", so that finding "fr" again below proves the repeated call set
  // it.
  state->api_client->set_client_locale("en");
  ino_t before = file_inode();
  EXPECT_EQ(set_shown("fr"), json(nullptr));
  EXPECT_TRUE(page_cached("/folders"));
  EXPECT_EQ(file_inode(), before);
  EXPECT_EQ(state->api_client->client_locale(), "fr");
}

// A missing "shown" is not taken as already English: the first "en" is still written, and the
// remembered "de" survives.
TEST_F(LanguageCommands, FirstEnglishReportIsRecordedWithoutEmptyingTheCache) {
  write_file(R"({"remembered":"de"})");
  cache_a_page("/meetings");
  EXPECT_EQ(set_shown("en"), json(nullptr));
  EXPECT_EQ(file_text(), R"({"remembered":"de","shown":"en"})");
  EXPECT_TRUE(page_cached("/meetings"));
}

TEST_F(LanguageCommands, ShownLanguageRefusesBadTagsAndAcceptsUnknownLanguages) {
  cache_a_page("/meetings");
  EXPECT_EQ(set_shown("en-us"), std::unexpected(json("not a language tag: en-us")));
  EXPECT_EQ(file_text(), "<missing>");
  // "en" is the client's locale before any call, so the refused tag never reached it.
  EXPECT_EQ(state->api_client->client_locale(), "en");
  EXPECT_TRUE(page_cached("/meetings"));

  // Only the form of the tag is checked: "xx" is no assigned language code but is shaped like one.
  EXPECT_EQ(set_shown("xx"), json(nullptr));
  EXPECT_EQ(state->api_client->client_locale(), "xx");
  EXPECT_TRUE(page_cached("/meetings"));
}

TEST_F(LanguageCommands, PoisonedOrMissingPartsAreSkipped) {
  state->analytics.language.poison();
  auto library = state->local_store();
  ASSERT_TRUE(library);
  library->poison_for_tests();
  // Two of the places the command could touch are now poisoned, yet it succeeds and still updates
  // the client and the file.
  EXPECT_EQ(set_shown("de"), json(nullptr));
  EXPECT_EQ(state->api_client->client_locale(), "de");
  EXPECT_EQ(file_text(), R"({"remembered":null,"shown":"de"})");

  // A run without a library or service client still records the language.
  auto bare = std::make_shared<core::AppState>(core::app_config(), nullptr, std::nullopt);
  // The fresh state has an unpoisoned analytics lock, which is why analytics_language() can be
  // read again below. The file stays in the same folder, so "de" is overwritten.
  state = bare;
  EXPECT_EQ(set_shown("it"), json(nullptr));
  EXPECT_EQ(file_text(), R"({"remembered":null,"shown":"it"})");
  EXPECT_EQ(analytics_language(), "it");
}

TEST_F(LanguageCommands, AHiddenPromptWindowIsDroppedOnTheMainLoopAndAVisibleOneStays) {
  host::FakeHost host;
  host::WindowOptions prompt;
  prompt.label = "prompt";
  prompt.page = "prompt.html";
  prompt.visible = false;
  ASSERT_TRUE(host.create_window(prompt));
  EXPECT_EQ(set_shown("fr", &host), json(nullptr));
  // The command only posted the window work; the main loop does it.
  EXPECT_TRUE(host.window("prompt"));
  host.run_until_idle();
  EXPECT_FALSE(host.window("prompt"));

  prompt.visible = true;
  // The same label can be used again because the hidden window is gone by now.
  ASSERT_TRUE(host.create_window(prompt));
  EXPECT_EQ(set_shown("de", &host), json(nullptr));
  host.run_until_idle();
  EXPECT_TRUE(host.window("prompt"));
}

}  // namespace
}  // namespace brunq::commands
