// Sends envelopes to the DSN's ingest endpoint with libcurl (used on the reporting thread only).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "reporting/client.h"

namespace brunq::reporting {

class HttpTransport final : public Transport {
 public:
  // `client_name` is "<name>/<version>", sent in the auth header and as the user agent.
  HttpTransport(Dsn dsn, std::string client_name);
  ~HttpTransport() override;
  void send(const Envelope& envelope, const std::function<bool()>& should_abort) override;

  // The status of the last answer (0: none, a transport failure, or skipped while rate-limited).
  long last_status() const { return last_status_; }

  // The value of the ingest auth header: the protocol version, the public key and the client.
  static std::string auth_header_value(const Dsn& dsn, std::string_view client_name);

 private:
  Dsn dsn_;
  std::string client_name_;
  void* curl_ = nullptr;
  long last_status_ = 0;
  // After a 429 the service's Retry-After (default 60 s) passes before the next send; until then envelopes
  // are dropped.
  std::chrono::steady_clock::time_point quiet_until_{};
};

}  // namespace brunq::reporting
