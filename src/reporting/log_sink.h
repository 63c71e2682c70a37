// The error-reporting side of the logger chain: routes each record by level only.
//   error        -> an error event (as an exception, with the logging thread's stack) + a log record
//   warn, info   -> a breadcrumb + a log record
//   debug, trace -> nothing
#pragma once

#include <memory>

#include "base/log.h"
#include "reporting/client.h"

namespace brunq::reporting {

class LogSink final : public base::log::ReportSink {
 public:
  explicit LogSink(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  void on_record(const base::log::Record& record) override;

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace brunq::reporting
