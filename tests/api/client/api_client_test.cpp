/*
 * Runs the API client against a scripted local HTTP service and checks both ends of a call: the
 * result handed to the caller and the requests the service logged. A typical test stores a session
 * with sign_in, sets routes, may expire the access tokens, and then builds a client and waits on
 * its calls with run. Signing in comes before building the client, because a new client loads the
 * session kept in the credential store. Tests about timing hold a reply on the service, wait until
 * it is reached, and release it later. Together they pin down when a session is refreshed, kept or
 * ended, how failures map to ApiError, and what may leave the process or reach the log.
 */
#include "api/api_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "client_fixture.h"
#include "standin/proxy.h"
#include "support/bounded_wait.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brunq::api::testing {
namespace {

using nlohmann::json;
using standin::Auth;
using standin::Reply;

// Gives the position of the first header with exactly this name, or -1 when there is none. Since
// -1 is less than every real position, an order check with EXPECT_LT says nothing about presence,
// so the presence of both headers has to be checked as well.
std::ptrdiff_t header_index(const standin::LoggedRequest& r, std::string_view name) {
  auto it = std::find_if(r.headers.begin(), r.headers.end(), [&](auto& h) { return h.first == name; });
  return it == r.headers.end() ? -1 : it - r.headers.begin();
}

// Makes one call without a body and one with a body, then compares the two logged requests. The
// calls name "/state" and "/meetings" while the service sees "/v1/state" and "/v1/meetings", so
// the client puts the version prefix in front itself.
TEST_F(ClientTest, ARequestCarriesTheStandardHeadersAndTheUserAgent) {
  auto tokens = sign_in();
  standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", {{"ok", true}}}}), Auth::access);
  standin_.route("POST", "/v1/meetings", Reply::with_json(201, {{"data", {{"id", "m1"}}}}), Auth::access);
  auto c = client(standin_.base_url() + "///");  // trailing slashes are dropped

  auto state = run(c->get_json("/state"));
  ASSERT_TRUE(state.has_value()) << state.error().message;
  // The caller gets what is under "data", not the envelope around it.
  EXPECT_EQ(*state, json({{"ok", true}}));

  // The locale is changed between two calls on one client. The first request must carry "en" and
  // the second "de", so the header has to be built from the current value for each request.
  c->set_client_locale("de");
  auto created = run(c->post_json("/meetings", {{"title", "Weekly"}}));
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(*created, json({{"id", "m1"}}));

  auto log = standin_.requests();
  ASSERT_EQ(log.size(), 2u);
  const auto& get = log[0];
  EXPECT_EQ(get.path, "/v1/state");
  EXPECT_EQ(get.header("Accept"), "application/json");
  EXPECT_EQ(get.header("X-Brunq-Locale"), "en");
  EXPECT_EQ(get.header("User-Agent"), "Brunq-Desktop/0.1.0 (linux)");
  EXPECT_EQ(get.header("Authorization"), "Bearer " + tokens.access_token);
  // The device key is sent only by calls that ask for it, and Content-Type goes with a body, so a
  // plain GET has neither.
  EXPECT_FALSE(get.header("X-Device-Key").has_value());
  EXPECT_FALSE(get.header("Content-Type").has_value());
  EXPECT_LT(header_index(get, "Accept"), header_index(get, "X-Brunq-Locale"));
  EXPECT_LT(header_index(get, "X-Brunq-Locale"), header_index(get, "Authorization"));

  const auto& post = log[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("X-Brunq-Locale"), "de");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.body, R"({"title":"Weekly"})");
}

// Nothing calls sign_in here, so the client starts without a session. Both the JSON call and the
// upload must fail inside the client with the signed-out error; the empty log shows that no
// request was even tried.
TEST_F(ClientTest, SignedOutCallsSendNothing) {
  auto c = client();
  EXPECT_FALSE(run(c->is_signed_in()));
  auto got = run(c->get_json("/state"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), signed_out_error());
  auto uploaded = run(c->post_multipart("/ask/attachments", MultipartForm().file("file", "screen.png", "image/png", "x")));
  ASSERT_FALSE(uploaded.has_value());
  EXPECT_EQ(uploaded.error(), signed_out_error());
  EXPECT_TRUE(standin_.requests().empty());
}

// Follows the recovery path through the log: the GET with the old access token, the refresh with
// the refresh token as its bearer, then the same GET with the new access token.
TEST_F(ClientTest, AnUnauthorizedAnswerIsFollowedByOneRefreshAndOneResend) {
  auto old_tokens = sign_in();
  standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", {{"ok", true}}}}), Auth::access);
  // Only the access token goes stale. No refresh route is scripted, so the service's own one
  // accepts the refresh token and issues a new pair.
  standin_.expire_access_tokens();
  auto c = client();

  auto got = run(c->get_json("/state"));
  ASSERT_TRUE(got.has_value()) << got.error().message;

  auto log = standin_.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/v1/state");
  EXPECT_EQ(log[0].bearer(), old_tokens.access_token);
  EXPECT_EQ(log[1].path, "/v1/auth/refresh");
  EXPECT_EQ(log[1].bearer(), old_tokens.refresh_token);
  EXPECT_EQ(log[2].path, "/v1/state");
  auto now = run(c->session_tokens());
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(log[2].bearer(), now->access_token);
  EXPECT_NE(now->access_token, old_tokens.access_token);
  // The new pair must be in memory and in the store alike; otherwise the next client would load
  // tokens that have been replaced.
  EXPECT_EQ(load_session(entry()), now) << "the new session is kept in the credential store";
}

// Three calls fail on the same old token while the one refresh is held open. All three must wait
// for that refresh and resend with its result instead of each asking for their own.
TEST_F(ClientTest, ConcurrentUnauthorizedAnswersShareOneRefresh) {
  auto old_tokens = sign_in();
  // The refresh is held until every request has failed on the old token, before new ones exist.
  Reply refresh = Reply::with_json(200, {{"data", {{"access_token", "a2"}, {"refresh_token", "r2"}}}});
  refresh.hold = "refresh";
  standin_.route("POST", "/v1/auth/refresh", refresh);
  // The answer depends on the bearer alone, so the old token is refused whenever it arrives and a
  // resend succeeds only with the token from the scripted refresh.
  standin_.route("GET", "/v1/state", [](const standin::LoggedRequest& r) {
    return r.bearer() == "a2" ? Reply::with_json(200, {{"data", 1}}) : Reply::with_json(401, nullptr);
  });
  auto c = client();

  std::vector<std::future<ApiResult>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(start(c->get_json("/state")));
  // These two waits use EXPECT, not ASSERT, so that a failed wait still goes on to the release
  // below. Leaving the test here would keep the refresh held with the calls waiting on it.
  EXPECT_TRUE(standin_.wait_held("refresh", 1, kArrivalLimit)) << "no refresh asked for";
  EXPECT_TRUE(eventually([&] {
    auto sent = standin_.requests("GET", "/v1/state");
    return std::ranges::count_if(sent, [](const auto& r) { return r.status == 401; }) == 3;
  })) << "the three requests were not refused";
  // Releasing before all three refusals are logged would let a late call start with "a2" and never
  // be refused, and the count of three old bearers below would fail.
  standin_.release("refresh");
  for (auto& f : calls) {
    // The wait has a limit, so calls that block each other over the shared refresh fail the test
    // instead of hanging it.
    auto r = test::bounded_get(f);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, 1);
  }
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 1u);
  auto now = run(c->session_tokens());
  ASSERT_TRUE(now.has_value());
  int with_old = 0, with_new = 0;
  for (auto& r : standin_.requests("GET", "/v1/state")) {
    if (r.bearer() == old_tokens.access_token) ++with_old;
    if (r.bearer() == now->access_token) ++with_new;
  }
  // Six GETs in all: three refused with the old token and three resent with the new one, for a
  // single refresh.
  EXPECT_EQ(with_old, 3);
  EXPECT_EQ(with_new, 3);
}

// Two calls start on an expired token and the refresh is refused. Both must end with the
// signed-out error although the service sees one refresh: the other call either shares its outcome
// or finds the session already gone.
TEST_F(ClientTest, ARefusedRefreshSignsOut) {
  for (unsigned refusal : {401u, 403u}) {
    SCOPED_TRACE(refusal);
    sign_in();
    standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", 1}}), Auth::access);
    standin_.route("POST", "/v1/auth/refresh", Reply::with_json(refusal, {{"message", "no"}, {"error", "nope"}}));
    standin_.expire_access_tokens();
    auto c = client();

    std::vector<std::future<ApiResult>> calls;
    for (int i = 0; i < 2; ++i) calls.push_back(start(c->get_json("/state")));
    for (auto& f : calls) {
      auto r = f.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), signed_out_error());
    }
    EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 1u);
    EXPECT_FALSE(run(c->is_signed_in()));
    EXPECT_FALSE(load_session(entry()).has_value()) << "the session entry is deleted";
    // Each pass starts clean. Without this the scripted refusal would stay in place and the
    // refresh count of the second status would include that of the first.
    standin_.clear_routes();
    standin_.clear_log();
  }
}

// A 401 or 403 refresh answer whose body is JSON is the service's refusal, whatever the JSON holds: the session
// ends. One whose body is not JSON (a proxy's or a portal's page, plain text, nothing) comes from something in
// between: the request fails, the session stays, and the next request refreshes and goes through.
TEST_F(ClientTest, ARefreshRefusedWithJsonSignsOutAndWithAnythingElseKeepsTheSession) {
  // One kind of refresh answer. The reply is a function of the status so that every row runs for
  // both 401 and 403, and signs_out says which of the two outcomes must follow.
  struct Body {
    const char* what;
    std::function<Reply(unsigned)> reply;
    bool signs_out;
  };
  const Body bodies[] = {
      {"JSON with a code", [](unsigned s) { return Reply::with_json(s, {{"message", "ended"}, {"error", "invalid"}}); },
       true},
      {"JSON with only a message", [](unsigned s) { return Reply::with_json(s, {{"message", "Unauthorized"}}); }, true},
      {"JSON with a null code",
       [](unsigned s) { return Reply::with_json(s, {{"message", "Unauthorized"}, {"error", nullptr}}); }, true},
      {"an empty JSON object", [](unsigned s) { return Reply::with_json(s, json::object()); }, true},
      {"a proxy's HTML page",
       [](unsigned s) {
         Reply html = Reply::with_text(s, "<html><body><h1>Access denied by proxy</h1></body></html>");
         // Marks the body as a page, as a proxy would send it; the row expects the session to
         // survive.
         html.headers = {{"Content-Type", "text/html"}};
         return html;
       },
       false},
      {"plain text", [](unsigned s) { return Reply::with_text(s, "Unauthorized"); }, false},
      {"an empty body", [](unsigned s) { return Reply::with_text(s, ""); }, false},
  };
  for (unsigned status : {401u, 403u}) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(::testing::Message() << status << " " << b.what);
      auto tokens = sign_in();
      standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", 1}}), Auth::access);
      standin_.route("POST", "/v1/auth/refresh", b.reply(status));
      standin_.expire_access_tokens();
      auto cl = client();
      auto r = run(cl->get_json("/state"));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 1u);
      if (b.signs_out) {
        EXPECT_EQ(r.error(), signed_out_error());
        EXPECT_FALSE(run(cl->is_signed_in()));
        EXPECT_FALSE(load_session(entry()).has_value()) << "the session entry is deleted";
      } else {
        // The status comes from the refresh answer, not from the GET that set it off. The 403 pass
        // shows the difference, because the GET itself was refused for a stale access token.
        EXPECT_EQ(r.error().status, status);
        EXPECT_FALSE(r.error().error.has_value());
        EXPECT_TRUE(run(cl->is_signed_in()));
        // A kept session means the same pair is still stored, so the refresh token can be tried
        // again.
        EXPECT_EQ(load_session(entry()), tokens);
      }

      // The service's own refresh answers again: a kept session goes through, an ended one sends nothing.
      standin_.clear_routes();
      // Emptying the log lets the check for an ended session demand that it holds no request at
      // all.
      standin_.clear_log();
      standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", 1}}), Auth::access);
      auto again = run(cl->get_json("/state"));
      if (b.signs_out) {
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), signed_out_error());
        EXPECT_TRUE(standin_.requests().empty());
      } else {
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_EQ(*again, 1);
        // The access token is still expired, so success here takes a new refresh. Changed tokens
        // prove that it happened and that the kept refresh token was still good.
        EXPECT_NE(run(cl->session_tokens()), tokens);
      }
      standin_.clear_routes();
      standin_.clear_log();
    }
  }
}

// Covers refresh answers that are neither a refusal nor usable. The original call fails with the
// refresh's own error, while the tokens in memory and in the store stay as they were.
TEST_F(ClientTest, ARefreshThatFailsOtherwiseKeepsTheSession) {
  // The expected status tells the two kinds of failure apart: a 500 is passed on as 500, but a 200
  // whose content cannot be used as tokens becomes status 0, because the HTTP exchange itself did
  // not fail.
  struct Case {
    const char* what;
    Reply refresh;
    ApiError expected;
  };
  const Case cases[] = {
      {"server error", Reply::with_json(500, {{"message", "down"}}), {"down", std::nullopt, 500}},
      {"no refresh token", Reply::with_json(200, {{"data", {{"access_token", "a2"}}}}),
       {"refresh answered without tokens", std::nullopt, 0}},
      {"not an object", Reply::with_json(200, {{"data", "x"}}),
       {"invalid type: string \"x\", expected struct LoginResponse", std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tokens = sign_in();
    standin_.route("GET", "/v1/state", Reply::with_json(401, {{"message", "expired"}}));
    standin_.route("POST", "/v1/auth/refresh", c.refresh);
    auto cl = client();
    auto r = run(cl->get_json("/state"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(run(cl->session_tokens()), tokens);
    EXPECT_EQ(load_session(entry()), tokens);
    standin_.clear_routes();
  }
}

TEST_F(ClientTest, TokensAtTheTopLevelOfTheRefreshAnswerWorkToo) {
  sign_in();
  // The replies in the list are used in turn: the first GET gets the 401 and the resend gets the
  // 200.
  standin_.route("GET", "/v1/state", std::vector<Reply>{Reply::with_json(401, nullptr), Reply::with_json(200, {{"data", 2}})});
  // The pair stands here without the "data" envelope, and the client must find it there as well.
  standin_.route("POST", "/v1/auth/refresh", Reply::with_json(200, {{"access_token", "a2"}, {"refresh_token", "r2"}}));
  auto c = client();
  auto r = run(c->get_json("/state"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(run(c->session_tokens()), (Tokens{"a2", "r2"}));
}

// The route refuses every token, so even a successful refresh does not help. The second 401 goes
// to the caller with its message and code, which is what stops an endless loop of refresh and
// resend: two GETs, one refresh.
TEST_F(ClientTest, AResendRefusedAgainIsReturnedWithoutASecondRefresh) {
  sign_in();
  standin_.route("GET", "/v1/state", Reply::with_json(401, {{"message", "still no"}, {"error", "unauthorized"}}));
  auto c = client();
  auto r = run(c->get_json("/state"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ApiError{"still no", "unauthorized", 401}));
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 1u);
  EXPECT_EQ(standin_.count("GET", "/v1/state"), 2u);
}

TEST_F(ClientTest, UnauthorizedWithoutTheAccessTokenIsReturnedUnchanged) {
  auto tokens = sign_in();
  standin_.route("POST", "/v1/auth/logout", Reply::with_json(401, {{"message", "bad"}}));
  auto c = client();
  // Neither mode sends the access token, so a new one could not cure the 401 and no refresh is
  // made. The order matters below: log[0] is the request without a bearer, log[1] the one with the
  // refresh token.
  for (AuthMode mode : {AuthMode::None, AuthMode::Refresh}) {
    auto r = run(c->send_request(Method::Post, "/auth/logout", std::nullopt, mode));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 401);
  }
  auto log = standin_.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].header("Authorization").has_value());
  EXPECT_EQ(log[1].bearer(), tokens.refresh_token);
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 0u);
}

// The raw flag decides whether the envelope is removed: {"data": 1} reads as the whole object when
// raw and as 1 when not. An empty raw body reads as null.
TEST_F(ClientTest, RawAnswersAreTheWholeBody) {
  sign_in();
  struct Case {
    Reply reply;
    bool raw;
    json expected;
  };
  const Case cases[] = {
      {Reply::with_text(200, ""), true, nullptr},
      {Reply::with_json(200, {{"data", 1}}), true, {{"data", 1}}},
      {Reply::with_json(200, {{"data", 1}}), false, 1},
  };
  auto c = client();
  for (const auto& k : cases) {
    // Setting the same route again replaces its reply, so one client can go through all the cases.
    standin_.route("GET", "/v1/page", k.reply);
    auto r = run(c->send_request(Method::Get, "/page", std::nullopt, AuthMode::Access, k.raw));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, k.expected);
  }
  // The flag affects successes only. An error answer is still turned into an ApiError with its
  // message and status.
  standin_.route("GET", "/v1/page", Reply::with_json(404, {{"message", "gone"}}));
  auto r = run(c->send_request(Method::Get, "/page", std::nullopt, AuthMode::Access, true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ApiError{"gone", std::nullopt, 404}));
}

// A captive portal or a proxy answering for the service: a success that is a page is no answer. A route that
// answers plain text reads as null.
TEST_F(ClientTest, ASuccessThatIsAPageIsAnErrorAndOtherTextReadsAsNull) {
  sign_in();
  auto portal = Reply::with_text(200, "<html><body>Sign in to the hotel Wi-Fi</body></html>");
  portal.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  auto text = Reply::with_text(200, "OK");
  text.headers = {{"Content-Type", "text/plain"}};
  auto c = client();
  // The page check must come before the raw and data paths part, so both forms have to give the
  // same results.
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "data");
    standin_.route("GET", "/v1/state", portal);
    auto r = run(c->send_request(Method::Get, "/state", std::nullopt, AuthMode::Access, raw));
    ASSERT_FALSE(r.has_value());
    // The error keeps the status 200, so a caller must test the result itself and not take a 200
    // status as success. The content type is in the message to show what answered.
    EXPECT_EQ(r.error(), (ApiError{"the service answered 200 with a body that is not JSON (text/html; charset=utf-8)",
                                   std::nullopt, 200}));
    standin_.route("GET", "/v1/state", text);
    auto ok = run(c->send_request(Method::Get, "/state", std::nullopt, AuthMode::Access, raw));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(*ok, nullptr);
  }
}

// The service may send "message" as a list; its entries are joined with one space. The call uses
// AuthMode::None, so it goes out although nobody is signed in.
TEST_F(ClientTest, AnErrorBodyWithAMessageListGivesTheJoinedMessage) {
  standin_.route("POST", "/v1/auth/signup",
                 Reply::with_json(400, {{"message", {"email must be an email", "password is too short"}},
                                        {"error", "validation_failed"}}));
  auto c = client();
  auto r = run(c->send_request(Method::Post, "/auth/signup", json{{"email", "x"}}, AuthMode::None));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (ApiError{"email must be an email password is too short", "validation_failed", 400}));
}

TEST_F(ClientTest, AnUnreachableServiceGivesStatusZero) {
  sign_in();
  std::uint16_t closed_port;
  {
    // Starting a service and letting it go at the end of the block yields a port that was free a
    // moment ago and on which nothing listens now, so the connection is refused.
    standin::Standin gone;
    gone.start();
    closed_port = gone.port();
  }
  auto c = client("http://127.0.0.1:" + std::to_string(closed_port));
  auto r = run(c->get_json("/state"));
  ASSERT_FALSE(r.has_value());
  // Status 0 means that no HTTP answer was received. There is then no error code either, only a
  // message.
  EXPECT_EQ(r.error().status, 0);
  EXPECT_FALSE(r.error().error.has_value());
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_TRUE(run(c->is_signed_in())) << "a transport failure keeps the session";
}

TEST_F(ClientTest, AServiceThatStopsAnsweringIsSaidOnceWhenItGoesAndOnceWhenItIsBack) {
  sign_in();
  standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", 1}}));
  standin_.route("GET", "/v1/broken", Reply::with_json(500, {{"message", "broken"}}));
  // The client talks to the service through this proxy. Stopping the proxy makes the service
  // unreachable, and starting it again brings it back, while the service and its routes stay
  // untouched.
  standin::LoopbackProxy network(standin_.port());
  network.start();
  // The address is worked out once and the client keeps it, so the proxy has to come back on the
  // same port after its restart.
  const std::string base = "http://127.0.0.1:" + std::to_string(network.port());
  auto c = client(base);
  test::LogCapture log;
  // Returns the matching lines since the capture began, not just the new ones. That is why one
  // line is expected after the outage and two after the return.
  const auto said = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.lines())
      if (line.find("service: " + base) != std::string::npos) out.push_back(line);
    return out;
  };

  ASSERT_TRUE(run(c->get_json("/state")));
  EXPECT_EQ(said(), std::vector<std::string>{}) << "a service that answers is not said to come back";
  network.stop();
  // Three failures in a row must leave one warning: the line is written when the state changes,
  // not for each failed call.
  for (int i = 0; i < 3; ++i) {
    auto r = run(c->get_json("/state"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 0);
  }
  auto gone = said();
  ASSERT_EQ(gone.size(), 1u) << ::testing::PrintToString(gone);
  EXPECT_TRUE(gone[0].starts_with("warn brunq_desktop_lib::api service: " + base + " cannot be reached (")) << gone[0];
  EXPECT_TRUE(gone[0].ends_with("); calls to it fail until it answers again")) << gone[0];

  // Any answer is the service back, an error answer too; later answers say nothing more.
  network.start();
  auto broken = run(c->get_json("/broken"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 500);
  ASSERT_TRUE(run(c->get_json("/state")));
  auto back = said();
  // The 500 already counts as an answer and writes the second line; the successful call after it
  // must not add a third.
  ASSERT_EQ(back.size(), 2u) << ::testing::PrintToString(back);
  EXPECT_EQ(back[1], "info brunq_desktop_lib::api service: " + base + " answers again");
}

TEST_F(ClientTest, ARequestThatTimesOutGivesStatusZero) {
  sign_in();
  Reply slow = Reply::with_json(200, {{"data", 1}});
  // The reply takes 3 s and the limit set below is 300 ms, so the timeout comes long before the
  // answer.
  slow.delay = std::chrono::seconds(3);
  standin_.route("GET", "/v1/state", slow);
  auto options = default_http_options();
  options.total_timeout = std::chrono::milliseconds(300);
  auto c = client({}, options);
  auto r = run(c->get_json("/state"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 0);
  EXPECT_FALSE(r.error().error.has_value());
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

// Sends one file part and five text parts, then compares what the service parsed with what was put
// in, including the order of the parts.
TEST_F(ClientTest, AMultipartUploadArrivesWithItsPartsInOrder) {
  auto tokens = sign_in();
  standin_.route("POST", "/v1/meetings/m1/recordings", Reply::with_json(201, {{"data", {{"id", "rec-1"}}}}));
  auto c = client();
  c->set_client_locale("fr");
  // 300,000 bytes that are not printable text. Size and content are compared below, so a cut or
  // altered body would show.
  std::string audio(300'000, '\x01');
  MultipartForm form;
  form.file("file", "take.m4a", "audio/mp4", audio)
      .text("client_id", "0b7c")
      .text("kind", "audio")
      .text("track", "microphone")
      .text("start_ms", "0")
      .text("end_ms", "61000");
  auto r = run(c->post_multipart("/meetings/" + base::percent_encode_segment("m1") + "/recordings", std::move(form)));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, json({{"id", "rec-1"}}));

  auto log = standin_.requests();
  ASSERT_EQ(log.size(), 1u);
  const auto& req = log[0];
  EXPECT_EQ(req.bearer(), tokens.access_token);
  EXPECT_EQ(req.header("X-Brunq-Locale"), "fr");
  // Uploads differ from JSON calls here: they carry the bearer and the locale, but no Accept
  // header.
  EXPECT_FALSE(req.header("Accept").has_value());
  EXPECT_TRUE(req.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  std::vector<std::string> names;
  for (auto& p : req.parts) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"file", "client_id", "kind", "track", "start_ms", "end_ms"}));
  // Stops the test if a part is missing, since the lines below index up to parts[5].
  ASSERT_EQ(req.parts.size(), 6u);
  EXPECT_EQ(req.parts[0].filename, "take.m4a");
  EXPECT_EQ(req.parts[0].content_type, "audio/mp4");
  EXPECT_EQ(req.parts[0].size, audio.size());
  EXPECT_EQ(req.parts[0].data, audio);
  EXPECT_FALSE(req.parts[1].filename.has_value());
  EXPECT_EQ(req.parts[1].data, "0b7c");
  EXPECT_EQ(req.parts[5].data, "61000");
}

// Unlike the JSON calls, an upload gets no refresh and no resend: the 401 goes straight back to
// the caller, who has to deal with it.
TEST_F(ClientTest, AnUploadRefusedWithUnauthorizedIsNotRefreshed) {
  sign_in();
  standin_.expire_access_tokens();
  standin_.route("POST", "/v1/ask/attachments", Reply::with_json(201, {{"data", {{"id", "a"}}}}), Auth::access);
  auto c = client();
  auto r = run(c->post_multipart("/ask/attachments", MultipartForm().file("file", "screen.png", "image/png", "png")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 0u);
}

TEST_F(ClientTest, AnUploadWhoseConnectionDropsFailsWithStatusZero) {
  sign_in();
  // The connection is dropped instead of answered, so the upload ends like other transport
  // failures: status 0, no code, and a message.
  standin_.route("POST", "/v1/meetings/m1/annotations/screenshots", Reply::dropped());
  auto c = client();
  auto r = run(c->post_multipart("/meetings/m1/annotations/screenshots",
                                 MultipartForm().file("file", "screenshot.png", "image/png", std::string(50'000, 'p'))
                                     .text("client_id", "c1")
                                     .text("at_ms", "1200")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 0);
  EXPECT_FALSE(r.error().error.has_value());
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(ClientTest, ARedirectToAnotherOriginCarriesNeitherTheBearerNorTheDeviceKey) {
  sign_in();
  standin::Standin elsewhere;
  elsewhere.start();
  // The other service would answer 200, so a client that followed the redirect would return a
  // success and leave an entry in this log.
  elsewhere.route("GET", "/v1/auth/device/accounts", Reply::with_json(200, {{"data", json::array()}}));
  Reply moved = Reply::with_text(302, "");
  // The target differs in host name and port but is on the same machine, so it really can be
  // reached; the request stays away only because the client does not follow.
  moved.headers.emplace_back("Location", "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/auth/device/accounts");
  standin_.route("GET", "/v1/auth/device/accounts", moved);
  auto c = client();
  auto r = run(c->send_with_device_key(Method::Get, "/auth/device/accounts", std::nullopt, AuthMode::Access,
                                       "k3y-k3y-k3y", std::nullopt));
  ASSERT_FALSE(r.has_value());
  // An unfollowed redirect is handed back as an error with its own status.
  EXPECT_EQ(r.error().status, 302);
  EXPECT_TRUE(elsewhere.requests().empty()) << "the redirect was followed";
  ASSERT_EQ(standin_.count("GET", "/v1/auth/device/accounts"), 1u);
}

TEST_F(ClientTest, AnIdWithSlashOrQuestionMarkStaysOneSegment) {
  sign_in();
  auto c = client();
  // The id holds characters that would end or split a path segment. Encoded, "/" becomes %2F, "?"
  // becomes %3F, "=" becomes %3D and "#" becomes %23, so "a/b?c=1#d" arrives as a%2Fb%3Fc%3D1%23d.
  // The query must then be empty: nothing after the "?" may leak into it.
  std::string id = "a/b?c=1#d";
  standin_.route("GET", "/v1/meetings/a%2Fb%3Fc%3D1%23d/notes", Reply::with_json(200, {{"data", "notes"}}));
  auto r = run(c->get_json("/meetings/" + base::percent_encode_segment(id) + "/notes"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto log = standin_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/meetings/a%2Fb%3Fc%3D1%23d/notes");
  EXPECT_EQ(log[0].query, "");
}

TEST_F(ClientTest, TheDeviceKeyGoesWithBothAttempts) {
  sign_in();
  standin_.route("GET", "/v1/auth/device/accounts", Reply::with_json(200, {{"data", json::array()}}), Auth::access);
  standin_.expire_access_tokens();
  auto c = client();
  auto r = run(c->send_with_device_key(Method::Get, "/auth/device/accounts", std::nullopt, AuthMode::Access,
                                       "device-key-1", std::nullopt));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto sent = standin_.requests("GET", "/v1/auth/device/accounts");
  // The refused attempt and the resend after the refresh. The key has to be added each time a
  // request is built, or the second would go without it.
  ASSERT_EQ(sent.size(), 2u);
  for (auto& s : sent) EXPECT_EQ(s.header("X-Device-Key"), "device-key-1");

  // With explicit tokens there is one attempt and no refresh.
  standin_.clear_log();
  // A pair of tokens passed in by the caller, apart from the client's own session. They are
  // expired as well, so the single attempt ends in 401, and the log holds no refresh and no
  // resend.
  auto other = standin_.issue_session("user-2");
  standin_.expire_access_tokens();
  auto once = run(c->send_with_device_key(Method::Get, "/auth/device/accounts", std::nullopt, AuthMode::Access,
                                          "device-key-1", Tokens{other.access_token, other.refresh_token}));
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().status, 401);
  EXPECT_EQ(standin_.requests().size(), 1u);
}

TEST_F(ClientTest, AControlCharacterInAHeaderValueFailsBeforeSending) {
  sign_in();
  auto c = client();
  // Sent as it stands, the CR LF would end the locale header and start a second one. The request
  // must be refused locally, with status 0 and nothing in the log.
  c->set_client_locale("en\r\nX-Injected: 1");
  auto r = run(c->get_json("/state"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 0);
  auto keyed = run(c->send_with_device_key(Method::Get, "/state", std::nullopt, AuthMode::None, "k\n", std::nullopt));
  ASSERT_FALSE(keyed.has_value());
  EXPECT_EQ(keyed.error().status, 0);
  // The message may say that a header value is bad but must not repeat it, because the value is a
  // device key.
  EXPECT_EQ(keyed.error().message.find("k\n"), std::string::npos);
  EXPECT_TRUE(standin_.requests().empty());
}

// The session is cleared while its refresh is on the way, and the refresh then succeeds. The late
// pair must be thrown away: storing it would sign the user in again after they had signed out.
TEST_F(ClientTest, ASignOutDuringARefreshIsNotUndone) {
  sign_in();
  standin_.route("GET", "/v1/state", Reply::with_json(401, nullptr));
  Reply held_refresh = Reply::with_json(200, {{"data", {{"access_token", "a2"}, {"refresh_token", "r2"}}}});
  held_refresh.hold = "refresh";
  standin_.route("POST", "/v1/auth/refresh", held_refresh);
  auto c = client();
  auto pending = start(c->get_json("/state"));
  // Makes sure the refresh has reached the service before the sign-out. Clearing the session
  // earlier could end the call before it asked for one, and the race would not be tested.
  EXPECT_TRUE(standin_.wait_held("refresh", 1, kArrivalLimit)) << "no refresh asked for";
  run(clear_session(*c));
  standin_.release("refresh");
  auto r = test::bounded_get(pending);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), signed_out_error());
  EXPECT_FALSE(run(c->is_signed_in()));
  EXPECT_FALSE(load_session(entry()).has_value());
}

TEST_F(ClientTest, HttpsWorksWithTheTestAuthority) {
  test::TempDir dir;
  auto certs = standin::make_test_certificates(dir.path());
  standin::Options o;
  o.cert_file = certs.cert_file;
  o.key_file = certs.key_file;
  standin::Standin secure(o);
  secure.start();
  ASSERT_TRUE(secure.base_url().starts_with("https://127.0.0.1:"));
  secure.route("GET", "/v1/state", Reply::with_json(200, {{"data", "secure"}}), Auth::access);
  auto pair = secure.issue_session("user-1");
  // This second service accepts only tokens it issued itself, so its pair is put into the store
  // directly, where the client built next will load it.
  store_session(entry(), Tokens{pair.access_token, pair.refresh_token});

  auto trusting = default_http_options();
  trusting.ca_file = certs.ca_file.string();
  auto ok = run(client(secure.base_url(), trusting)->get_json("/state"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, "secure");

  // Same address and same session, but without the test authority. The certificate cannot be
  // verified, so the call fails as a transport error with status 0, not as an HTTP answer.
  auto plain = default_http_options();
  plain.ca_file.reset();
  auto refused = run(client(secure.base_url(), plain)->get_json("/state"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 0);
}

TEST_F(ClientTest, NewClientLoadsTheStoredSessionAndStripsTrailingSlashes) {
  auto tokens = sign_in();
  auto c = new_api_client("https://api.example.test///", std::string(kApp), "session");
  EXPECT_EQ(c->base_url(), "https://api.example.test");
  EXPECT_EQ(c->client_locale(), "en");
  EXPECT_EQ(run(c->session_tokens()), tokens);
  EXPECT_EQ(new_api_client("///", std::string(kApp), "session")->base_url(), "");
  EXPECT_EQ(new_api_client("https://h/a/", std::string(kApp), "session")->base_url(), "https://h/a");

  // The entry name passed to the client selects which session it loads. A session stored under
  // "parked:u9" is found by that name, and a name with nothing stored gives a client that is
  // signed out, not an error.
  store_session(CredentialEntry{std::string(kApp), "parked:u9"}, Tokens{"pa", "pr"});
  auto parked = new_api_client("https://h", std::string(kApp), "parked:u9");
  EXPECT_EQ(run(parked->session_tokens()), (Tokens{"pa", "pr"}));
  EXPECT_FALSE(run(new_api_client("https://h", std::string(kApp), "parked:nobody")->is_signed_in()));
}

}  // namespace
}  // namespace brunq::api::testing

namespace brunq::api::testing {
namespace {

// Captures every log message at the most verbose level while one call runs through refusal,
// refresh and resend, then searches the lines for each secret that took part.
TEST_F(ClientTest, NoSecretReachesTheLogEvenAtTraceLevel) {
  std::mutex m;
  std::vector<std::string> lines;
  base::log::Options verbose;
  verbose.filter = "trace";
  base::log::init(verbose);
  base::log::set_console_for_tests([&](const base::log::Record& r) {
    // Messages may come from threads other than the test's own, so adding to the list is locked.
    std::lock_guard g(m);
    lines.emplace_back(r.message);
  });

  auto tokens = sign_in();
  standin_.route("POST", "/v1/auth/magic-auth/verify", standin::Reply::with_json(200, {{"data", 1}}), standin::Auth::access);
  // Expiring the token forces the longer path, so the search also covers what is logged about the
  // refresh and the new pair.
  standin_.expire_access_tokens();
  auto c = client();
  auto r = run(c->send_with_device_key(Method::Post, "/auth/magic-auth/verify?email=someone%40example.com",
                                       nlohmann::json{{"code", "482913"}}, AuthMode::Access, "device-secret-key",
                                       std::nullopt));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto now = run(c->session_tokens());

  // The hook refers to m and lines. It is taken out before the lines are read below without the
  // lock, and the log options go back to their defaults for later tests.
  base::log::set_console_for_tests(nullptr);
  base::log::init(base::log::Options{});
  // With no lines captured, the loop below would pass without checking anything.
  ASSERT_FALSE(lines.empty()) << "the requests were logged at all";
  for (const auto& line : lines) {
    // Covers the old and new tokens, the device key header, the code from the JSON body and the
    // address from the query, the last in its encoded form because that is how it stands in the
    // URL.
    for (const std::string& secret : {tokens.access_token, tokens.refresh_token, now->access_token,
                                      now->refresh_token, std::string("device-secret-key"), std::string("482913"),
                                      std::string("someone%40example.com")})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace brunq::api::testing
