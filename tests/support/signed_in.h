#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "api/credentials.h"
#include "api/secret_store.h"
#include "standin/standin.h"

namespace brunq::test {

// Swaps in an in-memory secret store holding a session the stand-in service issued for `user_id`, under the
// credential entry (`app`, "session"), and hands out clients signed in with it. The previous store goes back
// when this goes. Header-only: it needs the api and standin libraries the test program links.
class SignedIn {
 public:
  SignedIn(standin::Standin& service, std::string_view app, const std::string& user_id = "user-1")
      : previous_(api::replace_secret_store_for_tests(api::make_memory_secret_store())),
        base_url_(service.base_url()),
        app_(app) {
    const auto pair = service.issue_session(user_id);
    api::store_session(api::CredentialEntry{app_, kUser}, api::Tokens{pair.access_token, pair.refresh_token});
  }
  ~SignedIn() { api::replace_secret_store_for_tests(previous_); }
  SignedIn(const SignedIn&) = delete;
  SignedIn& operator=(const SignedIn&) = delete;

  // A new client on the stored session; its lifetime is the caller's.
  std::shared_ptr<api::ApiClient> client() const { return api::new_api_client(base_url_, app_, kUser); }
  std::shared_ptr<api::ApiClient> client(api::HttpOptions http) const {
    return api::new_api_client(base_url_, app_, kUser, std::move(http));
  }

 private:
  static constexpr const char* kUser = "session";

  std::shared_ptr<api::SecretStore> previous_;
  std::string base_url_;
  std::string app_;
};

}  // namespace brunq::test
