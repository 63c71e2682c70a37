/*
 * Posts serialized envelopes over one curl handle that is created on the first send and kept until
 * destruction. Each send first checks the rate-limit deadline, then sets every option again,
 * performs the request while blocking the caller, and records the status. Header and progress
 * callbacks get pointers to the caller's locals, which stay valid because the request finishes
 * before send returns. Failures are only logged at debug level; nothing is retried.
 */
#include "reporting/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/curl_init.h"
#include "base/log.h"
#include "reporting/log_targets.h"

namespace brunq::reporting {

namespace {

// Claims the whole body as consumed; a smaller count would make curl fail the transfer. Without a
// callback curl writes the body to stdout.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// Keeps the Retry-After value (seconds) of the answer.
size_t read_header(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    std::string head(line.substr(0, kName.size()));
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == kName) {
      long seconds = std::strtol(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
      // strtol yields 0 for a date or other text, so the caller's default of 60 stays. A value of
      // 7200 is capped to 3600.
      if (seconds > 0) *static_cast<long*>(user) = std::min(seconds, 3600L);
    }
  }
  return size * n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& should_abort = *static_cast<const std::function<bool()>*>(user);
  // A nonzero return makes curl end the transfer with an error, so the send takes the failure
  // branch. An empty function never aborts.
  return should_abort && should_abort() ? 1 : 0;
}

}  // namespace

std::string HttpTransport::auth_header_value(const Dsn& dsn, std::string_view client_name) {
  return "Sentry sentry_version=7, sentry_key=" + dsn.public_key + ", sentry_client=" + std::string(client_name);
}

HttpTransport::HttpTransport(Dsn dsn, std::string client_name)
    : dsn_(std::move(dsn)), client_name_(std::move(client_name)) {
  base::curl_global_init_once();
}

HttpTransport::~HttpTransport() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

void HttpTransport::send(const Envelope& envelope, const std::function<bool()>& should_abort) {
  if (!curl_) curl_ = curl_easy_init();
  CURL* c = static_cast<CURL*>(curl_);
  last_status_ = 0;
  if (!c || std::chrono::steady_clock::now() < quiet_until_) return;
  // Clears the options of the previous request but keeps live connections, so later sends can
  // reuse them.
  curl_easy_reset(c);
  std::string body = envelope.serialize();
  std::string url = dsn_.envelope_url();
  std::string auth = "X-Sentry-Auth: " + auth_header_value(dsn_, client_name_);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Curl keeps this pointer without copying the data, so body must live until the perform call
  // returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, client_name_.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard_body);
  long retry_after = 60;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &read_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &retry_after);
  // Curl calls the progress function only when NOPROGRESS is off; without this line should_abort
  // would not be asked.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::function<bool()>*>(&should_abort));
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &last_status_);
    if (last_status_ == 429) quiet_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(retry_after);
    if (last_status_ >= 300) base::log::debug(log_targets::reporting, "reporting: ingest answered {}", last_status_);
  } else {
    base::log::debug(log_targets::reporting, "reporting: send failed: {}", curl_easy_strerror(rc));
  }
  curl_slist_free_all(headers);
}

}  // namespace brunq::reporting
