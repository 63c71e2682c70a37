// Our error-reporting client: events, breadcrumbs and structured log records for the ingest service.
//
// Capturing never blocks: the caller builds the JSON and hands it to a bounded queue (dropped when full);
// one background thread turns stacks into frames, batches log records and sends envelopes through the
// Transport. close() sends what is queued within a short bound and stops the thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "reporting/dsn.h"
#include "reporting/envelope.h"
#include "reporting/stacktrace.h"

namespace brunq::reporting {

class Transport {
 public:
  virtual ~Transport() = default;
  // Called on the reporting thread only. A transfer in progress gives up once should_abort() answers true.
  virtual void send(const Envelope& envelope, const std::function<bool()>& should_abort) = 0;
};

struct Options {
  Dsn dsn;
  std::string release;
  std::string environment;
  std::map<std::string, std::string> tags;  // the global scope's tags
  std::size_t max_breadcrumbs = 100;
  std::size_t queue_capacity = 256;
  // An event without a stack trace of its own gets the reporting thread's.
  bool attach_stacktrace = true;
  // Log records are gathered this long (or up to log_batch_max) and sent together.
  std::chrono::milliseconds log_batch_delay{2000};
  std::size_t log_batch_max = 100;
};

struct ExceptionDraft {
  std::string type;
  std::string value;
  std::optional<RawStack> stack;
};

struct EventDraft {
  std::string level = "error";  // "error", "warning", "info"
  std::optional<std::string> message;
  std::string platform = "native";
  std::optional<std::string> logger;
  std::optional<ExceptionDraft> exception;
  nlohmann::json extra = nlohmann::json::object();
  std::map<std::string, std::string> tags;  // on top of the global scope's
};

class Client {
 public:
  Client(Options options, std::shared_ptr<Transport> transport);
  ~Client();  // close() with a short bound
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues an event with the scope's tags and breadcrumbs; answers its id (32 hex digits).
  std::string capture_event(EventDraft def);
  // Keeps the newest max_breadcrumbs; they ride along with later events.
  void add_breadcrumb(std::string_view level, std::string_view category, std::string_view message);
  // Queues a structured log record ("error", "warn", "info").
  void capture_log(std::string_view level, std::string_view target, std::string_view body);
  void set_tag(std::string key, std::string value);
  // The user later events are about ({"id": id}); none: no user.
  void set_user(std::optional<std::string> id);

  // Waits until everything queued before the call has been handed to the transport; false on time-out.
  bool flush(std::chrono::milliseconds timeout);
  // Sends what is queued within `timeout` (a transfer still running then is abandoned) and stops the thread.
  void close(std::chrono::milliseconds timeout);

  // Items dropped because the queue was full or the client closed.
  std::size_t dropped() const;
  const Options& options() const;

  // True on the client's own thread (its log records are not reported again).
  static bool on_reporting_thread();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client that the process reports to; null when error reporting is off.
std::shared_ptr<Client> global_client();
void set_global_client(std::shared_ptr<Client> client);

}  // namespace brunq::reporting
