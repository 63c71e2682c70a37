/*
 * Turns the status and body of an HTTP answer into a JSON value or an ApiError, and renders such
 * errors as JSON and as log text. parse_api_response is the main path: a 2xx answer goes through
 * read_success_body, which tries parse_success_body first and asks is_page only about a body that
 * did not parse. Other statuses build an ApiError from the body's own fields, with reason_phrase
 * filling in for a missing message. The functions share no state, so they can be called in any
 * order. Bodies are parsed with exceptions turned off, so malformed JSON shows up as a discarded
 * value.
 */
#include "api/api_error.h"

#include <algorithm>
#include <cctype>

namespace brunq::api {

ApiError signed_out_error() { return ApiError{"signed out", std::string("signed_out"), 401}; }

ApiError transport_error(std::string message) { return ApiError{std::move(message), std::nullopt, 0}; }
ApiError local_error(std::string_view message) { return ApiError{std::string(message), std::nullopt, 0}; }

// nlohmann finds this overload by its signature, so an ApiError also converts wherever the library
// expects a JSON value.
void to_json(nlohmann::json& j, const ApiError& error) {
  j = nlohmann::json::object();
  j["status"] = error.status;
  j["message"] = error.message;
  // The key is written even without a code, as null, so a reader can rely on all three members.
  // Both arms are wrapped in json because the conditional operator needs one common type.
  j["error"] = error.error ? nlohmann::json(*error.error) : nlohmann::json(nullptr);
}

nlohmann::json to_json(const ApiError& error) {
  nlohmann::json j;
  to_json(j, error);
  return j;
}

std::string display_text(const ApiError& error) { return fmt::format("{}: {}", error.status, error.message); }

// The views point at string literals, so they stay valid for the whole run. Numbers missing from
// the list, such as 306 or 599, give none, and the caller picks its own fallback.
std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// The content type goes into the text unchanged, parameters included: 200 with "text/html;
// charset=utf-8" ends in "(text/html; charset=utf-8)".
ApiError not_json_error(std::uint16_t status, std::string_view content_type) {
  return ApiError{fmt::format("the service answered {} with a body that is not JSON ({})", status,
                              content_type.empty() ? std::string_view("no content type") : content_type),
                  std::nullopt, status};
}

std::optional<nlohmann::json> parse_success_body(std::string_view body) {
  // Tested before parsing because empty text is a syntax error to the parser. The two empty
  // results differ: an optional holding JSON null means nothing was sent, while nullopt means the
  // text is not JSON.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return nlohmann::json(nullptr);
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool is_page(std::string_view body, std::string_view content_type) {
  // Cuts off parameters; without a ';' find gives npos and the whole text is kept. "Text/HTML ;
  // charset=utf-8" becomes "Text/HTML " here, loses its trailing blank in the trimming, and then
  // matches.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  constexpr std::string_view kHtml = "text/html";
  // The size test must come first, since std::equal reads as many characters of kHtml as media
  // has. Only media is lowered, so kHtml has to stay lower case; the cast keeps bytes above 127
  // from reaching tolower as negative numbers.
  const bool html = media.size() == kHtml.size() && std::equal(media.begin(), media.end(), kHtml.begin(), [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == b;
                    });
  const auto first = body.find_first_not_of(" \t\r\n");
  // The '<' test catches markup sent under another content type or none. The npos check guards the
  // index when the body is blank.
  return html || (first != std::string_view::npos && body[first] == '<');
}

ApiResult read_success_body(std::uint16_t status, std::string_view body, std::string_view content_type) {
  // Parsing comes before the page test, so valid JSON labelled text/html still counts as a value.
  if (auto value = parse_success_body(body)) return std::move(*value);
  if (is_page(body, content_type)) return std::unexpected(not_json_error(status, content_type));
  // Plain text such as "done" is a success without a value, not an error.
  return nlohmann::json(nullptr);
}

bool is_service_refusal(std::uint16_t status, std::string_view body) {
  if (status != 401 && status != 403) return false;
  // Any JSON is the service's: its error form allows a bare {"message": …} without a code. Only what is not
  // JSON (a proxy's or a portal's page, plain text, nothing) comes from something in between.
  return !nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false).is_discarded();
}

ApiResult parse_api_response(std::uint16_t status, std::string_view body, std::string_view content_type) {
  if (status >= 200 && status <= 299) {
    auto value = read_success_body(status, body, content_type);
    if (!value) return value;
    if (value->is_object()) {
      auto data = value->find("data");
      // Only the member is returned and its siblings are dropped: {"data":{"id":1},"meta":2} gives
      // {"id":1}. A "data" of null gives null, while an array or an object without the member is
      // returned whole below.
      if (data != value->end()) return *data;
    }
    return std::move(*value);
  }

  nlohmann::json value = body.empty() ? nlohmann::json(nullptr)
                                      : nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // From here on an unparsable body is handled like an empty one: no message, no code, just the
  // status and its phrase.
  if (value.is_discarded()) value = nullptr;

  ApiError err;
  err.status = status;
  // Kept apart from err.message because an empty message from the service is still a message and
  // must not be replaced by the reason phrase.
  bool have_message = false;
  if (value.is_object()) {
    auto message = value.find("message");
    if (message != value.end() && message->is_string()) {
      err.message = message->get<std::string>();
      have_message = true;
    } else if (message != value.end() && message->is_array()) {
      for (const auto& item : *message) {
        if (!item.is_string()) continue;
        // have_message keeps the separator after an empty first string: ["", "x"] gives " x".
        // Items that are not strings add neither text nor space, so ["a", 5, "b"] gives "a b".
        if (!err.message.empty() || have_message) err.message += ' ';
        err.message += item.get<std::string>();
        have_message = true;
      }
      have_message = true;  // an array without strings gives the empty text
    }
    auto code = value.find("error");
    if (code != value.end() && code->is_string()) err.error = code->get<std::string>();
  }
  // Reached with no "message", or with one that is neither string nor array: 404 gives "Not
  // Found", 599 gives "error".
  if (!have_message) err.message = std::string(reason_phrase(status).value_or("error"));
  return std::unexpected(std::move(err));
}

}  // namespace brunq::api
