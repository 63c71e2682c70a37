// The error of every service call, and the rule that turns a service answer into a value or an error.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brunq::api {

// A failed service call. status 0: no answer was received (transport failure) or the error arose locally
// after a good answer; `error` is the service's machine-readable code, when it gave one.
struct ApiError {
  std::string message;
  std::optional<std::string> error;
  std::uint16_t status = 0;
  // A 429 or 503 whose "Retry-After" asked for a wait: how long (at most an hour). Not sent to the interface.
  std::optional<std::chrono::seconds> retry_after;

  bool operator==(const ApiError&) const = default;
};

using ApiResult = std::expected<nlohmann::json, ApiError>;

// "signed out" / "signed_out" / 401: no session, or a session the service no longer accepts.
ApiError signed_out_error();
// A failure without an answer (status 0, no code).
ApiError transport_error(std::string message);
// An error that arose here rather than at the service (status 0, no code).
ApiError local_error(std::string_view message);

// The form the interface receives: {"status": number, "message": string, "error": string or null}.
nlohmann::json to_json(const ApiError& error);
void to_json(nlohmann::json& j, const ApiError& error);

// The display text of an error in log lines: "{status}: {message}".
std::string display_text(const ApiError& error);

// The standard reason phrase of an HTTP status ("Not Found"), or none for a status without one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// Status and body bytes to a value or an error:
// 2xx: the "data" member when the body is an object holding one, else the whole body (null when empty or
// only white space, or when it is other text than JSON). A 2xx page (see is_page: a captive portal's, a
// proxy's) is an ApiError with that status whose message names the content type (see not_json_error). Otherwise
// an ApiError with that
// status, the body's "message" (a string, or the strings of an array joined by one space) or the reason phrase
// ("error" when there is none), and its "error" string.
ApiResult parse_api_response(std::uint16_t status, std::string_view body, std::string_view content_type = {});
// "the service answered {status} with a body that is not JSON ({content type, or "no content type"})".
ApiError not_json_error(std::uint16_t status, std::string_view content_type);
// Whether an answer is the service's own refusal of a session: 401 or 403 with a JSON body, whatever it holds.
// A body that is not JSON (a page, plain text, none) comes from something between the program and the service
// (a proxy, a captive portal) and is not.
bool is_service_refusal(std::uint16_t status, std::string_view body);
// A 2xx body as JSON: null when empty or only white space, none when it does not parse.
std::optional<nlohmann::json> parse_success_body(std::string_view body);
// Whether a body that is not JSON is a page: its content type is HTML, or its first byte past white space is "<".
bool is_page(std::string_view body, std::string_view content_type);
// A 2xx body as the pipeline reads it: its JSON; null for other text; not_json_error for a page.
ApiResult read_success_body(std::uint16_t status, std::string_view body, std::string_view content_type);

}  // namespace brunq::api

// Formats as display_text, so log lines write an ApiError with "{}".
template <>
struct fmt::formatter<brunq::api::ApiError> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const brunq::api::ApiError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(brunq::api::display_text(error), ctx);
  }
};
