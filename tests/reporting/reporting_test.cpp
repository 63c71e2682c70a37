#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "app/error_reporting.h"
#include "base/log.h"
#include "core/analytics_identify.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "reporting/client.h"
#include "reporting/dsn.h"
#include "reporting/log_sink.h"
#include "support/temp_dir.h"

namespace brunq::reporting {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Keeps every envelope the client hands over, in order.
class RecordingTransport : public Transport {
 public:
  void send(const Envelope& envelope, const std::function<bool()>&) override {
    std::lock_guard g(mutex);
    // Round-trip through the wire form, so what is checked is what would be sent.
    auto parsed = Envelope::parse(envelope.serialize());
    ASSERT_TRUE(parsed);
    sent.push_back(std::move(*parsed));
  }
  std::vector<json> events() {
    std::lock_guard g(mutex);
    std::vector<json> out;
    for (const auto& e : sent)
      if (auto ev = e.item_json("event"); ev.is_object()) out.push_back(ev);
    return out;
  }
  std::vector<json> logs() {
    std::lock_guard g(mutex);
    std::vector<json> out;
    for (const auto& e : sent)
      if (auto l = e.item_json("log"); l.is_object())
        for (const auto& item : l["items"]) out.push_back(item);
    return out;
  }
  std::mutex mutex;
  std::vector<Envelope> sent;
};

Options test_options() {
  Options o;
  o.dsn = *parse_dsn("https://0123456789abcdef0123456789abcdef@ingest.example.test/42");
  o.release = "brunq-desktop@0.3.0";
  o.environment = "production";
  o.tags = {{"os", "linux"}, {"arch", "x86_64"}};
  o.log_batch_delay = 50ms;
  return o;
}

TEST(Dsn, ParsesTheCompiledInFormAndRefusesOthers) {
  auto d = parse_dsn("https://4f1c0a2b9d8e7f6a5b4c3d2e1f0a9b8c@o448127.ingest.reports.example.test/4508223317589072");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->public_key, "4f1c0a2b9d8e7f6a5b4c3d2e1f0a9b8c");
  EXPECT_EQ(d->envelope_url(), "https://o448127.ingest.reports.example.test/api/4508223317589072/envelope/");
  auto local = parse_dsn("http://abc@127.0.0.1:8123/7");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->envelope_url(), "http://127.0.0.1:8123/api/7/envelope/");
  for (const char* bad : {"", "https://host/1", "ftp://k@host/1", "https://k@/1", "https://k@host/",
                          "https://k@host/abc", "https://k:secret@host/1", "https://k@host/1/extra"})
    EXPECT_FALSE(parse_dsn(bad)) << bad;
}

class LogRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::init({"trace", base::log::ColorMode::never});  // every level passes the gate: the sink alone decides
    base::log::set_console_for_tests([](const base::log::Record&) {});
    client = std::make_shared<Client>(test_options(), transport);
    base::log::set_report_sink(std::make_shared<LogSink>(client));
  }
  void TearDown() override {
    base::log::set_report_sink(nullptr);
    base::log::set_console_for_tests(nullptr);
    base::log::init({});
    client->close(2s);
  }
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<Client> client;
};

TEST_F(LogRouting, EachLevelReachesTheClientAsTheTableSays) {
  struct Case {
    base::log::Level level;
    bool event, breadcrumb;
    const char* log_level;  // nullptr: no log record
  } cases[] = {
      {base::log::Level::error, true, false, "error"}, {base::log::Level::warn, false, true, "warn"},
      {base::log::Level::info, false, true, "info"},   {base::log::Level::debug, false, false, nullptr},
      {base::log::Level::trace, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(base::log::level_name(c.level)));
    transport = std::make_shared<RecordingTransport>();
    client = std::make_shared<Client>(test_options(), transport);
    base::log::set_report_sink(std::make_shared<LogSink>(client));

    base::log::write(c.level, "other::module", "the record");
    // A probe event shows which breadcrumbs the scope holds now.
    EventDraft probe;
    probe.message = "probe";
    client->capture_event(probe);
    ASSERT_TRUE(client->flush(30s));

    auto events = transport->events();
    ASSERT_EQ(events.size(), c.event ? 2u : 1u);
    if (c.event) {
      const auto& ev = events[0];
      EXPECT_EQ(ev["level"], "error");
      EXPECT_EQ(ev["logger"], "other::module");
      EXPECT_EQ(ev["exception"]["values"][0]["type"], "other::module");
      EXPECT_EQ(ev["exception"]["values"][0]["value"], "the record");
      EXPECT_FALSE(ev["exception"]["values"][0]["stacktrace"]["frames"].empty());
    }
    const auto& probe_event = events.back();
    if (c.breadcrumb) {
      ASSERT_EQ(probe_event["breadcrumbs"]["values"].size(), 1u);
      const auto& crumb = probe_event["breadcrumbs"]["values"][0];
      EXPECT_EQ(crumb["message"], "the record");
      EXPECT_EQ(crumb["category"], "other::module");
      EXPECT_EQ(crumb["level"], c.level == base::log::Level::warn ? "warning" : "info");
    } else {
      EXPECT_FALSE(probe_event.contains("breadcrumbs"));
    }
    auto logs = transport->logs();
    if (c.log_level) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0]["level"], c.log_level);
      EXPECT_EQ(logs[0]["body"], "the record");
      EXPECT_EQ(logs[0]["attributes"]["target"]["value"], "other::module");
      EXPECT_EQ(logs[0]["attributes"]["sentry.release"]["value"], "brunq-desktop@0.3.0");
    } else {
      EXPECT_TRUE(logs.empty());
    }
    client->close(2s);
  }
}

TEST_F(LogRouting, RecordsBelowTheGlobalGateNeverReachTheClient) {
  base::log::init({std::string(base::log::kDefaultFilter), base::log::ColorMode::never});
  base::log::debug("brunq_desktop_lib::store", "store: detail");
  base::log::info("hyper::client", "hidden on the console, still a breadcrumb");
  EventDraft probe;
  client->capture_event(probe);
  ASSERT_TRUE(client->flush(30s));
  auto events = transport->events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0]["breadcrumbs"]["values"].size(), 1u);
  EXPECT_EQ(events[0]["breadcrumbs"]["values"][0]["category"], "hyper::client");
  EXPECT_EQ(transport->logs().size(), 1u);
}

TEST(ReportingClient, EventCarriesReleaseEnvironmentTagsAndNoServerName) {
  auto transport = std::make_shared<RecordingTransport>();
  Client client(test_options(), transport);
  EventDraft def;
  def.message = "something broke";
  def.tags["source"] = "webview";
  std::string id = client.capture_event(def);
  ASSERT_TRUE(client.flush(30s));
  auto events = transport->events();
  ASSERT_EQ(events.size(), 1u);
  const auto& ev = events[0];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(ev["event_id"], id);
  EXPECT_EQ(transport->sent[0].header["event_id"], id);
  EXPECT_TRUE(std::regex_match(ev["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(ev["release"], "brunq-desktop@0.3.0");
  EXPECT_EQ(ev["environment"], "production");
  EXPECT_EQ(ev["platform"], "native");
  EXPECT_EQ(ev["tags"], (json{{"os", "linux"}, {"arch", "x86_64"}, {"source", "webview"}}));
  EXPECT_EQ(ev["message"]["formatted"], "something broke");
  EXPECT_FALSE(ev.contains("server_name"));
  // No stack of its own: the reporting thread's is attached, with the binaries that place its addresses.
  const auto& frames = ev["threads"]["values"][0]["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  const auto& images = ev["debug_meta"]["images"];
  ASSERT_FALSE(images.empty());
  EXPECT_EQ(images[0]["code_file"], std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(std::regex_match(images[0]["debug_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  auto hex = [](const json& v) { return std::stoull(v.get<std::string>(), nullptr, 16); };
  for (const auto& frame : frames) {
    auto addr = hex(frame["instruction_addr"]);
    bool placed = false;
    for (const auto& image : images) {
      auto base = hex(image["image_addr"]);
      placed = placed || (addr >= base && addr < base + image["image_size"].get<std::uint64_t>());
    }
    EXPECT_TRUE(placed) << frame.dump();
  }
}

TEST(ReportingClient, KeepsTheNewestHundredBreadcrumbs) {
  auto transport = std::make_shared<RecordingTransport>();
  Client client(test_options(), transport);
  for (int i = 0; i < 105; ++i) client.add_breadcrumb("info", "t", "crumb " + std::to_string(i));
  client.capture_event({});
  ASSERT_TRUE(client.flush(30s));
  auto crumbs = transport->events().at(0)["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "crumb 5");
  EXPECT_EQ(crumbs.back()["message"], "crumb 104");
}

// Holds the first envelope until released (or until the client gives up on it).
class StuckTransport : public Transport {
 public:
  void send(const Envelope&, const std::function<bool()>& should_abort) override {
    std::unique_lock lk(mutex);
    ++entered;
    cv.notify_all();
    while (!released && !should_abort()) cv.wait_for(lk, 10ms);
    ++sent;
  }
  void wait_entered() {
    std::unique_lock lk(mutex);
    cv.wait(lk, [&] { return entered > 0; });
  }
  void release() {
    std::lock_guard g(mutex);
    released = true;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0, sent = 0;
  bool released = false;
};

TEST(ReportingClient, AFullQueueDropsInsteadOfBlocking) {
  auto transport = std::make_shared<StuckTransport>();
  auto options = test_options();
  options.queue_capacity = 8;
  Client client(options, transport);
  client.capture_event({});
  transport->wait_entered();  // the thread is busy with the first one; the queue is empty
  for (int i = 0; i < 8 + 5; ++i) client.capture_event({});
  EXPECT_EQ(client.dropped(), 5u);
  transport->release();
  ASSERT_TRUE(client.flush(30s));
  EXPECT_EQ(transport->sent, 9);
}

TEST(ReportingClient, CloseGivesUpOnAStuckSendWithinItsBound) {
  auto transport = std::make_shared<StuckTransport>();
  auto client = std::make_unique<Client>(test_options(), transport);
  client->capture_event({});
  client->capture_log("info", "t", "queued behind the stuck send");
  transport->wait_entered();
  auto start = std::chrono::steady_clock::now();
  client->close(200ms);
  // Generous: the point is that close returns although the transport never finishes on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(transport->sent, 1);
  EXPECT_GE(client->dropped(), 1u);
}

TEST(ReportingClient, LogRecordsAreBatchedIntoOneEnvelope) {
  auto transport = std::make_shared<RecordingTransport>();
  // The batch waits for the flush, however long the second record takes to come.
  auto options = test_options();
  options.log_batch_delay = 1h;
  Client client(options, transport);
  client.capture_log("info", "a", "one");
  client.capture_log("warn", "b", "two");
  ASSERT_TRUE(client.flush(30s));
  ASSERT_EQ(transport->sent.size(), 1u);
  const auto& item = transport->sent[0].items.at(0);
  EXPECT_EQ(item.header["type"], "log");
  EXPECT_EQ(item.header["item_count"], 2);
  auto logs = transport->logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1]["attributes"]["os"]["value"], "linux");
  EXPECT_TRUE(std::regex_match(logs[0]["trace_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
}

TEST(WebErrorEvent, FollowsTheReportErrorRules) {
  struct Case {
    app::WebError error;
    std::string message;
    json extra;
    std::map<std::string, std::string> tags;
  } cases[] = {
      {{std::nullopt, "m", std::nullopt, std::nullopt}, "Error: m", json::object(), {{"source", "webview"}}},
      {{"TypeError", "x is undefined", "at f (main.js:1:2)", "panel"},
       "TypeError: x is undefined",
       {{"stack", "at f (main.js:1:2)"}},
       {{"source", "webview"}, {"window", "panel"}}},
      {{"", "m", std::nullopt, std::nullopt}, ": m", json::object(), {{"source", "webview"}}},
  };
  for (const auto& c : cases) {
    auto def = app::web_error_event(c.error);
    EXPECT_EQ(def.message, c.message);
    EXPECT_EQ(def.platform, "javascript");
    EXPECT_EQ(def.level, "error");
    EXPECT_EQ(def.extra, c.extra);
    EXPECT_EQ(def.tags, c.tags);
    EXPECT_FALSE(def.exception);
  }
}

// `report_error` as the dispatcher runs it, with the process's client recording what it would send.
TEST(ReportErrorCommand, CapturesEachAcceptedErrorAndNothingForARefusal) {
  core::CommandRegistry registry;
  app::register_error_report_commands(registry);
  const core::Command* command = registry.find("report_error");
  ASSERT_TRUE(command && command->sync);
  auto transport = std::make_shared<RecordingTransport>();
  auto client = std::make_shared<Client>(test_options(), transport);
  set_global_client(client);
  auto call = [&](json error) {
    core::CommandCall inv{.command = "report_error", .args = {{"error", std::move(error)}}, .window = "panel"};
    return command->sync(inv);
  };
  const json refused[] = {json{{"name", "n"}}, json{{"message", nullptr}}, json{{"message", "m"}, {"stack", 1}},
                          json::array({"n", "m", nullptr}), json::array({"n", "m", nullptr, "w", "x"}), json(7),
                          json(nullptr)};
  for (const json& error : refused) {
    auto r = call(error);
    ASSERT_FALSE(r) << error;
    EXPECT_TRUE(r.error().get<std::string>().starts_with("invalid argument `error` of command `report_error`: "))
        << r.error();
  }
  EXPECT_EQ(call(json::array({1, "m", nullptr, nullptr})).error(),
            "invalid argument `error` of command `report_error`: invalid type: number for field `name`, expected a "
            "string");
  EXPECT_EQ(call(json("x")).error(),
            "invalid argument `error` of command `report_error`: invalid type: string, expected struct WebError");
  EXPECT_EQ(call(json::array()).error(),
            "invalid argument `error` of command `report_error`: invalid length 0, expected struct WebError with 4 "
            "elements");

  const json accepted[] = {
      {{"message", "only"}},
      {{"name", "TypeError"}, {"message", "x is undefined"}, {"stack", "at f (main.js:1:2)"}, {"window", "panel"},
       {"Message", "ignored"}},
      {{"name", nullptr}, {"message", "nulls"}, {"stack", nullptr}, {"window", nullptr}},
      {{"name", ""}, {"message", "empty name"}},
      json::array({"RangeError", "array", "at g", "main"}),
  };
  for (const json& error : accepted) {
    auto r = call(error);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  set_global_client(nullptr);
  client->close(2s);
  auto events = transport->events();
  ASSERT_EQ(events.size(), 5u);
  struct Expect {
    const char* message;
    json extra;
    json tags;
  } expected[] = {
      {"Error: only", nullptr, {{"source", "webview"}}},
      {"TypeError: x is undefined", {{"stack", "at f (main.js:1:2)"}}, {{"source", "webview"}, {"window", "panel"}}},
      {"Error: nulls", nullptr, {{"source", "webview"}}},
      {": empty name", nullptr, {{"source", "webview"}}},
      {"RangeError: array", {{"stack", "at g"}}, {{"source", "webview"}, {"window", "main"}}},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    const json& e = events[i];
    EXPECT_EQ(e["message"].is_object() ? e["message"]["formatted"] : e["message"], expected[i].message) << e;
    EXPECT_EQ(e["platform"], "javascript");
    EXPECT_EQ(e["level"], "error");
    if (expected[i].extra.is_null()) {
      EXPECT_TRUE(!e.contains("extra") || !e["extra"].contains("stack")) << e;
    } else {
      EXPECT_EQ(e["extra"]["stack"], expected[i].extra["stack"]) << e;
    }
    EXPECT_EQ(e["tags"]["source"], "webview");
    EXPECT_EQ(e["tags"].contains("window"), expected[i].tags.contains("window")) << e;
    if (expected[i].tags.contains("window")) {
      EXPECT_EQ(e["tags"]["window"], expected[i].tags["window"]);
    }
  }
}

TEST(ErrorReportingSettings, OffInDevelopmentAndConfiguredElsewhere) {
  core::AppConfig config = core::app_config();
  config.environment = core::Environment::development;
  EXPECT_FALSE(app::error_reporting_options(config));
  EXPECT_FALSE(app::init_error_reporting(config));
  EXPECT_FALSE(global_client());
  app::report_error({std::nullopt, "goes nowhere", std::nullopt, std::nullopt});  // no client: a no-op

  for (auto [env, name] : {std::pair{core::Environment::production, "production"},
                           std::pair{core::Environment::staging, "staging"}}) {
    config.environment = env;
    auto o = app::error_reporting_options(config);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->release, "brunq-desktop@0.3.0");
    EXPECT_EQ(o->environment, name);
    EXPECT_EQ(o->tags, (std::map<std::string, std::string>{{"os", "linux"}, {"arch", "x86_64"}}));
    EXPECT_EQ(o->max_breadcrumbs, 100u);
    EXPECT_EQ(o->dsn.scheme, "https");
    EXPECT_TRUE(std::regex_match(o->dsn.public_key, std::regex("[0-9a-f]{32}")));
  }
  test::ScopedEnv env("BRUNQ_ERROR_DSN", "http://00000000000000000000000000000000@127.0.0.1:9/3");
  config.environment = core::Environment::production;
  EXPECT_EQ(app::error_reporting_options(config)->dsn.envelope_url(), "http://127.0.0.1:9/api/3/envelope/");
}

TEST(ErrorReportingUser, AnErrorReportedAfterIdentifyCarriesTheUserId) {
  auto transport = std::make_shared<RecordingTransport>();
  auto client = std::make_shared<Client>(test_options(), transport);
  set_global_client(client);
  core::AppState state{core::app_config(), nullptr, std::nullopt};
  state.error_reporting_user = app::set_error_reporting_user;

  core::analytics_identify(state, "u1", "o1", "a@example.org");
  // The same call fills the slots the rest of the application reads.
  EXPECT_EQ(core::active_user_id(state), "u1");
  EXPECT_EQ(core::current_organization_id(state), "o1");
  EXPECT_EQ(**state.sign_in.email.lock(), "a@example.org");
  client->capture_event(EventDraft{.message = "after sign-in"});
  core::analytics_identify(state, std::nullopt, std::nullopt, std::nullopt);
  client->capture_event(EventDraft{.message = "after sign-out"});
  ASSERT_TRUE(client->flush(5s));
  set_global_client(nullptr);

  auto events = transport->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["user"], (json{{"id", "u1"}}));
  EXPECT_FALSE(events[1].contains("user"));
  EXPECT_EQ(core::active_user_id(state), std::nullopt);
  EXPECT_EQ(**state.sign_in.email.lock(), std::nullopt);
}

}  // namespace
}  // namespace brunq::reporting
