/*
 * Builds the service's requests, sends them through http_ and turns the answers into results or
 * errors. Most JSON calls pass through send_with_refresh, which sends with a copy of the session's
 * tokens and, after a 401 on the access token, calls refresh_session and sends once more. Uploads
 * and calls with explicit tokens are sent once. Concurrent calls share the session: tokens are
 * copied out under its mutex, which is not held during a network exchange, and refresh_lock_ lets
 * one refresh run at a time. A token copy can therefore be outdated when its answer arrives, which
 * refresh_session checks for.
 */
#include "api/api_client.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "api/log_targets.h"
#include "api/login_response.h"
#include "api/retry_after.h"
#include "api/service_reach.h"
#include "base/coro.h"
#include "base/coroutine_frame_warning.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/test_settings.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::api {

namespace {

// Text that is not valid UTF-8 is sent with replacement characters, where the default handler
// would throw while the request is being built.
std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The path without its query, for log lines: queries can carry addresses and codes.
std::string_view loggable_path(std::string_view path) { return path.substr(0, path.find('?')); }

// A value that does not fit 16 bits becomes 0 instead of wrapping: 65736 would otherwise turn into
// 200 and pass for a success.
std::uint16_t to_status(long status) {
  return status < 0 || status > 0xFFFF ? 0 : static_cast<std::uint16_t>(status);
}

// An answer turned away for now (429, 503) keeps the wait its "Retry-After" asks for.
ApiResult with_retry_after(ApiResult result, const HttpResponse& response) {
  // Successes and other errors pass through unchanged. The current time goes to the parser because
  // "Retry-After" may hold a date instead of a number of seconds.
  if (result || (result.error().status != 429 && result.error().status != 503)) return result;
  if (auto value = response.header("Retry-After"))
    result.error().retry_after = parse_retry_after(*value, std::chrono::system_clock::now());
  return result;
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // Reached only with a value outside the enum. The switch has no default, so a compiler can warn
  // when a new method lacks its case.
  return "GET";
}

std::string user_agent() { return fmt::format("Brunq-Desktop/0.1.0 ({})", base::platform::os()); }

std::vector<std::string> test_resolve() {
  std::vector<std::string> out;
#ifdef BRUNQ_TEST_BUILD
  const std::string v = base::test_setting("BRUNQ_TEST_RESOLVE").value_or("");
  // A view into `v`, which has to outlive the loop; the entries are copied out. Empty entries are
  // skipped, so "a,,b" gives "a" and "b".
  std::string_view rest = v;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto entry = rest.substr(0, comma);
    if (!entry.empty()) out.emplace_back(entry);
    // After the last entry there is no comma, and npos + 1 would wrap to 0, leaving `rest`
    // unchanged and the loop endless; hence the separate case.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
#endif
  return out;
}

HttpOptions default_http_options() {
  HttpOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.total_timeout = std::chrono::seconds(60);
  o.user_agent = user_agent();
#ifdef BRUNQ_TEST_BUILD
  if (auto ca = base::test_setting("BRUNQ_TEST_CA_FILE")) o.ca_file = *ca;
  o.resolve = test_resolve();
#endif
  return o;
}

void with_locale_header(HttpRequest& request, std::string_view locale) {
  // Appends without looking for an earlier header of that name, so a second call on the same
  // request leaves two.
  request.headers.push_back(HttpHeader{"X-Brunq-Locale", std::string(locale)});
}

ApiClient::ApiClient(std::string base_url, CredentialEntry entry, HttpOptions http)
    : base_url_(std::move(base_url)), entry_(std::move(entry)), http_(std::move(http)) {}

std::string ApiClient::client_locale() const {
  auto guard = locale_.lock();
  if (!guard) return "en";
  // The first star reaches through the optional, the second through the guard. The string is
  // copied before the guard is released.
  return **guard;
}

void ApiClient::set_client_locale(std::string locale) {
  auto guard = locale_.lock();
  if (guard) **guard = std::move(locale);
}

asio::awaitable<bool> ApiClient::is_signed_in() {
  auto lock = co_await session_.mutex.lock();
  co_return session_.tokens.has_value();
}

// The mutex is released once the copy is made. A caller that awaits something afterwards must
// expect the session to have changed and read it again before acting on it.
asio::awaitable<std::optional<Tokens>> ApiClient::session_tokens() {
  auto lock = co_await session_.mutex.lock();
  co_return session_.tokens;
}

// Works from the tokens it is handed and never looks at the session, so the caller knows exactly
// which token a refusal refers to.
std::expected<HttpRequest, ApiError> ApiClient::prepare_request(Method method, std::string_view path,
                                                               const std::optional<nlohmann::json>& body,
                                                               AuthMode auth, const std::optional<Tokens>& tokens,
                                                               const std::optional<std::string>& device_key) const {
  HttpRequest r;
  r.method = std::string(method_name(method));
  // The path has to begin with "/": "/state" becomes the base address followed by "/v1/state".
  r.url = base_url_ + "/v1" + std::string(path);
  r.headers.push_back(HttpHeader{"Accept", "application/json"});
  with_locale_header(r, client_locale());
  if (device_key) r.headers.push_back(HttpHeader{"X-Device-Key", *device_key});
  if (auth != AuthMode::None) {
    // A signed-out call ends here, before anything is sent. With AuthMode::None the tokens are
    // ignored even when given.
    if (!tokens) return std::unexpected(signed_out_error());
    const std::string& bearer = auth == AuthMode::Access ? tokens->access_token : tokens->refresh_token;
    r.headers.push_back(HttpHeader{"Authorization", "Bearer " + bearer});
  }
  if (body) {
    r.headers.push_back(HttpHeader{"Content-Type", "application/json"});
    r.body = dump_compact(*body);
  }
  return r;
}

asio::awaitable<ApiResult> ApiClient::send_once(Method method, const std::string& path,
                                                const std::optional<nlohmann::json>& body, AuthMode auth, bool raw,
                                                const std::optional<Tokens>& tokens,
                                                const std::optional<std::string>& device_key,
                                                std::optional<std::chrono::system_clock::time_point>* date) {
  // Keeps the client alive across the awaits should its last outside owner let go. For a client
  // not held by a shared_ptr this is just null, where shared_from_this would throw.
  auto keep = weak_from_this().lock();
  BRUNQ_CO_TRY(auto request, prepare_request(method, path, body, auth, tokens, device_key));
  auto answer = co_await http_.perform(std::move(request));
  if (date) {
    // Cleared first, because a resend uses the same pointer and must not keep the date of the
    // refused first answer.
    date->reset();
    if (answer) {
      if (auto header = answer->header("Date")) *date = parse_http_date(*header);
    }
  }
  if (!answer) {
    base::log::debug(log_targets::api, "api: {} {} failed: {}", method_name(method), loggable_path(path),
                     answer.error().message);
    // The message is read here and in the log line above before the return below moves it away.
    note_no_answer(base_url_, answer.error().message);
    co_return std::unexpected(transport_error(std::move(answer.error().message)));
  }
  // Any HTTP answer counts, an error status included; only a failed exchange goes to
  // note_no_answer.
  note_answer(base_url_);
  std::uint16_t status = to_status(answer->status);
  base::log::debug(log_targets::api, "api: {} {} answered {}", method_name(method), loggable_path(path), status);
  const std::string content_type = answer->header("Content-Type").value_or("");
  // Raw applies to 2xx answers alone. An error status falls through to the envelope reader, so raw
  // callers get the same errors, with the "Retry-After" wait.
  if (raw && status >= 200 && status <= 299) co_return read_success_body(status, answer->body, content_type);
  co_return with_retry_after(parse_api_response(status, answer->body, content_type), *answer);
}

asio::awaitable<ApiResult> ApiClient::send_with_refresh(Method method, const std::string& path,
                                                        const std::optional<nlohmann::json>& body, AuthMode auth,
                                                        bool raw, const std::optional<std::string>& device_key,
                                                        std::optional<std::chrono::system_clock::time_point>* date) {
  auto keep = weak_from_this().lock();
  auto tokens = co_await session_tokens();
  auto first = co_await send_once(method, path, body, auth, raw, tokens, device_key, date);
  // Only a 401 on the access token can be helped by a refresh. A success, another error or another
  // auth mode is the final answer.
  if (first || first.error().status != 401 || auth != AuthMode::Access) co_return first;

  // Named first: g++ 12 destroys a ?: temporary inside a co_await expression twice.
  std::optional<std::string> failed_token;
  if (tokens) failed_token = tokens->access_token;
  // When the refresh fails, its error is answered in place of the 401, so the caller learns that
  // the session ended or that the service could not be reached.
  BRUNQ_CO_TRY_VOID(co_await refresh_session(std::move(failed_token)));
  // Read again because either this refresh or another caller's may have replaced the tokens. If a
  // sign-out came in between, `fresh` is empty and send_once answers the signed-out error without
  // sending. The second answer is final, even if it is another 401.
  auto fresh = co_await session_tokens();
  co_return co_await send_once(method, path, body, auth, raw, fresh, device_key, date);
}

asio::awaitable<ApiResult> ApiClient::send_request(Method method, std::string path,
                                                   std::optional<nlohmann::json> body, AuthMode auth, bool raw) {
  co_return co_await send_with_refresh(method, path, body, auth, raw, std::nullopt);
}

asio::awaitable<ApiResult> ApiClient::send_with_device_key(Method method, std::string path,
                                                           std::optional<nlohmann::json> body, AuthMode auth,
                                                           std::string device_key, std::optional<Tokens> tokens) {
  // A local of this coroutine, since the calls below take the key by reference and use it across
  // their awaits.
  std::optional<std::string> key(std::move(device_key));
  // Explicit tokens need not be the session's, and refresh_session only renews the session's own,
  // so a 401 is returned as it is.
  if (tokens) co_return co_await send_once(method, path, body, auth, false, tokens, key);
  co_return co_await send_with_refresh(method, path, body, auth, false, key);
}

asio::awaitable<ApiResult> ApiClient::get_json(std::string path) {
  co_return co_await send_request(Method::Get, std::move(path), std::nullopt, AuthMode::Access, false);
}

asio::awaitable<ApiResult> ApiClient::post_json(std::string path, nlohmann::json body) {
  co_return co_await send_request(Method::Post, std::move(path), std::move(body), AuthMode::Access, false);
}

asio::awaitable<ApiClient::DatedResult> ApiClient::post_json_dated(std::string path, nlohmann::json body) {
  DatedResult dated;
  // path, body and dated live in this coroutine's frame until the await ends, so the references
  // and the pointer stay valid. After a resend the date is that of the second answer.
  dated.result = co_await send_with_refresh(Method::Post, path, body, AuthMode::Access, false, std::nullopt, &dated.date);
  co_return dated;
}

asio::awaitable<ApiResult> ApiClient::patch_json(std::string path, nlohmann::json body) {
  co_return co_await send_request(Method::Patch, std::move(path), std::move(body), AuthMode::Access, false);
}

asio::awaitable<ApiResult> ApiClient::post_multipart(std::string path, MultipartForm form) {
  auto keep = weak_from_this().lock();
  auto tokens = co_await session_tokens();
  if (!tokens) co_return std::unexpected(signed_out_error());
  // Built by hand because prepare_request makes JSON requests. No Content-Type is set here, as a
  // multipart one has to name the boundary chosen when the form is encoded.
  HttpRequest r;
  r.method = "POST";
  r.url = base_url_ + "/v1" + path;
  r.headers.push_back(HttpHeader{"Authorization", "Bearer " + tokens->access_token});
  with_locale_header(r, client_locale());
  r.headers.push_back(HttpHeader{"Accept", ""});  // no Accept header on uploads
  r.form = std::move(form);
  auto answer = co_await http_.perform(std::move(r));
  if (!answer) {
    base::log::debug(log_targets::api, "api: upload to {} failed: {}", loggable_path(path), answer.error().message);
    note_no_answer(base_url_, answer.error().message);
    co_return std::unexpected(transport_error(std::move(answer.error().message)));
  }
  note_answer(base_url_);
  std::uint16_t status = to_status(answer->status);
  base::log::debug(log_targets::api, "api: upload to {} answered {}", loggable_path(path), status);
  co_return with_retry_after(parse_api_response(status, answer->body, answer->header("Content-Type").value_or("")),
                             *answer);
}

asio::awaitable<std::expected<void, ApiError>> ApiClient::refresh_session(
    std::optional<std::string> failed_access_token) {
  auto keep = weak_from_this().lock();
  // Held through the whole exchange. If A and B are both refused with token t1, A refreshes to t2
  // while B waits here; B then finds t2 in the session, returns success without sending, and its
  // caller resends with t2.
  auto refresh_guard = co_await refresh_lock_.lock();

  // Must come after the lock: tokens copied before the wait could still be the old ones, and the
  // same refresh token would be sent twice.
  auto current = co_await session_tokens();
  if (!current) co_return std::unexpected(signed_out_error());
  // Without a failed token there is nothing to compare, so the refresh is sent in any case.
  if (failed_access_token && *failed_access_token != current->access_token) co_return std::expected<void, ApiError>{};

  BRUNQ_CO_TRY(auto request,
               prepare_request(Method::Post, "/auth/refresh", std::nullopt, AuthMode::Refresh, current, std::nullopt));
  auto response = co_await http_.perform(std::move(request));
  if (!response) {
    base::log::debug(log_targets::api, "api: POST /auth/refresh failed: {}", response.error().message);
    note_no_answer(base_url_, response.error().message);
    co_return std::unexpected(transport_error(std::move(response.error().message)));
  }
  note_answer(base_url_);
  const std::uint16_t status = to_status(response->status);
  base::log::debug(log_targets::api, "api: POST /auth/refresh answered {}", status);
  auto answer = parse_api_response(status, response->body, response->header("Content-Type").value_or(""));
  if (!answer) {
    if (is_service_refusal(status, response->body)) {
      // The service refuses this session. A session that replaced it meanwhile (a new sign-in) stays.
      auto now = co_await session_tokens();
      // `now` is empty when a sign-out happened during the exchange, and then there is nothing to
      // clear.
      if (now && now->refresh_token == current->refresh_token) {
        base::log::info(log_targets::api, "api: the service refused the session refresh; signed out");
        co_await clear_session(*this);
      }
      // The caller gets this error even when a newer session stays, so its request is not repeated
      // under that other sign-in.
      co_return std::unexpected(signed_out_error());
    }
    // Anything else, a proxy's or a portal's page among them, passes: the session stays for the next request.
    if (status == 401 || status == 403)
      base::log::warn(log_targets::api, "api: the session refresh was answered {} with a body that is not JSON; "
                      "the session stays", status);
    co_return std::unexpected(std::move(answer.error()));
  }

  // An answer that cannot be read or lacks one of the two tokens is reported as a transport error
  // and leaves the session as it was, so half a pair is never stored.
  auto login = read_login_response(*answer);
  if (!login) co_return std::unexpected(transport_error(std::move(login.error())));
  if (!login->access_token || !login->refresh_token)
    co_return std::unexpected(transport_error("refresh answered without tokens"));

  // A sign-out, account switch or new sign-in while the refresh was under way wins over its result.
  auto now = co_await session_tokens();
  if (now && now->refresh_token == current->refresh_token)
    co_await set_session(*this, Tokens{std::move(*login->access_token), std::move(*login->refresh_token)});
  // Success also when the new tokens were dropped: the caller reads the session again and goes on
  // with what it finds there.
  co_return std::expected<void, ApiError>{};
}

std::shared_ptr<ApiClient> new_api_client(std::string_view base_url, std::string service, std::string user) {
  return new_api_client(base_url, std::move(service), std::move(user), default_http_options());
}

// Trailing slashes are cut because "/v1" is appended directly: "host/" would otherwise give
// "host//v1/state".
std::shared_ptr<ApiClient> new_api_client(std::string_view base_url, std::string service, std::string user,
                                          HttpOptions http) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Passed to the client as a copy, because load_session needs it again below.
  CredentialEntry entry{std::move(service), std::move(user)};
  std::shared_ptr<ApiClient> client;
  try {
    client = std::make_shared<ApiClient>(std::string(base_url), entry, std::move(http));
  } catch (const std::exception& e) {
    // Also printed to stderr, so the reason shows outside the log. The abort means that `client`
    // is set whenever the code below runs.
    base::log::error(log_targets::api, "http client: {}", e.what());
    std::fprintf(stderr, "http client: %s\n", e.what());
    std::abort();
  }
  // Construction is synchronous: no other task can see the client yet, so the slot is set without its lock.
  client->session().tokens = load_session(entry);
  return client;
}

}  // namespace brunq::api

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END
