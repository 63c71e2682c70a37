// The sign-in commands and the browser sign-in's hand-off, end to end: brunq-headless against the stand-in
// service on loopback, with the credential store in the run's folder and analytics queued to its file.
// Every run logs at trace level, and no log line may hold a password, code, verifier or token.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/encoding.h"
#include "standin/standin.h"
#include "support/headless.h"
#include "support/text_file.h"

namespace brunq::test {
namespace {

using standin::Reply;

// The two UTF-8 bytes of U+00A0, which a trim of ASCII blanks would leave in place.
constexpr const char* kNbsp = "\xC2\xA0";
// Written without a slash at the end, while start() hands the app the same address with two. The
// passkey page is expected with a single one, so the app has to drop the extra slashes.
const std::string kWebApp = "https://app.brunq.test";

// The Location of a page's answer, without following it.
std::optional<std::string> location_of(const std::string& url) {
  // Curl does not follow redirects unless told to, so the headers collected are those of the page
  // itself. A failed transfer and an answer without a Location both give nullopt.
  CURL* curl = curl_easy_init();
  std::string headers;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. The callback must return the full size, or curl aborts the transfer.
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  // Drops the body; without a write callback curl would print it to standard output.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  std::smatch m;
  // The line break in front keeps the name from matching inside another header's, and icase is
  // there because header names may come in any letter case. The value ends before the carriage
  // return.
  static const std::regex kLocation("\r\nLocation: ([^\r]*)\r\n", std::regex::icase);
  if (!std::regex_search(headers, m, kLocation)) return std::nullopt;
  return m[1].str();
}

class HeadlessSignIn : public ::testing::Test {
 protected:
  void SetUp() override { standin_.start(); }

  // The service requests of the sign-in flows: all but the calendar task's reading, which runs whenever a
  // session exists.
  std::vector<standin::LoggedRequest> flow_requests() const {
    std::vector<standin::LoggedRequest> out;
    // The path is compared without its query, so the calendar reading is left out whatever range
    // it asks for.
    for (auto& r : standin_.requests())
      if (r.path != "/v1/calendars/events") out.push_back(r);
    return out;
  }

  void TearDown() override {
    // Whatever a request carried as a secret, and every token the runs stored, is in no log line.
    std::set<std::string> secrets = extra_secrets_;
    for (const auto& r : standin_.requests()) {
      if (auto b = r.bearer()) secrets.insert(*b);
      // Requests with no JSON object as body have no fields to collect; their bearer, if any, is
      // in the set by now.
      if (!r.json || !r.json->is_object()) continue;
      for (const char* key : {"password", "code", "code_verifier", "pending_authentication_token"})
        if (auto it = r.json->find(key); it != r.json->end() && it->is_string()) secrets.insert(it->get<std::string>());
    }
    for (auto& app : apps_) {
      if (auto s = stored(*app); s.is_object())
        for (auto& [k, v] : s.items()) secrets.insert(v.get<std::string>());
      // The session is read above while the run is still up, and the log is searched after
      // finish(), so lines written during the shutdown count too.
      app->finish();
      // With an empty log the search below would pass without having looked at anything.
      ASSERT_FALSE(app->logs().empty());  // the trace filter is in force
      for (const auto& line : app->logs()) {
        const std::string message = line["message"].get<std::string>();
        for (const auto& secret : secrets) {
          // An empty secret would be found in every message, since find("") gives 0. The test of
          // the sign-in answers leaves such a session behind, with both tokens "".
          if (secret.size() < 4) continue;  // too short to tell apart from ordinary text
          EXPECT_EQ(message.find(secret), std::string::npos) << secret << " in: " << message;
        }
      }
    }
  }

  // A run against the stand-in; `session`, when given, is stored before it starts.
  Headless& start(std::optional<standin::TokenPair> session = std::nullopt) {
    // Created without starting it, so that a session file can be in place before the app looks for
    // one.
    auto app = std::make_unique<Headless>(Headless::Options{
        .env = {{"BRUNQ_API_URL", standin_.base_url()},
                {"BRUNQ_WEB_APP_URL", kWebApp + "//"},
                {"BRUNQ_TEST_ANALYTICS_KEY", "test-key"}},
        .log_filter = "trace",
        .start = false});
    if (session) {
      std::filesystem::create_directories(secret_file(*app).parent_path());
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the app starts.
      std::ofstream(secret_file(*app)) << json{{"access_token", session->access_token},
                                               {"refresh_token", session->refresh_token}}
                                              .dump();
    }
    app->start();
    apps_.push_back(std::move(app));
    // The reference stays good when later runs are added: the vector moves its pointers, not the
    // apps they own.
    return *apps_.back();
  }

  static std::filesystem::path secret_file(const Headless& app) {
    // credentials.json is a folder here, with one file per secret. The file name is the base64url
    // text of two parts joined by a newline and has to match the store's own naming, or a seeded
    // session is not found.
    return app.home() / "credentials.json" / (base::base64url_encode(std::string("io.brunq.desktop\nsession")) + ".secret");
  }
  // The stored session: its JSON, or null when there is none.
  static json stored(const Headless& app) {
    if (!std::filesystem::exists(secret_file(app))) return nullptr;
    return json::parse(read_text(secret_file(app)));
  }
  static json tokens(const standin::TokenPair& t) {
    // Has the same two members as the stored file, so it can be compared with stored() directly.
    return {{"access_token", t.access_token}, {"refresh_token", t.refresh_token}};
  }

  // The queued sign-in events as [event, method, reason or null].
  static json sign_in_events(const Headless& app) {
    json out = json::array();
    auto path = app.app_data_dir() / "analytics-queue.json";
    // No queue file means no event yet, and gives the empty array.
    if (!std::filesystem::exists(path)) return out;
    for (const auto& e : json::parse(read_text(path))) {
      std::string name = e["event"];
      if (!name.starts_with("sign_in_")) continue;
      const json& p = e["properties"];
      // A missing reason becomes null, so every row has three entries and a whole list can be
      // compared at once, in queue order.
      out.push_back({name, p["method"], p.value("reason", json(nullptr))});
    }
    return out;
  }

  static std::size_t count_logs(const Headless& app, std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : app.logs())
      if (l["message"].get<std::string>().find(text) != std::string::npos) ++n;
    return n;
  }
  // Waits until the n-th "nothing pending" line of the hand-off: a link that must end in nothing has ended.
  static bool ignored_links(const Headless& app, std::size_t n) {
    // n counts from the start of the run, not from the last call, so a test with several dead
    // links passes 1, 2, 3 in turn.
    return Headless::eventually([&] { return count_logs(app, "no browser sign-in pending") >= n; });
  }

  static std::vector<std::string> opened(Headless& app) {
    // The list grows over the run; the page opened last is at its back.
    return app.dump("opened").get<std::vector<std::string>>();
  }

  // Declared before apps_ and so destroyed after them: the service outlives the runs that talk to
  // it.
  standin::Standin standin_{standin::Options{.demo = true}};
  std::vector<std::unique_ptr<Headless>> apps_;
  // For secrets that may never reach the service in a request, such as the code of a browser
  // sign-in that is cancelled.
  std::set<std::string> extra_secrets_;
};

json err(std::optional<std::string> code, std::string message, int status) {
  // The error member is present even without a code, as null. Status 0 stands with failures that
  // are not the service's own refusal, such as an unknown provider or an answer that can't be
  // used.
  return {{"error", code ? json(*code) : json(nullptr)}, {"message", message}, {"status", status}};
}

// What each command sends: blanks and no-break spaces trimmed where the text is typed by the user, passwords
// and the pending token as given, the refresh token as bearer for the verification e-mail.
TEST_F(HeadlessSignIn, CommandsSendTrimmedTextsAndTheirAuthorization) {
  // Gives the verification commands a refresh token to send, and the sign-ins a session to
  // replace.
  auto earlier = standin_.issue_session("user-earlier");
  Headless& app = start(earlier);
  // Any code verifies here (the demo takes only its own): this is about what the commands send.
  standin_.route("POST", "/v1/auth/email/verify", standin::Reply::with_json(200, {{"data", {{"verified", true}}}}),
                 standin::Auth::refresh);
  const std::string nb = kNbsp;
  struct Case {
    std::string command;
    json args;
    std::vector<std::pair<std::string, json>> sent;  // path (query included), body (null: none)
    bool refresh_bearer;
    json answer;
  } cases[] = {
      {"verify_email", {{"code", " 123456 " + nb}}, {{"/v1/auth/email/verify", {{"code", "123456"}}}}, true, nullptr},
      {"verify_email", {{"code", nb + "  "}}, {{"/v1/auth/email/verify", {{"code", ""}}}}, true, nullptr},
      {"resend_verification_email", json::object(), {{"/v1/auth/email/resend", nullptr}}, true, {{"sent", true}}},
      {"forgot_password", {{"email", nb + "f@b.c \t"}}, {{"/v1/auth/forgot-password", {{"email", "f@b.c"}}}}, false,
       nullptr},
      {"send_sign_in_code", {{"email", " s@b.c\n"}}, {{"/v1/auth/magic-auth/send", {{"email", "s@b.c"}}}}, false,
       nullptr},
      {"sso_lookup", {{"email", " Ann@sso.example" + nb}}, {{"/v1/auth/sso/lookup?email=Ann%40sso.example", nullptr}},
       false, true},
      {"sso_lookup", {{"email", "a b@other.example"}}, {{"/v1/auth/sso/lookup?email=a+b%40other.example", nullptr}},
       false, false},
      {"sign_in_password", {{"email", nb + " a@b.c\t"}, {"password", " pass word "}},
       {{"/v1/auth/login", {{"email", "a@b.c"}, {"password", " pass word "}}}}, false, {{"status", "authenticated"}}},
      {"verify_sign_in_code", {{"email", " s@b.c "}, {"code", " 424242" + nb}},
       {{"/v1/auth/magic-auth/verify", {{"email", "s@b.c"}, {"code", "424242"}}}}, false,
       {{"status", "authenticated"}}},
      {"verify_mfa", {{"pendingAuthenticationToken", " pending token "}, {"code", "\t777888 "}},
       {{"/v1/auth/mfa/verify", {{"pending_authentication_token", " pending token "}, {"code", "777888"}}}}, false,
       {{"status", "authenticated"}}},
      {"sign_up",
       {{"firstName", " Ann" + nb}, {"lastName", "\tLee "}, {"email", " n@b.c "}, {"password", " p w "}},
       {{"/v1/auth/signup", {{"first_name", "Ann"}, {"last_name", "Lee"}, {"email", "n@b.c"}, {"password", " p w "}}},
        {"/v1/auth/login", {{"email", "n@b.c"}, {"password", " p w "}}}},
       false, {{"status", "authenticated"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // Read before the command runs, because a sign-in replaces the tokens, and the bearer is
    // checked against the session that was there when the command was sent.
    const json before = stored(app);
    // Cleared for each case, so that the requests line up with c.sent from index 0.
    standin_.clear_log();
    auto answer = app.invoke(c.command, c.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    auto log = flow_requests();
    // Must stop the test on a mismatch, since the loop indexes c.sent by the length of the log.
    ASSERT_EQ(log.size(), c.sent.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      const auto& [path, body] = c.sent[i];
      EXPECT_EQ(log[i].method, path.starts_with("/v1/auth/sso/") ? "GET" : "POST");
      EXPECT_EQ(log[i].path + (log[i].query.empty() ? "" : "?" + log[i].query), path);
      if (body.is_null()) {
        EXPECT_EQ(log[i].body, "");
      } else {
        ASSERT_TRUE(log[i].json) << log[i].body;
        EXPECT_EQ(*log[i].json, body);
      }
      // A request without a bearer differs from the expected token and fails as well. The other
      // commands must send no Authorization header at all, even though a session is stored.
      if (c.refresh_bearer) EXPECT_EQ(log[i].bearer(), before["refresh_token"].get<std::string>());
      else EXPECT_FALSE(log[i].header("Authorization"));
    }
  }
  // The sign-ins replaced the earlier session with the last one's.
  EXPECT_NE(stored(app), tokens(earlier));
}

TEST_F(HeadlessSignIn, SignedOutVerificationSendsNothing) {
  Headless& app = start();
  // The 401 is the app's own: no request leaves, as the last check shows, so the code isn't sent
  // anywhere without a session.
  EXPECT_EQ(app.invoke("verify_email", {{"code", "123456"}}).error(), err("signed_out", "signed out", 401));
  EXPECT_EQ(app.invoke("resend_verification_email").error(), err("signed_out", "signed out", 401));
  EXPECT_TRUE(flow_requests().empty());
}

TEST_F(HeadlessSignIn, AWrongPasswordIsTheServicesErrorWithoutRefresh) {
  auto earlier = standin_.issue_session("user-earlier");
  standin_.route("POST", "/v1/auth/login",
                 Reply::with_json(401, {{"message", "wrong e-mail or password"}, {"error", "invalid_credentials"}}));
  // Started with a session on purpose: a 401 on a call made with one could lead to a token refresh
  // and a second try, which a wrong password must not cause.
  Headless& app = start(earlier);
  auto answer = app.invoke("sign_in_password", {{"email", "a@b.c"}, {"password", "not-the-password"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), err("invalid_credentials", "wrong e-mail or password", 401));
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 0u);
  // One request in all, so the login was not repeated either.
  EXPECT_EQ(flow_requests().size(), 1u);
  EXPECT_EQ(stored(app), tokens(earlier));
}

// finish_sign_in decides what a sign-in stores: the special statuses first (exact), then both tokens.
TEST_F(HeadlessSignIn, TheSignInAnswerDecidesWhatIsStored) {
  auto earlier = standin_.issue_session("user-earlier");
  Headless& app = start(earlier);
  // What the app answers when the service leaves out both the pending token and the passkey flag:
  // an empty string and false.
  const json mfa = {{"status", "mfa_required"}, {"pending_authentication_token", ""}, {"passkey_available", false}};
  // The cases set close pairs apart. "mfa_required" stores nothing even when tokens come with it,
  // while "MFA_REQUIRED" is not that status and stores acc-3 and ref-3. A missing refresh token is
  // an error, yet two empty strings count as tokens and are stored. A user_id of the wrong type
  // spoils the whole answer.
  struct Case {
    Reply reply;
    std::expected<json, json> answer;
    json stores;  // null: the session before stays
  } cases[] = {
      {Reply::with_json(200, {{"data", {{"status", "mfa_required"}}}}), mfa, nullptr},
      {Reply::with_json(200, {{"data", {{"status", "mfa_required"}, {"pending_authentication_token", "pt-1"},
                                        {"passkey_available", true}, {"access_token", "acc-1"},
                                        {"refresh_token", "ref-1"}}}}),
       json{{"status", "mfa_required"}, {"pending_authentication_token", "pt-1"}, {"passkey_available", true}},
       nullptr},
      {Reply::with_json(200, {{"data", {{"status", "requires_email_verification"}, {"access_token", "acc-2"},
                                        {"refresh_token", "ref-2"}}}}),
       json{{"status", "requires_email_verification"}}, nullptr},
      {Reply::with_json(200, {{"data", {{"access_token", "acc-only"}}}}),
       std::unexpected(err(std::nullopt, "sign-in answered without tokens", 0)), nullptr},
      {Reply::with_text(200, ""),
       std::unexpected(err(std::nullopt, "invalid type: null, expected struct LoginResponse", 0)), nullptr},
      {Reply::with_json(200, {{"data", {{"status", "MFA_REQUIRED"}, {"access_token", "acc-3"}, {"refresh_token", "ref-3"}}}}),
       json{{"status", "authenticated"}}, json{{"access_token", "acc-3"}, {"refresh_token", "ref-3"}}},
      {Reply::with_json(200, {{"data", {{"access_token", ""}, {"refresh_token", ""}, {"user_id", 7}}}}),
       std::unexpected(err(std::nullopt, "invalid type: integer `7`, expected a string for `user_id`", 0)), nullptr},
      {Reply::with_json(200, {{"data", {{"status", "authenticated"}, {"access_token", ""}, {"refresh_token", ""}}}}),
       json{{"status", "authenticated"}}, json{{"access_token", ""}, {"refresh_token", ""}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.reply.to_json().dump());
    standin_.route("POST", "/v1/auth/login", c.reply);
    // Read anew for each case, as earlier ones may have stored something: after the acc-3 case, an
    // unchanged session means acc-3 and ref-3, no longer the one issued at the start.
    const json before = stored(app);
    EXPECT_EQ(app.invoke("sign_in_password", {{"email", "a@b.c"}, {"password", "secret-pw"}}), c.answer);
    EXPECT_EQ(stored(app), c.stores.is_null() ? before : c.stores);
  }
  // The mfa_required answer keeps its members in order.
  standin_.route("POST", "/v1/auth/login", Reply::with_json(200, {{"data", {{"status", "mfa_required"}}}}));
  // Sent by hand to learn the id, which is part of the line to look for. The line is compared as
  // raw text because the order of the members is the point here.
  auto id = app.send_invoke("sign_in_password", {{"email", "a@b.c"}, {"password", "secret-pw"}});
  app.answer(id);
  const std::string expected = R"({"id":)" + std::to_string(id) +
                               R"(,"ok":{"status":"mfa_required","pending_authentication_token":"","passkey_available":false}})";
  // Both iterators have to come from one container, so line_texts() must return a reference and
  // not a copy.
  EXPECT_NE(std::find(app.line_texts().begin(), app.line_texts().end(), expected), app.line_texts().end());
}

TEST_F(HeadlessSignIn, AnalyticsRecordFinishedAttempts) {
  Headless& app = start();
  // A sign-in that succeeds adds just its started row; no row for the success is expected in the
  // queue.
  ASSERT_TRUE(app.invoke("sign_in_password", {{"email", "a@b.c"}, {"password", "secret-pw"}}));
  standin_.route("POST", "/v1/auth/magic-auth/verify",
                 Reply::with_json(400, {{"message", "the code is not valid"}, {"error", "invalid_code"}}));
  // The refused code gives two rows, started and then failed, with the reason "error" and not the
  // service's invalid_code.
  ASSERT_FALSE(app.invoke("verify_sign_in_code", {{"email", "a@b.c"}, {"code", "999999"}}));
  standin_.route("POST", "/v1/auth/signup", Reply::with_json(409, {{"message", "taken"}, {"error", "email_taken"}}));
  ASSERT_FALSE(app.invoke("sign_up", {{"firstName", "A"}, {"lastName", "B"}, {"email", "a@b.c"}, {"password", "pw-12345"}}));
  // The one login counted is the password sign-in at the top.
  EXPECT_EQ(standin_.count("POST", "/v1/auth/login"), 1u);  // no sign-in after a refused sign-up
  // The second factor records nothing, whatever its outcome; nor does a wrong argument.
  ASSERT_TRUE(app.invoke("verify_mfa", {{"pendingAuthenticationToken", "pending-1"}, {"code", "123456"}}));
  standin_.route("POST", "/v1/auth/mfa/verify", Reply::with_json(400, {{"message", "no"}, {"error", "invalid_code"}}));
  ASSERT_FALSE(app.invoke("verify_mfa", {{"pendingAuthenticationToken", "pending-1"}, {"code", "123456"}}));
  // The password argument is missing, so the command fails before it records a start.
  ASSERT_FALSE(app.invoke("sign_in_password", {{"email", "a@b.c"}}));
  EXPECT_EQ(sign_in_events(app), json::parse(R"([
    ["sign_in_started", "password", null],
    ["sign_in_started", "email_code", null], ["sign_in_failed", "email_code", "error"],
    ["sign_in_started", "sign_up", null], ["sign_in_failed", "sign_up", "error"]
  ])"));
}

TEST_F(HeadlessSignIn, BrowserSignInOpensTheStartPage) {
  Headless& app = start();
  const std::string api = standin_.base_url();
  // The challenge is a SHA-256 in base64url without padding: 32 bytes are 256 bits, at 6 bits a
  // character 43 characters.
  const std::regex tail("client=linux&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256&lang=en");
  // Each page ends in "?" or "&", so what follows it is exactly the common tail. A null e-mail
  // counts as none given, and passkey goes to the web app where the others go to the service.
  struct Case {
    json args;
    std::string page;  // the URL up to the pairs every page gets
  } cases[] = {
      {{{"provider", "sso"}}, api + "/v1/auth/sso/start?"},
      {{{"provider", "apple"}, {"email", nullptr}}, api + "/v1/auth/apple/start?"},
      {{{"provider", "google"}, {"email", "a b@c.d"}}, api + "/v1/auth/google/start?email=a+b%40c.d&"},
      {{{"provider", "passkey"}}, kWebApp + "/auth/app-passkey?"},
  };
  std::set<std::string> challenges;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(app.invoke("browser_sign_in", c.args), json(nullptr));
    const std::string url = opened(app).back();
    // Has to hold before the substr below, which would otherwise cut at a meaningless place or
    // throw.
    ASSERT_TRUE(url.starts_with(c.page)) << url;
    std::smatch m;
    // A named string, because the match results point into it and are read after the match.
    const std::string rest = url.substr(c.page.size());
    ASSERT_TRUE(std::regex_match(rest, m, tail)) << url;
    challenges.insert(m[1]);
  }
  // The set drops repeats, so it reaches four just when all four challenges differ.
  EXPECT_EQ(challenges.size(), std::size(cases));  // a new pair each time
  EXPECT_EQ(sign_in_events(app), json::parse(R"([["sign_in_started", "sso", null], ["sign_in_started", "apple", null],
    ["sign_in_started", "google", null], ["sign_in_started", "passkey", null]])"));

  // A provider in another letter case: nothing opened, nothing recorded.
  EXPECT_EQ(app.invoke("browser_sign_in", {{"provider", "Google"}}).error(),
            err(std::nullopt, "unknown provider Google", 0));
  // Still the four pages from the loop; the refused provider added neither a page nor a row.
  EXPECT_EQ(opened(app).size(), std::size(cases));
  EXPECT_EQ(sign_in_events(app).size(), std::size(cases));
  // Starting a browser sign-in makes no request of the app's own; the service is first asked when
  // a code is exchanged.
  EXPECT_TRUE(flow_requests().empty());
}

TEST_F(HeadlessSignIn, AnOpenerFailureKeepsThePair) {
  Headless& app = start();
  ASSERT_TRUE(app.control("open_fails", {{"on", true}}));
  EXPECT_EQ(app.invoke("browser_sign_in", {{"provider", "sso"}}).error(),
            err(std::nullopt, "no handler for this address", 0));
  EXPECT_TRUE(opened(app).empty());
  // The kept pair is what a code link is exchanged with (the stand-in refuses a code it never gave).
  ASSERT_TRUE(app.control("deep_link", {{"urls", {"io.brunq.desktop://auth?code=unknown-code"}}}));
  auto failed = app.wait_event("brunq://sign-in-failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["payload"], err("invalid_grant", "the sign-in code is not valid", 400));
  // The exchange was tried, which takes a kept pair: with none, the link would have been ignored
  // without a request.
  EXPECT_EQ(standin_.count("POST", "/v1/auth/handoff"), 1u);
}

TEST_F(HeadlessSignIn, TheBrowserRoadEndsInOneEvent) {
  Headless& app = start();
  // Plays the browser's part: starts the sign-in, fetches the page that was opened and returns the
  // deep link it redirects to. The code in it is noted as a secret before any link is delivered,
  // since some of these codes are never exchanged.
  auto begin = [&](const json& args) {
    EXPECT_EQ(app.invoke("browser_sign_in", args), json(nullptr));
    auto link = location_of(opened(app).back());
    EXPECT_TRUE(link && link->starts_with("io.brunq.desktop://auth?code=")) << link.value_or("no redirect");
    // The first "=" of the link is the one after "code", so the rest is the bare code.
    if (link) extra_secrets_.insert(link->substr(link->find('=') + 1));
    return link.value_or("");
  };
  auto link = [&](const std::string& url) { ASSERT_TRUE(app.control("deep_link", {{"urls", {url}}})); };

  // The stand-in's code by deep link: signed in, the session stored.
  const std::string first = begin({{"provider", "sso"}, {"email", "road@b.c"}});
  link(first);
  auto signed_in = app.wait_event("brunq://signed-in");
  ASSERT_TRUE(signed_in);
  EXPECT_EQ((*signed_in)["payload"], json({{"status", "authenticated"}}));
  EXPECT_TRUE(stored(app).is_object());
  EXPECT_EQ(standin_.count("POST", "/v1/auth/handoff"), 1u);
  // Kept to show later that an answer asking for a second factor leaves the stored session alone.
  const json session = stored(app);

  // The same link again: nothing at all.
  link(first);
  // The first exchange used up the pair, so the repeated link finds no sign-in pending.
  ASSERT_TRUE(ignored_links(app, 1));
  EXPECT_EQ(standin_.count("POST", "/v1/auth/handoff"), 1u);

  // Code and error together: the error, no request, the pair gone.
  const std::string second = begin({{"provider", "apple"}});
  // Of the two error values the last one counts, decoded: "user%20cancelled" arrives as "user
  // cancelled".
  link(second + "&error=access_denied&error=user%20cancelled");
  auto failed = app.wait_event("brunq://sign-in-failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["payload"], json({{"error", "user cancelled"}, {"message", nullptr}, {"status", 0}}));
  // The same code without the error is ignored now, which shows that the failed attempt took the
  // pair with it.
  link(second);
  ASSERT_TRUE(ignored_links(app, 2));
  EXPECT_EQ(standin_.count("POST", "/v1/auth/handoff"), 1u);

  // A refusal of the exchange: its status, message and code.
  standin_.route("POST", "/v1/auth/handoff",
                 Reply::with_json(400, {{"message", "the code has expired"}, {"error", "expired_code"}}));
  link(begin({{"provider", "google"}}));
  // The cancelled sign-in above sent the first of these events, so the refusal is the second, at
  // index 1.
  ASSERT_TRUE(Headless::eventually([&] { return app.events("brunq://sign-in-failed").size() == 2; }));
  EXPECT_EQ(app.events("brunq://sign-in-failed")[1]["payload"], err("expired_code", "the code has expired", 400));

  // A second factor asked for: signed-in with that status, nothing stored.
  standin_.route("POST", "/v1/auth/handoff",
                 Reply::with_json(200, {{"data", {{"status", "mfa_required"}, {"pending_authentication_token", "pt-77"},
                                                  {"access_token", "acc-77"}, {"refresh_token", "ref-77"}}}}));
  link(begin({{"provider", "sso"}}));
  ASSERT_TRUE(Headless::eventually([&] { return app.events("brunq://signed-in").size() == 2; }));
  // The payload passes on the status and the pending token but not acc-77 or ref-77, and the flag
  // the service left out is false.
  EXPECT_EQ(app.events("brunq://signed-in")[1]["payload"],
            json({{"status", "mfa_required"}, {"pending_authentication_token", "pt-77"}, {"passkey_available", false}}));
  EXPECT_EQ(stored(app), session);

  // A code after the sign-in was cancelled: nothing.
  const std::string cancelled = begin({{"provider", "sso"}});
  EXPECT_EQ(app.invoke("cancel_browser_sign_in"), json(nullptr));
  link(cancelled);
  ASSERT_TRUE(ignored_links(app, 3));
  // Three exchanges for five sign-ins: the success, the refusal and the second factor. The link
  // with an error and the cancelled sign-in made none.
  EXPECT_EQ(standin_.count("POST", "/v1/auth/handoff"), 3u);
  // Two events of each kind, four for the five sign-ins; the cancelled one sent none, and neither
  // did the repeated links.
  EXPECT_EQ(app.events("brunq://signed-in").size(), 2u);
  EXPECT_EQ(app.events("brunq://sign-in-failed").size(), 2u);
}

}  // namespace
}  // namespace brunq::test
