// The whole chain against a real HTTP receiver on loopback: init, the logger, the client's thread, libcurl.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/error_reporting.h"
#include "base/log.h"
#include "reporting/envelope.h"
#include "reporting/http_transport.h"
#include "support/temp_dir.h"

namespace brunq::app {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct Received {
  std::string method, target, auth, content_type;
  reporting::Envelope envelope;
};

// Answers every POST with 200 and keeps what it got.
class Receiver {
 public:
  Receiver() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Receiver() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // The status of the following answers (429 comes with "Retry-After: 60").
  void answer_with(http::status status) { status_ = status; }
  std::vector<Received> received() {
    std::lock_guard g(mutex_);
    return got_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Received r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      r.auth = std::string(req["X-Sentry-Auth"]);
      r.content_type = std::string(req[http::field::content_type]);
      r.envelope = reporting::Envelope::parse(req.body()).value_or(reporting::Envelope{});
      {
        std::lock_guard g(mutex_);
        got_.push_back(std::move(r));
      }
      http::response<http::string_body> res{status_.load(), req.version()};
      if (res.result() == http::status::too_many_requests) res.set(http::field::retry_after, "60");
      res.body() = "{}";
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Received> got_;
  std::atomic<http::status> status_{http::status::ok};
};

TEST(ErrorReportingLoopback, EventsReachTheIngestEndpointWithAuthReleaseAndTags) {
  Receiver receiver;
  const std::string key = "0123456789abcdef0123456789abcdef";
  std::string dsn = "http://" + key + "@127.0.0.1:" + std::to_string(receiver.port()) + "/42";
  test::ScopedEnv env("BRUNQ_ERROR_DSN", dsn.c_str());
  base::log::init({std::string(base::log::kDefaultFilter), base::log::ColorMode::never});
  base::log::set_console_for_tests([](const base::log::Record&) {});

  core::AppConfig config = core::app_config();
  config.environment = core::Environment::production;
  ASSERT_TRUE(init_error_reporting(config));
  base::log::warn("brunq_desktop_lib::store", "store: first warning");
  base::log::error("brunq_desktop_lib::recorder", "recorder: capture failed");
  report_error({"TypeError", "x is undefined", "at f (main.js:1:2)", "panel"});
  shutdown_error_reporting(5s);
  base::log::set_console_for_tests(nullptr);
  base::log::init({});

  auto got = receiver.received();
  std::vector<json> events, logs;
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/42/envelope/");
    EXPECT_NE(r.auth.find("sentry_key=" + key), std::string::npos) << r.auth;
    EXPECT_NE(r.auth.find("sentry_version=7"), std::string::npos) << r.auth;
    EXPECT_EQ(r.content_type, "application/x-sentry-envelope");
    if (auto ev = r.envelope.item_json("event"); ev.is_object()) events.push_back(ev);
    if (auto l = r.envelope.item_json("log"); l.is_object())
      for (const auto& item : l["items"]) logs.push_back(item);
  }
  ASSERT_EQ(events.size(), 2u);
  for (const auto& ev : events) {
    EXPECT_EQ(ev["release"], "brunq-desktop@0.3.0");
    EXPECT_EQ(ev["environment"], "production");
    EXPECT_EQ(ev["tags"]["os"], "linux");
    EXPECT_EQ(ev["tags"]["arch"], "x86_64");
    EXPECT_FALSE(ev.contains("server_name"));
    // The warning rides along as a breadcrumb; the error itself is not one.
    ASSERT_EQ(ev["breadcrumbs"]["values"].size(), 1u);
    EXPECT_EQ(ev["breadcrumbs"]["values"][0]["message"], "store: first warning");
  }
  const json& native = events[0]["platform"] == "native" ? events[0] : events[1];
  const json& web = events[0]["platform"] == "javascript" ? events[0] : events[1];
  EXPECT_EQ(native["exception"]["values"][0]["value"], "recorder: capture failed");
  EXPECT_EQ(web["message"]["formatted"], "TypeError: x is undefined");
  EXPECT_EQ(web["tags"]["source"], "webview");
  EXPECT_EQ(web["tags"]["window"], "panel");
  EXPECT_EQ(web["extra"]["stack"], "at f (main.js:1:2)");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["level"], "warn");
  EXPECT_EQ(logs[1]["level"], "error");
}

TEST(ErrorReportingLoopback, ARateLimitAnswerQuietsTheTransport) {
  Receiver receiver;
  receiver.answer_with(http::status::too_many_requests);
  auto dsn = reporting::parse_dsn("http://abc@127.0.0.1:" + std::to_string(receiver.port()) + "/1");
  ASSERT_TRUE(dsn);
  reporting::HttpTransport transport(*dsn, "brunq-desktop/0.3.0");
  reporting::Envelope envelope;
  envelope.items.push_back({{{"type", "event"}}, "{}"});
  transport.send(envelope, [] { return false; });
  EXPECT_EQ(transport.last_status(), 429);
  transport.send(envelope, [] { return false; });
  EXPECT_EQ(transport.last_status(), 0);
  EXPECT_EQ(receiver.received().size(), 1u);
}

}  // namespace
}  // namespace brunq::app
