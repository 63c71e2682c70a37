#include "api/api_error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace brunq::api {
namespace {

TEST(ApiError, DisplaysAsStatusColonMessage) {
  const ApiError not_found{"Not Found", std::string("not_found"), 404};
  EXPECT_EQ(display_text(not_found), "404: Not Found");
  EXPECT_EQ(fmt::format("recorder: {}", transport_error("couldn't connect")), "recorder: 0: couldn't connect");
}

// A 401 or 403 whose body is JSON is the service's refusal, with or without a code; what is not JSON (a proxy's
// page, plain text, nothing) is not.
TEST(ApiError, AJsonRefusalIsTheServices) {
  struct Case {
    std::uint16_t status;
    const char* body;
    bool refusal;
  };
  const Case cases[] = {
      {401, R"({"message":"the session has ended","error":"invalid_refresh_token"})", true},
      {403, R"({"message":["no","longer"],"error":"forbidden"})", true},
      {403, R"({"message":"Forbidden"})", true},
      {401, R"({"message":"Unauthorized","error":""})", true},
      {401, R"({"message":"Unauthorized","error":401})", true},
      {403, R"({"error":"forbidden"})", true},
      {403, R"([{"message":"no","error":"forbidden"}])", true},
      {401, "{}", true},
      {403, "<html>Forbidden</html>", false},
      {401, "Unauthorized", false},
      {401, R"({"message":"Unauth)", false},
      {403, "", false},
      {400, R"({"message":"bad","error":"invalid"})", false},
      {500, R"({"message":"down","error":"internal"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
    EXPECT_EQ(is_service_refusal(c.status, c.body), c.refusal);
  }
}

}  // namespace
}  // namespace brunq::api
