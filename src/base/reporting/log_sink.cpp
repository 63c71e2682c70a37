/*
 * Passes log records to the reporting client by level: an error becomes an event with a stack plus
 * a log entry, warn and info become a breadcrumb plus a log entry, and debug and trace are
 * dropped. The work starts on the thread that logged.
 */
#include "base/reporting/log_sink.h"

namespace brunq::base::reporting {

void LogSink::on_record(const log::Record& record) {
  // The client's own thread logs its transport failures; reporting them would feed itself.
  if (!client_ || Client::on_reporting_thread()) return;
  switch (record.level) {
    case log::Level::error: {
      EventDraft def;
      def.level = "error";
      def.logger = std::string(record.target);
      // Leave out on_record and log::write.
      def.exception = ExceptionDraft{std::string(record.target), std::string(record.message), capture_stack(2)};
      client_->capture_event(std::move(def));
      client_->capture_log("error", record.target, record.message);
      break;
    }
    // Breadcrumbs spell this level "warning", log entries "warn".
    case log::Level::warn:
      client_->add_breadcrumb("warning", record.target, record.message);
      client_->capture_log("warn", record.target, record.message);
      break;
    case log::Level::info:
      client_->add_breadcrumb("info", record.target, record.message);
      client_->capture_log("info", record.target, record.message);
      break;
    case log::Level::debug:
    case log::Level::trace:
    case log::Level::off:
      break;
  }
}

}  // namespace brunq::base::reporting
