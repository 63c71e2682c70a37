/*
 * Table-driven checks of how parse_api_response turns a status, a body and an optional content
 * type into a JSON value or an ApiError, followed by the JSON form of errors and the reading of a
 * login answer. A table row pairs one answer with the result it must give, and the loops print the
 * body so that a failing row can be found. ASSERT guards the side of the result that is read next,
 * while EXPECT lets the remaining rows run. The tests share no state and need no server.
 */
#include "api/api_error.h"

#include <gtest/gtest.h>

#include "api/login_response.h"

namespace brunq::api {
namespace {

using nlohmann::json;

struct SuccessCase {
  std::uint16_t status;
  std::string body;
  json expected;
};

TEST(ParseApiResponse, SuccessfulAnswersGiveTheirDataOrTheWholeBody) {
  // A "data" member wins even when it is null: {"data":null} gives null, not the whole object.
  // Without that member the body itself is the value, so arrays and bare strings pass too. A body
  // of only blanks and line ends reads as null.
  const SuccessCase cases[] = {
      {200, R"({"data":{"id":"x"}})", {{"id", "x"}}},
      {200, R"({"data":null})", nullptr},
      {200, R"({"id":"x"})", {{"id", "x"}}},
      {204, "", nullptr},
      {200, " \r\n", nullptr},
      {201, R"([1,2])", json::array({1, 2})},
      {299, R"("text")", "text"},
  };
  for (const auto& c : cases) {
    auto r = parse_api_response(c.status, c.body);
    ASSERT_TRUE(r.has_value()) << c.status << " " << c.body;
    EXPECT_EQ(*r, c.expected) << c.body;
  }
}

// A page (a captive portal's, a proxy's) is no answer of the service: its content type says HTML, or the body
// starts with "<".
TEST(ParseApiResponse, ASuccessfulAnswerThatIsAPageIsAnErrorNamingItsContentType) {
  struct Case {
    std::uint16_t status;
    std::string body, content_type;
    std::string message;
  };
  // "OK" is refused for its content type alone, which is matched without regard to case but quoted
  // as received. The third row has no content type and is caught by its "<", found after skipping
  // the blank and the newline.
  const Case cases[] = {
      {200, "<html>portal</html>", "text/html", "the service answered 200 with a body that is not JSON (text/html)"},
      {200, "OK", "Text/HTML; charset=utf-8",
       "the service answered 200 with a body that is not JSON (Text/HTML; charset=utf-8)"},
      {201, " \n<!DOCTYPE html><p>portal", "", "the service answered 201 with a body that is not JSON (no content type)"},
      {200, "<?xml version=\"1.0\"?><a/>", "application/xml",
       "the service answered 200 with a body that is not JSON (application/xml)"},
  };
  for (const auto& c : cases) {
    auto r = parse_api_response(c.status, c.body, c.content_type);
    ASSERT_FALSE(r.has_value()) << c.body;
    // The error keeps the answer's 2xx status, so a status in that range does not by itself mean
    // success.
    EXPECT_EQ(r.error(), (ApiError{c.message, std::nullopt, c.status}));
  }
}

// Any other body that is not JSON (a route answering plain text) reads as null.
TEST(ParseApiResponse, ASuccessfulAnswerThatIsOtherTextReadsAsNull) {
  struct Case {
    std::uint16_t status;
    std::string body, content_type;
  };
  // "OK" was an error above under an HTML type and is null here. JSON that breaks off is treated
  // the same way, even when declared as application/json.
  const Case cases[] = {
      {200, "OK", ""},
      {200, "OK", "text/plain"},
      {201, "created: 12", "text/plain; charset=utf-8"},
      {200, R"({"data":)", "application/json"},
  };
  for (const auto& c : cases) {
    auto r = parse_api_response(c.status, c.body, c.content_type);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message;
    EXPECT_EQ(*r, nullptr) << c.body;
  }
}

struct FailureCase {
  std::uint16_t status;
  std::string body;
  ApiError expected;
};

TEST(ParseApiResponse, FailedAnswersGiveTheirMessageAndCode) {
  // Strings in a message list are joined with a space and other items dropped, so [1,"only",true]
  // gives "only" and [1,2] an empty message. With neither a string nor a list, the status's
  // standard phrase is used, or "error" for 599, which has none. An "error" that is not a string
  // is ignored.
  const FailureCase cases[] = {
      {400, R"({"message":["email must be an email","password is too short"],"error":"validation_failed"})",
       {"email must be an email password is too short", "validation_failed", 400}},
      {400, R"({"message":[1,2]})", {"", std::nullopt, 400}},
      {400, R"({"message":[1,"only",true]})", {"only", std::nullopt, 400}},
      {404, "<html>gone</html>", {"Not Found", std::nullopt, 404}},
      {401, R"({"message":"token expired","error":7})", {"token expired", std::nullopt, 401}},
      {599, R"({"message":{"nested":1}})", {"error", std::nullopt, 599}},
      {500, R"({"data":1})", {"Internal Server Error", std::nullopt, 500}},
      {302, "", {"Found", std::nullopt, 302}},
      {403, R"({"Message":"case matters","error":"forbidden"})", {"Forbidden", "forbidden", 403}},
  };
  for (const auto& c : cases) {
    auto r = parse_api_response(c.status, c.body);
    ASSERT_FALSE(r.has_value()) << c.status << " " << c.body;
    EXPECT_EQ(r.error(), c.expected) << c.body;
  }
}

TEST(ApiErrorJson, HasStatusMessageAndNullableError) {
  EXPECT_EQ(to_json(signed_out_error()), json({{"status", 401}, {"message", "signed out"}, {"error", "signed_out"}}));
  // Status 0 marks a failure without an HTTP answer. The missing code is written as null, not left
  // out.
  EXPECT_EQ(to_json(transport_error("no route")), json({{"status", 0}, {"message", "no route"}, {"error", nullptr}}));
}

TEST(LoginResponseReader, ReadsMembersAndRefusesWrongTypes) {
  // An unknown member such as "x" is ignored, and a null user_id counts as absent.
  auto ok = read_login_response(
      {{"access_token", "a"}, {"refresh_token", "r"}, {"passkey_available", true}, {"user_id", nullptr}, {"x", 1}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->access_token, "a");
  EXPECT_EQ(ok->refresh_token, "r");
  EXPECT_EQ(ok->passkey_available, true);
  EXPECT_FALSE(ok->user_id.has_value());

  auto not_object = read_login_response(nullptr);
  ASSERT_FALSE(not_object.has_value());
  EXPECT_NE(not_object.error().find("struct LoginResponse"), std::string::npos) << not_object.error();

  // A number is not converted to text. Only the member's name is looked for, so the rest of the
  // wording may change.
  auto wrong_type = read_login_response({{"access_token", 5}});
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_NE(wrong_type.error().find("access_token"), std::string::npos) << wrong_type.error();
}

}  // namespace
}  // namespace brunq::api
