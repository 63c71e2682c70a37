#include "api/sign_in.h"

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace brunq::api::testing {
namespace {

using nlohmann::json;
using standin::Reply;

// Only an object whose "sso" is the boolean true means single sign-on.
TEST_F(ClientTest, SsoLookupIsTrueOnlyForABooleanTrue) {
  auto c = client();
  struct Case {
    Reply reply;
    bool sso;
  } cases[] = {
      {Reply::with_json(200, {{"data", {{"sso", true}}}}), true},
      {Reply::with_json(200, {{"sso", true}}), true},
      {Reply::with_json(200, {{"data", {{"sso", "true"}}}}), false},
      {Reply::with_json(200, {{"data", {{"sso", 1}}}}), false},
      {Reply::with_json(200, {{"data", {{"other", true}}}}), false},
      {Reply::with_json(200, {{"data", json::array({true})}}), false},
      {Reply::with_text(200, ""), false},
  };
  for (auto& c_ : cases) {
    standin_.route("GET", "/v1/auth/sso/lookup", c_.reply);
    // The spaces around the address are part of the test: the query check at the end accepts only
    // the trimmed form.
    auto sso = run(sso_lookup(*c, " x@y.z "));
    ASSERT_TRUE(sso) << sso.error().message;
    EXPECT_EQ(*sso, c_.sso) << c_.reply.to_json().dump();
  }
  // A failing service must give an error, not a plain false, so a caller can tell "no single
  // sign-on" from "could not ask". The ApiError takes its texts from the body and its number from
  // the HTTP status.
  standin_.route("GET", "/v1/auth/sso/lookup", Reply::with_json(503, {{"message", "down"}, {"error", "unavailable"}}));
  auto failed = run(sso_lookup(*c, "x@y.z"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (ApiError{"down", "unavailable", 503}));
  // Covers the table's seven lookups and the failed one alike.
  for (const auto& r : standin_.requests()) EXPECT_EQ(r.query, "email=x%40y.z");
}

// A sign-up the service refused sends no sign-in; one that succeeded signs in with the same texts.
TEST_F(ClientTest, SignUpSignsInOnlyAfterTheAccountExists) {
  auto c = client();
  standin_.route("POST", "/v1/auth/signup", Reply::with_json(409, {{"message", "taken"}, {"error", "email_taken"}}));
  auto refused = run(sign_up(*c, "A", "B", "a@b.c", "pw"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ApiError{"taken", "email_taken", 409}));
  EXPECT_EQ(standin_.count("POST", "/v1/auth/login"), 0u);

  // The 201 body holds a text where an object might be expected, so this passes only if sign_up
  // goes by the status alone.
  standin_.route("POST", "/v1/auth/signup", Reply::with_json(201, {{"data", "not read"}}));
  standin_.route("POST", "/v1/auth/login", Reply::with_json(200, {{"data", {{"status", "requires_email_verification"}}}}));
  auto waiting = run(sign_up(*c, "A", "B", "a@b.c", "pw"));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->kind, SignInStatus::Kind::requires_email_verification);
  // The login reply carried a status but no tokens, so no session may have been stored.
  EXPECT_FALSE(load_session(entry()));
}

}  // namespace
}  // namespace brunq::api::testing
