/*
 * Receives log records synchronously on the logging thread and hands them to the client, choosing
 * the calls by level. Nothing is forwarded without a client or from the reporting thread.
 */
#include "reporting/log_sink.h"

namespace brunq::reporting {

void LogSink::on_record(const base::log::Record& record) {
  // The client's own thread logs its transport failures; reporting them would feed itself.
  if (!client_ || Client::on_reporting_thread()) return;
  switch (record.level) {
    case base::log::Level::error: {
      EventDraft def;
      def.level = "error";
      def.logger = std::string(record.target);
      // Leave out on_record and base::log::write.
      def.exception = ExceptionDraft{std::string(record.target), std::string(record.message), capture_stack(2)};
      client_->capture_event(std::move(def));
      client_->capture_log("error", record.target, record.message);
      break;
    }
    case base::log::Level::warn:
      client_->add_breadcrumb("warning", record.target, record.message);
      client_->capture_log("warn", record.target, record.message);
      break;
    case base::log::Level::info:
      client_->add_breadcrumb("info", record.target, record.message);
      client_->capture_log("info", record.target, record.message);
      break;
    case base::log::Level::debug:
    case base::log::Level::trace:
    case base::log::Level::off:
      break;
  }
}

}  // namespace brunq::reporting
