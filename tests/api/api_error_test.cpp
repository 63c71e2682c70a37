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

}  // namespace
}  // namespace brunq::api
