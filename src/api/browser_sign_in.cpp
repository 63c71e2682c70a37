/*
 * Builds the start address for a sign-in in the browser and finishes the sign-in when the browser
 * hands back a code. The two halves meet in SignInState: keep_pending_sign_in stores the PKCE pair
 * there and sign_in_handoff takes it out again. Only the challenge goes into the address from
 * browser_start_url; the verifier first leaves the program in the hand-off request. The pair must
 * therefore be kept before the link comes back, or the code is ignored.
 */
#include "api/browser_sign_in.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "api/log_targets.h"
#include "api/sign_in.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/text.h"

namespace brunq::api {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// Uses the same three keys as the payload of an error link, so a listener can read both failures
// alike; ordered_json keeps them in the order written.
HandoffEvent failed_event(const ApiError& error) {
  ordered_json payload = {{"error", error.error ? ordered_json(*error.error) : ordered_json(nullptr)},
                          {"message", error.message},
                          {"status", error.status}};
  return HandoffEvent{std::string(kSignInFailedEvent), std::move(payload)};
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base::base64url_encode(digest);
}

// Throws when the generator fails instead of returning an error, so no pair with a predictable
// verifier can come out.
PendingSignIn new_pkce_pair() {
  std::array<std::uint8_t, 32> bytes{};
  // OpenSSL's generator is seeded from the operating system; a failure here means no secure randomness at all.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no secure random bytes for the sign-in");
  PendingSignIn pair;
  pair.code_verifier = base::base64url_encode(bytes);
  // Computed from the encoded text, not the raw bytes, because that text is what the hand-off
  // sends as code_verifier. The verifier has to be set first.
  pair.code_challenge = pkce_challenge(pair.code_verifier);
  return pair;
}

std::expected<std::string, ApiError> browser_start_url(std::string_view provider, std::string_view api_base_url,
                                                       std::string_view web_app_url, std::string_view locale,
                                                       const std::optional<std::string>& email,
                                                       std::string_view code_challenge) {
  std::string page;
  // Provider text enters the path only after matching a fixed name exactly.
  if (provider == "sso") page = fmt::format("{}/v1/auth/sso/start", api_base_url);
  else if (provider == "apple" || provider == "google") page = fmt::format("{}/v1/auth/{}/start", api_base_url, provider);
  else if (provider == "passkey") page = fmt::format("{}/auth/app-passkey", without_trailing_slashes(web_app_url));
  else return std::unexpected(local_error(fmt::format("unknown provider {}", provider)));

  // The result only refers to the characters of page, so page must stay unchanged until the url
  // copy below. This form of address needs a scheme and admits no fragment.
  auto parsed = boost::urls::parse_absolute_uri(page);
  if (!parsed) return std::unexpected(local_error(parsed.error().message()));

  std::string query;
  auto add = [&query](std::string_view key, std::string_view value) {
    if (!query.empty()) query += '&';
    query += base::form_urlencode(key);
    query += '=';
    query += base::form_urlencode(value);
  };
  // No email leaves the key out, while an empty one still adds "email=".
  if (email) add("email", *email);
  add("client", base::platform::os());
  add("code_challenge", code_challenge);
  add("code_challenge_method", "S256");
  add("lang", locale);
  boost::urls::url url(*parsed);
  // The pairs are already encoded, so the encoded setter is used; the plain one would encode the
  // percent signs again. Any query in the base address is replaced.
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

std::expected<void, ApiError> keep_pending_sign_in(SignInState& state, PendingSignIn pair) {
  auto slot = state.pending.lock();
  if (!slot) return std::unexpected(local_error("poisoned lock: another task failed inside"));
  // A second start overwrites the first pair, so a code from the earlier browser page no longer
  // has its verifier.
  slot->get() = std::move(pair);
  return {};
}

std::optional<PendingSignIn> take_pending_sign_in(SignInState& state) {
  auto slot = state.pending.lock();
  if (!slot) return std::nullopt;
  std::optional<PendingSignIn> taken = std::move(slot->get());
  // Moving out of an optional leaves it engaged with a moved-from value. Without the reset, the
  // next call would find a pair with no usable verifier.
  slot->get().reset();
  return taken;
}

asio::awaitable<std::optional<HandoffEvent>> sign_in_handoff(ApiClient& client, SignInState& state,
                                                            HandoffInput input) {
  // Taken before anything else: a link can finish a browser sign-in at most once.
  std::optional<PendingSignIn> pending = take_pending_sign_in(state);
  // The pair is already gone here, so after an error link a new browser sign-in must be started.
  if (input.kind == HandoffInput::Kind::error) {
    base::log::info(log_targets::auth, "sign-in: the browser sign-in came back with an error");
    ordered_json payload = {{"error", base::utf8_prefix(input.text, kMaxLinkErrorChars)},
                            {"message", nullptr},
                            {"status", 0}};
    co_return HandoffEvent{std::string(kSignInFailedEvent), std::move(payload)};
  }
  if (!pending) {
    base::log::info(log_targets::auth, "sign-in: a sign-in code arrived with no browser sign-in pending; ignored");
    // No event at all, unlike a failure: a link opened twice ends here the second time and does
    // not disturb the first result.
    co_return std::nullopt;
  }
  std::optional<json> body = json{{"code", std::move(input.text)}, {"code_verifier", std::move(pending->code_verifier)}};
  auto answer = co_await client.send_request(Method::Post, "/auth/handoff", std::move(body), AuthMode::None, false);
  if (!answer) {
    // Logs the status alone; the message goes only into the event.
    base::log::info(log_targets::auth, "sign-in: the hand-off failed with status {}", answer.error().status);
    co_return failed_event(answer.error());
  }
  auto status = co_await finish_sign_in(client, std::move(*answer));
  // An accepted request can still fail here, and it ends in the same event as a refused one.
  if (!status) {
    base::log::info(log_targets::auth, "sign-in: the hand-off answer holds no sign-in");
    co_return failed_event(status.error());
  }
  co_return HandoffEvent{std::string(kSignedInEvent), to_json(*status)};
}

}  // namespace brunq::api
