// The dispatcher seen from a page: name matching, argument failures, the dispatcher's own bodies and the
// order of asynchronous answers.
#include <gtest/gtest.h>

#include <fstream>

#include "support/headless.h"

namespace brunq::test {
namespace {

TEST(HeadlessCommands, AppInfoReportsThisBuild) {
  Headless app;
  auto info = app.invoke("app_info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["os"], "linux");
  EXPECT_TRUE((*info)["version"].is_string());
  const json& config = (*info)["config"];
  EXPECT_EQ(config["app_id"], "io.brunq.desktop");
  EXPECT_EQ(config["environment"], "development");
  EXPECT_TRUE(config["api_base_url"].is_string());
  EXPECT_FALSE(config["api_base_url"].get<std::string>().ends_with("/"));
  EXPECT_TRUE(config.contains("update_feed"));
  EXPECT_EQ(config["dictation_origin"], "wss://stt-rt.soniox.com");
  EXPECT_EQ(app.finish(), 0);
}

// The origin dictation may stream to follows the test override; an empty one means no dictation.
TEST(HeadlessCommands, AppInfoHandsThePagesTheDictationOrigin) {
  for (const auto& [set, shown] : {std::pair<std::string, json>{"wss://127.0.0.1:9443", "wss://127.0.0.1:9443"},
                                   std::pair<std::string, json>{"", nullptr}}) {
    Headless app(Headless::Options{.env = {{"BRUNQ_TEST_DICTATION_ORIGIN", set}}});
    auto info = app.invoke("app_info");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ((*info)["config"]["dictation_origin"], shown) << set;
    EXPECT_EQ(app.finish(), 0);
  }
}

// Answers are written with a record's members in their declared order, not sorted.
TEST(HeadlessCommands, RecordsKeepTheirDeclaredOrder) {
  Headless app;
  const auto text_of = [&app](std::int64_t id) {
    app.answer(id);
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (const auto& line : app.line_texts())
      if (line.starts_with(prefix)) return line;
    return std::string();
  };
  EXPECT_EQ(text_of(app.send_invoke("list_microphones")),
            R"({"id":1,"ok":[{"name":"Fake Microphone","is_default":true}]})");
  EXPECT_EQ(text_of(app.send_invoke("start_level_meter", {{"microphone", "Fake Microphone"}})),
            R"({"id":2,"ok":{"system":"default_output","system_error":null}})");
  auto levels = app.wait_event("brunq://levels");
  ASSERT_TRUE(levels);
  EXPECT_EQ((*levels)["payload"], json::parse(R"({"microphone":0,"system":0})"));
  EXPECT_EQ(text_of(app.send_invoke("stop_level_meter")), R"({"id":3,"ok":null})");
  EXPECT_EQ(text_of(app.send_invoke("start_level_meter", {{"microphone", "Other"}})),
            R"({"id":4,"err":"no audio device: Other"})");
  const std::string info = text_of(app.send_invoke("app_info"));
  EXPECT_TRUE(info.starts_with(R"({"id":5,"ok":{"version":")")) << info;
  EXPECT_NE(info.find(R"(","os":"linux","config":{"environment":"development","api_base_url":")"), std::string::npos)
      << info;
  const auto web_app = info.find(R"(","web_app_url":)");
  const auto app_id = info.find(R"(,"app_id":"io.brunq.desktop","update_feed":)");
  EXPECT_NE(web_app, std::string::npos) << info;
  EXPECT_NE(app_id, std::string::npos) << info;
  EXPECT_LT(web_app, app_id) << info;
  const std::string language = text_of(app.send_invoke("language_state"));
  EXPECT_TRUE(language.starts_with(R"({"id":6,"ok":{"remembered":)")) << language;
  EXPECT_NE(language.find(R"(,"device":)"), std::string::npos) << language;
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessCommands, ApiBaseUrlComesFromTheEnvironmentInTestBuilds) {
  Headless app(Headless::Options{.env = {{"BRUNQ_API_URL", "http://127.0.0.1:9/base//"}}});
  auto info = app.invoke("app_info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["config"]["api_base_url"], "http://127.0.0.1:9/base");
}

TEST(HeadlessCommands, NamesMatchExactly) {
  Headless app;
  // Differing in case, or with a length no command has: the host's not-found text, naming the command.
  const std::vector<std::string> names = {"APP_INFO", "App_info", "API", "apI", "abcd", "abcde", "abcdef",
                                          std::string(23, 'a'), std::string(26, 'b'), "set_panel_hidden_from_shar_",
                                          "set_panel_hidden_from_share_", std::string(200, 'x'), "", "app_info\n"};
  for (const std::string& name : names) {
    auto r = app.invoke(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "command " + name + " not found") << name;
  }
  // The longest and the shortest names are known.
  ASSERT_TRUE(app.control("test_body", {{"command", "set_panel_hidden_from_share"}, {"value", 1}}));
  ASSERT_TRUE(app.control("test_body", {{"command", "api"}, {"value", 2}}));
  EXPECT_EQ(app.invoke("set_panel_hidden_from_share", {{"hidden", true}}), json(1));
  EXPECT_EQ(app.invoke("api", {{"method", "GET"}, {"path", "/x"}, {"body", nullptr}}), json(2));
}

TEST(HeadlessCommands, ArgumentFailuresNameKeyAndCommand) {
  Headless app;
  // Declared test bodies stand in for commands whose own bodies are not built yet: one per argument type.
  // Arguments as [key, type] pairs, in their declared order.
  using Args = std::vector<std::pair<std::string, std::string>>;
  const std::pair<const char*, Args> declared[] = {
      {"set_muted", {{"muted", "boolean"}}},
      {"fit_panel", {{"width", "number"}, {"height", "number"}}},
      {"sign_up", {{"firstName", "text"}, {"lastName", "text"}, {"email", "text"}, {"password", "text"}}},
      {"ask_meeting", {{"request", "text"}, {"chatId", "text"}, {"question", "text"}, {"timeZone", "text"},
                       {"intent", "optional_text"}, {"model", "optional_text"}, {"attachmentIds", "text_list"}}},
      {"report_error", {{"error", "object"}}},
      {"notebook_write", {{"text", "text"}, {"from", "optional_text"}}},
      {"switch_workspace", {{"organizationId", "text"}, {"userId", "optional_text"}}},
  };
  for (const auto& [command, args] : declared) {
    json pairs = json::array();
    for (const auto& [key, type] : args) pairs.push_back(json::array({key, type}));
    ASSERT_TRUE(app.control("test_body", {{"command", command}, {"args", pairs}, {"echo", true}})) << command;
  }
  struct Case {
    const char* command;
    json args;
    std::string expected;
  };
  const Case cases[] = {
      {"set_shown_language", json::object(),
       "invalid argument `locale` of command `set_shown_language`: the required key is missing"},
      {"set_shown_language", {{"locale", nullptr}},
       "invalid argument `locale` of command `set_shown_language`: the required key is missing"},
      {"set_muted", {{"muted", "true"}},
       "invalid argument `muted` of command `set_muted`: invalid type: string, expected a boolean"},
      {"fit_panel", {{"width", "10"}, {"height", 5}},
       "invalid argument `width` of command `fit_panel`: invalid type: string, expected a number"},
      // The first failing argument decides.
      {"sign_up", {{"firstName", 1}, {"password", 2}},
       "invalid argument `firstName` of command `sign_up`: invalid type: integer, expected a string"},
      {"sign_up", {{"firstName", "a"}, {"lastName", "b"}, {"email", true}},
       "invalid argument `email` of command `sign_up`: invalid type: boolean, expected a string"},
      {"ask_meeting",
       {{"request", "r"}, {"chatId", "c"}, {"question", "q"}, {"timeZone", "UTC"}, {"attachmentIds", {"a", 1}}},
       "invalid argument `attachmentIds` of command `ask_meeting`: invalid type: integer, expected a string"},
      {"report_error", {{"error", "boom"}},
       "invalid argument `error` of command `report_error`: invalid type: string, expected a map"},
      // Optional text: a wrong type fails (missing or null pass, below).
      {"remember_language", {{"choice", 3}},
       "invalid argument `choice` of command `remember_language`: invalid type: integer, expected a string"},
      {"notebook_write", {{"text", "t"}, {"from", false}},
       "invalid argument `from` of command `notebook_write`: invalid type: boolean, expected a string"},
      // Keys are matched exactly, camelCase included.
      {"switch_workspace", {{"organization_id", "o"}},
       "invalid argument `organizationId` of command `switch_workspace`: the required key is missing"},
  };
  for (const auto& c : cases) {
    auto r = app.invoke(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args;
    EXPECT_EQ(r.error(), c.expected) << c.command << " " << c.args;
    // The back end logs each failure with the command's name and the failure, never the arguments.
    auto log = app.wait_log(std::string(c.command) + ": " + c.expected);
    ASSERT_TRUE(log) << c.command;
    EXPECT_EQ((*log)["level"], "warn");
    EXPECT_EQ((*log)["target"], "brunq_desktop_lib::dispatch");
  }
  // Extra keys are ignored; optional text may be missing or null. The body sees the arguments as sent.
  auto info = app.invoke("app_info", {{"unexpected", 1}, {"state", "x"}});
  EXPECT_TRUE(info) << info.error();
  for (json args : {json{{"text", "t"}}, json{{"text", "t"}, {"from", nullptr}}, json{{"text", "t"}, {"x", {1, 2}}}}) {
    auto r = app.invoke("notebook_write", args);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, args);
  }
}

TEST(HeadlessCommands, CancelBrowserSignInAnswersNullTwice) {
  Headless app;
  auto first = app.invoke("cancel_browser_sign_in");
  auto second = app.invoke("cancel_browser_sign_in");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->is_null());
  EXPECT_TRUE(second->is_null());
}

TEST(HeadlessCommands, AddingAccountReadsTheAccountsFile) {
  Headless app;
  auto none = app.invoke("adding_account");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  std::filesystem::create_directories(app.app_data_dir());
  std::ofstream(app.app_data_dir() / "accounts.json") << R"({"parked":[],"adding":{"from":null,"email":"a@example.org"}})";
  auto adding = app.invoke("adding_account");
  ASSERT_TRUE(adding) << adding.error();
  EXPECT_EQ(*adding, json({{"email", "a@example.org"}, {"return_email", nullptr}}));
}

TEST(HeadlessCommands, AsynchronousAnswersArriveWhenTheirBodiesFinish) {
  Headless app;
  // The slow body sleeps on the task clock, for a length no background task's sleep is at (theirs are whole
  // seconds; the clock moves by half seconds here): it ends when the test moves the clock past it.
  constexpr double kSlow = 4.321;
  ASSERT_TRUE(app.control("test_body", {{"command", "is_paused"}, {"delay_ms", 4321}, {"value", "slow"}}));
  ASSERT_TRUE(app.control("test_body", {{"command", "is_muted"}, {"delay_ms", 0}, {"value", "fast"}}));
  auto slow = app.send_invoke("is_paused");
  auto fast = app.send_invoke("is_muted");
  auto sync = app.send_invoke("app_info");
  EXPECT_EQ(app.answer(fast)["ok"], "fast");
  EXPECT_TRUE(app.answer(sync).contains("ok"));
  ASSERT_TRUE(app.parked(kSlow, 1));
  const auto answered = [&app](std::int64_t id) {
    for (const auto& line : app.lines())
      if (line.value("id", json()) == id && (line.contains("ok") || line.contains("err"))) return true;
    return false;
  };
  EXPECT_FALSE(answered(slow));
  ASSERT_TRUE(app.control("clock", {{"advance", 4.5}}));
  EXPECT_EQ(app.answer(slow)["ok"], "slow");
  // Order of the answer lines: the synchronous and the fast one before the slow one.
  std::vector<json> order;
  for (const auto& line : app.lines())
    if (line.contains("id") && (line.contains("ok") || line.contains("err"))) order.push_back(line["id"]);
  auto pos = [&](std::int64_t id) { return std::find(order.begin(), order.end(), json(id)) - order.begin(); };
  EXPECT_LT(pos(fast), pos(slow));
  EXPECT_LT(pos(sync), pos(slow));
  // At the end of input the driver still waits for outstanding answers: the input ends right behind the move of
  // the clock that wakes the last body.
  auto last = app.send_invoke("is_paused");
  ASSERT_TRUE(app.parked(kSlow, 1));
  app.send_control("clock", {{"advance", 4.5}});
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(app.answer(last, 1s)["ok"], "slow");
}

}  // namespace
}  // namespace brunq::test
