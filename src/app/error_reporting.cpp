#include "app/error_reporting.h"

#include <cstdlib>

#include "base/build_config.h"
#include "base/log.h"
#include "base/platform.h"
#include "reporting/http_transport.h"
#include "reporting/log_sink.h"

namespace brunq::app {

namespace {
constexpr std::string_view kTarget = "brunq_desktop_lib::reporting";

std::string_view dsn_text() {
  if constexpr (base::build::kTestBuild) {
    const char* v = std::getenv("BRUNQ_ERROR_DSN");
    if (v && *v) return v;
  }
  return base::build::kErrorDsn;
}
}  // namespace

std::optional<reporting::Options> error_reporting_options(const core::AppConfig& config) {
  if (config.environment == core::Environment::development) return std::nullopt;
  auto dsn = reporting::parse_dsn(dsn_text());
  if (!dsn) return std::nullopt;
  reporting::Options o;
  o.dsn = std::move(*dsn);
  o.release = std::string(kReportingRelease);
  o.environment = std::string(core::environment_name(config.environment));
  o.tags = {{"os", std::string(base::platform::os())}, {"arch", std::string(base::platform::arch())}};
  o.max_breadcrumbs = 100;
  o.attach_stacktrace = true;
  return o;
}

bool init_error_reporting(const core::AppConfig& config) {
  auto options = error_reporting_options(config);
  if (!options) {
    if (config.environment != core::Environment::development)
      base::log::warn(kTarget, "reporting: the compiled-in address is unusable; error reporting is off");
    return false;
  }
  auto transport = std::make_shared<reporting::HttpTransport>(options->dsn, "brunq-desktop/0.3.0");
  auto client = std::make_shared<reporting::Client>(std::move(*options), std::move(transport));
  reporting::set_global_client(client);
  base::log::set_report_sink(std::make_shared<reporting::LogSink>(client));
  return true;
}

void set_error_reporting_user(const std::optional<std::string>& user_id) {
  if (auto client = reporting::global_client()) client->set_user(user_id);
}

void shutdown_error_reporting(std::chrono::milliseconds bound) {
  auto client = reporting::global_client();
  if (!client) return;
  base::log::set_report_sink(nullptr);
  reporting::set_global_client(nullptr);
  client->close(bound);
}

reporting::EventDraft web_error_event(const WebError& error) {
  reporting::EventDraft def;
  def.level = "error";
  def.message = error.name.value_or("Error") + ": " + error.message;
  def.platform = "javascript";
  if (error.stack) def.extra["stack"] = *error.stack;
  def.tags["source"] = "webview";
  if (error.window) def.tags["window"] = *error.window;
  return def;
}

void report_error(const WebError& error) {
  if (auto client = reporting::global_client()) client->capture_event(web_error_event(error));
}

}  // namespace brunq::app
