// The service client: every call the program makes to its maker's service goes through here.
//
// A request is method + path (relative to version 1 of the API, query included) + optional JSON body + auth
// mode. The client adds the standard headers, reads the answer envelope (api_error.h) and, when the access
// token was refused, refreshes the session once and sends the request again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_error.h"
#include "api/credentials.h"
#include "api/http_client.h"
#include "base/async_mutex.h"
#include "base/poisonable.h"

namespace brunq::api {

namespace asio = boost::asio;

// Which bearer token a request carries.
enum class AuthMode : std::uint8_t {
  None = 0,     // no Authorization header
  Access = 1,   // the access token; a 401 is followed by one refresh and one resend
  Refresh = 2,  // the refresh token; a 401 is returned as it is
};

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method method);

// "Brunq-Desktop/0.1.0 (linux)".
std::string user_agent();
// 10 s to connect, 60 s for a whole request, the user agent; in test builds the certificate authorities of
// BRUNQ_TEST_CA_FILE and the pinned host names of BRUNQ_TEST_RESOLVE when they are set.
HttpOptions default_http_options();
// Test builds: the entries of BRUNQ_TEST_RESOLVE ("host:port:address[,…]"); empty otherwise.
std::vector<std::string> test_resolve();

// Sets "X-Brunq-Locale" on a request under construction. A locale with control characters makes the request
// fail when it is sent (status 0).
void with_locale_header(HttpRequest& request, std::string_view locale);

class ApiClient : public std::enable_shared_from_this<ApiClient> {
 public:
  // Prefer new_api_client. The session starts empty; `base_url` is taken as it is.
  ApiClient(std::string base_url, CredentialEntry entry, HttpOptions http);
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  const CredentialEntry& credential_entry() const { return entry_; }
  // The in-memory session; changed only through set_session / clear_session (credentials.h).
  SessionSlot& session() { return session_; }
  HttpClient& http() { return http_; }

  // The interface language sent as "X-Brunq-Locale"; "en" until changed, and when its lock is poisoned.
  std::string client_locale() const;
  // Skipped silently when the lock is poisoned.
  void set_client_locale(std::string locale);

  asio::awaitable<bool> is_signed_in();
  // A copy of the session's tokens; none when signed out.
  asio::awaitable<std::optional<Tokens>> session_tokens();

  // The JSON pipeline: one send, and after a 401 under `Access` one refresh and one resend.
  // `raw`: a 2xx answer is the whole body (null when empty or other text than JSON), not its "data" member; a page
  // (a portal's, a proxy's) is an error.
  asio::awaitable<ApiResult> send_request(Method method, std::string path, std::optional<nlohmann::json> body,
                                          AuthMode auth, bool raw = false);
  // For the calls that identify the installation: adds "X-Device-Key". With explicit tokens it sends once
  // with them (no refresh); without, it follows send_request (the key goes with both attempts).
  asio::awaitable<ApiResult> send_with_device_key(Method method, std::string path,
                                                  std::optional<nlohmann::json> body, AuthMode auth,
                                                  std::string device_key, std::optional<Tokens> tokens);
  // One request, no retry of any kind, with the given tokens.
  // `date`, when given, receives the answer's "Date" header (none when it had none or no answer came).
  asio::awaitable<ApiResult> send_once(Method method, const std::string& path,
                                       const std::optional<nlohmann::json>& body, AuthMode auth, bool raw,
                                       const std::optional<Tokens>& tokens,
                                       const std::optional<std::string>& device_key,
                                       std::optional<std::chrono::system_clock::time_point>* date = nullptr);

  asio::awaitable<ApiResult> get_json(std::string path);
  asio::awaitable<ApiResult> post_json(std::string path, nlohmann::json body);
  asio::awaitable<ApiResult> patch_json(std::string path, nlohmann::json body);
  // post_json, with the service's own time of the answer that was read: its "Date" header.
  struct DatedResult {
    ApiResult result;
    std::optional<std::chrono::system_clock::time_point> date;
  };
  asio::awaitable<DatedResult> post_json_dated(std::string path, nlohmann::json body);

  // A multipart/form-data upload with the access token. No refresh: a 401 is returned as it is.
  asio::awaitable<ApiResult> post_multipart(std::string path, MultipartForm form);

  // Exchanges the refresh token for new tokens at "/auth/refresh", one refresh at a time. `failed_access_token`
  // is the token the caller's request was refused with: when the session already holds another one, a refresh
  // (or a sign-in) has happened meanwhile and nothing is sent. A refresh the service refuses (401, 403) ends
  // the session and answers the signed-out error.
  asio::awaitable<std::expected<void, ApiError>> refresh_session(std::optional<std::string> failed_access_token);

  // The request send_once would make: URL, standard headers, JSON body. For callers that read the answer
  // themselves (streamed answers, downloads). Fails with the signed-out error when `auth` needs tokens and
  // none are given.
  std::expected<HttpRequest, ApiError> prepare_request(Method method, std::string_view path,
                                                       const std::optional<nlohmann::json>& body, AuthMode auth,
                                                       const std::optional<Tokens>& tokens,
                                                       const std::optional<std::string>& device_key) const;

 private:
  asio::awaitable<ApiResult> send_with_refresh(Method method, const std::string& path,
                                               const std::optional<nlohmann::json>& body, AuthMode auth, bool raw,
                                               const std::optional<std::string>& device_key,
                                               std::optional<std::chrono::system_clock::time_point>* date = nullptr);

  const std::string base_url_;
  const CredentialEntry entry_;
  HttpClient http_;
  mutable base::Poisonable<std::string> locale_{std::string("en")};
  SessionSlot session_;
  base::AsyncMutex refresh_lock_;  // taken before the session mutex, never the other way round
};

// A client for the service at `base_url` (every trailing "/" removed) whose session lives in the credential
// entry (service, user): "session" for the main client, "parked:<user id>" for a parked account's. Loads the
// session from the credential store (blocking; signed out when nothing usable is stored). Touches no network.
// The process stops with "http client" when the HTTP client cannot be built.
std::shared_ptr<ApiClient> new_api_client(std::string_view base_url, std::string service, std::string user);
std::shared_ptr<ApiClient> new_api_client(std::string_view base_url, std::string service, std::string user,
                                          HttpOptions http);

}  // namespace brunq::api
