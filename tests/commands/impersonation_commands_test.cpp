// `end_impersonation` against the stand-in service with a stored session.
#include "commands/impersonation_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api/api_client.h"
#include "api/credentials.h"
#include "api/secret_store.h"
#include "base/runtime.h"
#include "core/app_state.h"
#include "standin/standin.h"

namespace brunq::commands {
namespace {

using nlohmann::json;
using standin::Reply;

constexpr const char* kApp = "io.brunq.test";
constexpr const char* kPath = "/v1/auth/impersonation/end";

class EndImpersonation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secret store is shared by the whole process, so the previous one is kept for TearDown to
    // put back.
    previous_ = api::replace_secret_store_for_tests(api::make_memory_secret_store());
    standin_.start();
    auto pair = standin_.issue_session("user-1");
    access_ = pair.access_token;
    // The session is stored under the same app and entry name that the client below is given; with
    // different names the client would not find these tokens.
    api::store_session(api::CredentialEntry{kApp, "session"}, api::Tokens{pair.access_token, pair.refresh_token});
    state_ = std::make_shared<core::AppState>(
        core::app_config(), api::new_api_client(standin_.base_url(), kApp, "session", api::default_http_options()),
        std::nullopt);
    register_impersonation_commands(registry_);
  }
  void TearDown() override {
    standin_.stop();
    api::replace_secret_store_for_tests(previous_);
  }

  // Runs the command's coroutine on the runtime and blocks until it ends, so the local call
  // outlives the coroutine that may refer to it. The lookup is dereferenced unchecked and relies
  // on the registration in SetUp.
  core::CommandResult run() {
    core::CommandCall call{"end_impersonation"};
    call.state = state_;
    return boost::asio::co_spawn(rt_.executor(), registry_.find("end_impersonation")->async_body(call),
                                 boost::asio::use_future)
        .get();
  }

  base::Runtime rt_{2, 1};
  standin::Standin standin_;
  std::shared_ptr<api::SecretStore> previous_;
  std::string access_;
  std::shared_ptr<core::AppState> state_;
  core::CommandRegistry registry_;
};

TEST_F(EndImpersonation, PostsThePathWithTheSession) {
  // The route asks for access authentication, so the reply depends on the stored session's token
  // being sent.
  standin_.route("POST", kPath, Reply::with_json(200, {{"data", {{"ended", true}}}}), standin::Auth::access);
  auto answer = run();
  ASSERT_TRUE(answer.has_value()) << answer.error().dump();
  // The service's data is not passed on: success is a plain null even though the reply held
  // "ended".
  EXPECT_EQ(*answer, json(nullptr));
  auto sent = standin_.requests("POST", kPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bearer(), access_);
  EXPECT_EQ(sent[0].body, "");
}

// The HTTP status and both fields of the refusal body must reach the caller unchanged, in one JSON
// error object.
TEST_F(EndImpersonation, ARefusalIsTheCommandError) {
  standin_.route("POST", kPath,
                 Reply::with_json(403, {{"message", "Only the support agent can end this session"},
                                        {"error", "forbidden"}}),
                 standin::Auth::access);
  auto answer = run();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error()["status"], 403);
  EXPECT_EQ(answer.error()["message"], "Only the support agent can end this session");
  EXPECT_EQ(answer.error()["error"], "forbidden");
}

TEST_F(EndImpersonation, AnUnreachableServiceIsStatusZero) {
  standin_.stop();
  auto answer = run();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error()["status"], 0);
}

}  // namespace
}  // namespace brunq::commands
