// An asynchronous HTTP client: libcurl's multi interface driven by the Asio runtime.
//
// One CURLM per client holds the connection pool. Socket readiness comes from posix::stream_descriptor waits
// and curl's time-outs from a steady_timer; every curl call runs on the client's strand, so no runtime thread
// ever blocks in curl. A request is an awaitable: cancelling the awaiting task removes the transfer from the
// multi handle at once (the connection is closed) and the await ends with operation_aborted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::api {

namespace asio = boost::asio;

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};  // from the start until the whole body has been read
  std::string user_agent;
  // A PEM file of certificate authorities to trust instead of the system's. Honoured only in test builds.
  std::optional<std::string> ca_file;
  // Host names pinned to addresses, in curl's "host:port:address" form. Honoured only in test builds.
  std::vector<std::string> resolve;
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// A multipart/form-data body (RFC 7578): named parts, sent in the order they were added.
class MultipartForm {
 public:
  struct Part {
    std::string name;
    std::string data;                         // the text, or the file's bytes
    std::optional<std::string> filename;      // set for a file part
    std::optional<std::string> content_type;  // set for a file part
    // Set for a file part sent from disk (`data` stays empty): read a piece at a time while it is sent, so the
    // file must stay as it is until the request ends.
    std::optional<std::filesystem::path> path;
  };

  MultipartForm& text(std::string name, std::string value);
  MultipartForm& file(std::string name, std::string filename, std::string content_type, std::string bytes);
  MultipartForm& file_on_disk(std::string name, std::string filename, std::string content_type,
                              std::filesystem::path path);
  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. An empty value removes a header curl would add by itself ("Accept", "Content-Type").
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;   // sent as is (set a Content-Type header with it)
  std::optional<MultipartForm> form; // replaces `body`; sets Content-Type with the boundary
  bool follow_redirects = false;     // service calls never follow: credentials must not reach another origin
  std::optional<std::chrono::milliseconds> total_timeout;  // replaces the client's for this request
  // Streaming: when set, each piece of the body goes here as it arrives (on the client's strand), with the
  // answer's status, and is not kept in the response. Returning false aborts the transfer.
  std::function<bool(long status, std::string_view chunk)> on_chunk;
  // The same with the length the answer announced (Content-Length), when it did; replaces `on_chunk`.
  std::function<bool(long status, std::optional<std::uint64_t> announced, std::string_view chunk)> on_sized_chunk;
  bool https_only = false;  // refuse any other scheme, redirects included
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final answer
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// A transport failure: curl's description (no connection, TLS, time-out, malformed URL, aborted stream).
struct HttpError {
  std::string message;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

namespace detail {
class CurlEngine;
}

class HttpClient {
 public:
  // Throws std::runtime_error when curl cannot be set up.
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The first request binds the client to its caller's execution context; every later request is driven
  // there too (awaiters resume on their own executors).
  asio::awaitable<HttpResult> perform(HttpRequest request);

  const HttpOptions& options() const { return options_; }

 private:
  HttpOptions options_;
  std::shared_ptr<detail::CurlEngine> engine_;
};

}  // namespace brunq::api
