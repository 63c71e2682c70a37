#include "api/browser_sign_in.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "api/sign_in.h"
#include "base/encoding.h"
#include "client_fixture.h"

namespace brunq::api::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using standin::Reply;

// 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding; "=" is
// therefore refused. A SHA-256 digest has that size, so the same check serves the challenge. The
// cast matters because isalnum is undefined for negative char values.
bool is_base64url_43(const std::string& text) {
  if (text.size() != 43) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

TEST(Pkce, PairsAreFreshAndTheChallengeIsTheVerifiersS256) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> verifiers;
  for (int i = 0; i < 20; ++i) {
    auto pair = new_pkce_pair();
    EXPECT_TRUE(is_base64url_43(pair.code_verifier)) << pair.code_verifier;
    EXPECT_TRUE(is_base64url_43(pair.code_challenge)) << pair.code_challenge;
    // This compares the function with itself; the fixed pair above is what ties it to the
    // standard.
    EXPECT_EQ(pair.code_challenge, pkce_challenge(pair.code_verifier));
    verifiers.insert(pair.code_verifier);
  }
  // The set drops duplicates, so 20 entries mean that no verifier was repeated.
  EXPECT_EQ(verifiers.size(), 20u);
}

TEST(BrowserStartUrl, ProvidersPagesAndQueryOrder) {
  const std::string api = "http://127.0.0.1:9";
  const std::string tail = "client=linux&code_challenge=CH&code_challenge_method=S256&lang=de";
  // Whole URLs are compared, which fixes the query's order: the e-mail first if there is one, then
  // the common tail. In the e-mail a blank becomes "+" and "@" becomes "%40". The passkey page is
  // built on the web address instead of the API's, with its trailing slashes removed. Provider
  // names are case-sensitive.
  struct Case {
    std::string provider;
    std::optional<std::string> email;
    std::string web;
    std::string url;  // empty: fails
    std::string error;
  } cases[] = {
      {"sso", std::nullopt, "https://app.x", api + "/v1/auth/sso/start?" + tail, ""},
      {"apple", std::nullopt, "https://app.x", api + "/v1/auth/apple/start?" + tail, ""},
      {"google", std::string("a b@c.d"), "https://app.x", api + "/v1/auth/google/start?email=a+b%40c.d&" + tail, ""},
      // The e-mail goes as received: blanks are not trimmed.
      {"sso", std::string(" x@y "), "https://app.x", api + "/v1/auth/sso/start?email=+x%40y+&" + tail, ""},
      {"passkey", std::nullopt, "https://app.x//", "https://app.x/auth/app-passkey?" + tail, ""},
      {"Google", std::nullopt, "https://app.x", "", "unknown provider Google"},
      {"", std::nullopt, "https://app.x", "", "unknown provider "},
  };
  for (const auto& c : cases) {
    auto url = browser_start_url(c.provider, api, c.web, "de", c.email, "CH");
    if (c.url.empty()) {
      ASSERT_FALSE(url) << c.provider;
      EXPECT_EQ(url.error(), (ApiError{c.error, std::nullopt, 0}));
    } else {
      ASSERT_TRUE(url) << c.provider << ": " << url.error().message;
      EXPECT_EQ(*url, c.url);
    }
  }
  // A start page that is no URL fails with the reader's text, status 0.
  auto bad = browser_start_url("passkey", api, "", "en", std::nullopt, "CH");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 0);
  EXPECT_FALSE(bad.error().message.empty());
  EXPECT_FALSE(bad.error().error);
}

class HandoffTest : public ClientTest {
 protected:
  // An empty result means there is no event to report, which differs from a failure event.
  std::optional<HandoffEvent> handoff(HandoffInput::Kind kind, std::string text) {
    HandoffInput input;
    input.kind = kind;
    input.text = std::move(text);
    return run(sign_in_handoff(*client_, state_, std::move(input)));
  }
  // The challenge is derived from the verifier, so readable verifiers still make a consistent
  // pair. A failed ASSERT leaves only this helper, not the calling test.
  void keep(std::string verifier = "verifier-1") {
    PendingSignIn pair;
    pair.code_verifier = std::move(verifier);
    pair.code_challenge = pkce_challenge(pair.code_verifier);
    ASSERT_TRUE(keep_pending_sign_in(state_, std::move(pair)));
  }
  // The start page's answer, without following its redirect.
  HttpResult open_page(const std::string& url) {
    HttpRequest request;
    request.url = url;
    return run(client_->http().perform(std::move(request)));
  }
  // False also covers a lock that could not be taken, not just an empty slot. The slot stays
  // locked until the return.
  bool pending() {
    auto slot = state_.pending.lock();
    return slot && slot->get().has_value();
  }

  void SetUp() override {
    ClientTest::SetUp();
    client_ = client();
  }

  // GoogleTest builds a new fixture object for each test, so no pending pair carries over from one
  // test to the next.
  SignInState state_;
  std::shared_ptr<ApiClient> client_;
};

TEST_F(HandoffTest, ACodeIsExchangedWithThePendingVerifierOnce) {
  standin_.route("POST", "/v1/auth/handoff",
                 Reply::with_json(200, {{"data", {{"access_token", "a1"}, {"refresh_token", "r1"}}}}));
  keep("the-verifier");
  auto event = handoff(HandoffInput::Kind::code, "the-code");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "brunq://signed-in");
  // Comparing the dumped text fixes the member order as well, and shows that the tokens stay out
  // of the event.
  EXPECT_EQ(event->payload.dump(), R"({"status":"authenticated"})");
  auto sent = standin_.requests("POST", "/v1/auth/handoff");
  ASSERT_EQ(sent.size(), 1u);
  // The exchange sends the verifier itself; the challenge went out earlier, in the start page's
  // URL.
  EXPECT_EQ(sent[0].body, R"({"code":"the-code","code_verifier":"the-verifier"})");
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_EQ(load_session(entry()), (Tokens{"a1", "r1"}));
  EXPECT_FALSE(pending());

  // The pair is spent: the same link again sends nothing and ends in nothing.
  EXPECT_FALSE(handoff(HandoffInput::Kind::code, "the-code"));
  EXPECT_EQ(standin_.count("POST", "/v1/auth/handoff"), 1u);
}

TEST_F(HandoffTest, AnErrorLinkFailsWithoutARequestAndDropsThePair) {
  keep();
  // The invalid first byte becomes U+FFFD, three bytes long, and 511 of the 599 letters remain.
  // That makes 512 characters but 514 bytes, so the limit counts characters after the replacement.
  std::string long_text(600, 'e');
  long_text[0] = '\xFF';  // not UTF-8
  auto event = handoff(HandoffInput::Kind::error, long_text);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "brunq://sign-in-failed");
  EXPECT_EQ(event->payload, ordered_json::parse(R"({"error":")" + std::string("\xEF\xBF\xBD") + std::string(511, 'e') +
                                                R"(","message":null,"status":0})"));
  EXPECT_FALSE(pending());
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(HandoffTest, FailuresAndSpecialStatusesOfTheExchange) {
  // A refusal passes on the service's message, code and status. A 200 answer lacking a token fails
  // with status 0. With mfa_required the event is still signed-in, but the tokens in the answer
  // are neither stored nor passed on.
  struct Case {
    Reply reply;
    std::string event;
    std::string payload;
  } cases[] = {
      {Reply::with_json(400, {{"message", "the code has expired"}, {"error", "invalid_grant"}}), "brunq://sign-in-failed",
       R"({"error":"invalid_grant","message":"the code has expired","status":400})"},
      {Reply::with_json(200, {{"data", {{"access_token", "only"}}}}), "brunq://sign-in-failed",
       R"({"error":null,"message":"sign-in answered without tokens","status":0})"},
      {Reply::with_json(200, {{"data", {{"status", "mfa_required"}, {"pending_authentication_token", "p"},
                                        {"access_token", "a"}, {"refresh_token", "r"}}}}),
       "brunq://signed-in", R"({"status":"mfa_required","pending_authentication_token":"p","passkey_available":false})"},
  };
  for (auto& c : cases) {
    standin_.route("POST", "/v1/auth/handoff", c.reply);
    // Each row needs its own pair, since without a pending one the hand-off would give no event.
    keep();
    auto event = handoff(HandoffInput::Kind::code, "c");
    ASSERT_TRUE(event) << c.payload;
    EXPECT_EQ(event->name, c.event);
    EXPECT_EQ(event->payload.dump(), c.payload);
    EXPECT_FALSE(load_session(entry())) << c.payload;  // nothing stored
  }
}

TEST_F(HandoffTest, ThePoisonedSlotCountsAsNothingPending) {
  keep();
  try {
    // The guard must still be alive when the exception leaves the block: being destroyed during
    // unwinding is what poisons the lock.
    [[maybe_unused]] auto slot = state_.pending.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(handoff(HandoffInput::Kind::code, "c"));
  // Keeping a pair reports the poisoned lock as an error, whereas the hand-off above stays silent.
  EXPECT_EQ(keep_pending_sign_in(state_, PendingSignIn{}).error().message, "poisoned lock: another task failed inside");
  EXPECT_TRUE(standin_.requests().empty());
}

// The stand-in's start page and hand-off together: only the verifier of the kept challenge is accepted.
TEST_F(HandoffTest, TheStandinAcceptsOnlyTheMatchingVerifier) {
  auto pair = new_pkce_pair();
  auto start = browser_start_url("sso", standin_.base_url(), "", "en", std::nullopt, pair.code_challenge);
  ASSERT_TRUE(start);
  auto page = open_page(*start);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 302);
  auto location = page->header("Location");
  ASSERT_TRUE(location);
  ASSERT_TRUE(location->starts_with("io.brunq.desktop://auth?code="));
  // The prefix checked above contains a single "=", at its end, so everything after the first one
  // is the code.
  std::string code = location->substr(location->find('=') + 1);

  keep("a-different-verifier");
  auto refused = handoff(HandoffInput::Kind::code, code);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload["status"], 400);
  // The matching pair is kept this time, so the next refusal can only come from the code.
  ASSERT_TRUE(keep_pending_sign_in(state_, pair));
  // The code was spent by the refused attempt.
  EXPECT_EQ(handoff(HandoffInput::Kind::code, code)->payload["error"], "invalid_grant");

  auto again = open_page(*start);
  ASSERT_TRUE(again);
  // The position found in the first redirect is reused, which relies on both redirects having the
  // same prefix.
  std::string second = again->header("Location")->substr(location->find('=') + 1);
  ASSERT_TRUE(keep_pending_sign_in(state_, pair));
  auto done = handoff(HandoffInput::Kind::code, second);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->name, "brunq://signed-in");
  EXPECT_TRUE(load_session(entry()));
}

}  // namespace
}  // namespace brunq::api::testing
