/*
 * Connects the process to an error-reporting client and feeds it errors raised in pages.
 * Initialisation builds the client from the configuration and publishes it in two places, as the
 * global client and as a sink of the logger; shutdown withdraws both before closing it. The
 * functions in between fetch the global client on each call and do nothing when there is none, so
 * callers need not know whether reporting is on. A page's error arrives as JSON, is validated into
 * a WebError and leaves as an event.
 */
#include "app/error_reporting.h"

#include <cstdlib>

#include "base/build_config.h"
#include "base/log.h"
#include "base/test_settings.h"
#include "base/platform.h"
#include "core/command_registry.h"
#include "reporting/http_transport.h"
#include "reporting/log_sink.h"
#include "reporting/log_targets.h"

namespace brunq::app {

namespace {

// The test setting wins when it is present; otherwise the address built into the program is used.
std::string dsn_text() { return base::test_setting("BRUNQ_ERROR_DSN").value_or(std::string(base::build::kErrorDsn)); }
}  // namespace

std::optional<reporting::Options> error_reporting_options(const core::AppConfig& config) {
  // Decided before the address is read, so a development run stays off even when a test address is
  // set.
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
    // An empty result has two causes. Development is the expected one and stays silent; elsewhere
    // it means that the address could not be parsed, which deserves a warning.
    if (config.environment != core::Environment::development)
      base::log::warn(reporting::log_targets::reporting,
                      "reporting: the compiled-in address is unusable; error reporting is off");
    return false;
  }
  // The transport must be made first, because the next line moves the options away, address
  // included.
  auto transport = std::make_shared<reporting::HttpTransport>(options->dsn, "brunq-desktop/0.3.0");
  auto client = std::make_shared<reporting::Client>(std::move(*options), std::move(transport));
  reporting::set_global_client(client);
  base::log::set_report_sink(std::make_shared<reporting::LogSink>(client));
  return true;
}

void set_error_reporting_user(const std::optional<std::string>& user_id) {
  // Without a client the user is not remembered anywhere here, so a user set before initialisation
  // has to be set again afterwards.
  if (auto client = reporting::global_client()) client->set_user(user_id);
}

void flush_error_reporting(std::chrono::milliseconds bound) {
  if (auto client = reporting::global_client()) client->flush(bound);
}

void shutdown_error_reporting(std::chrono::milliseconds bound) {
  auto client = reporting::global_client();
  if (!client) return;
  // The logger is detached first, so that lines logged during the shutdown no longer reach a
  // client that is closing. The client was fetched above because it is still needed after the
  // global one is cleared. A second call finds no client and returns early.
  base::log::set_report_sink(nullptr);
  reporting::set_global_client(nullptr);
  client->close(bound);
}

reporting::EventDraft web_error_event(const WebError& error) {
  reporting::EventDraft def;
  def.level = "error";
  // With no name and the message "x is null" the text becomes "Error: x is null".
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

namespace {

// The order matters: it matches the members of WebError and the positions in the array form, and
// index 1, the message, is treated as the required field below.
constexpr std::string_view kWebErrorFields[] = {"name", "message", "stack", "window"};

// A field's value: text, or (optional fields) null for absent.
std::expected<std::optional<std::string>, std::string> web_error_field(const nlohmann::json& v, std::string_view key,
                                                                       bool required) {
  // The number 5 for the stack fails with "invalid type: number for field `stack`, expected a
  // string". A null message fails the same way, while null in the other fields counts as absent.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() && !required) return std::nullopt;
  return std::unexpected("invalid type: " + std::string(v.type_name()) + " for field `" + std::string(key) +
                         "`, expected a string");
}

}  // namespace

std::expected<WebError, std::string> parse_web_error(const nlohmann::json& value) {
  std::optional<std::string> fields[4];
  if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = value.find(kWebErrorFields[i]);
      if (it == value.end()) continue;
      auto field = web_error_field(*it, kWebErrorFields[i], i == 1);
      if (!field) return std::unexpected(field.error());
      fields[i] = std::move(*field);
    }
    // Checked after the loop, so a field of the wrong type is reported first: {"stack": 5}
    // complains about the stack, not about the missing message.
    if (!value.contains("message")) return std::unexpected(std::string("missing field `message`"));
  } else if (value.is_array()) {
    // Absent values must be written as null here, as in ["TypeError", "x is null", null, "main"];
    // leaving one out shifts the positions and is refused by length.
    if (value.size() != 4)
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct WebError with 4 elements");
    for (std::size_t i = 0; i < 4; ++i) {
      auto field = web_error_field(value[i], kWebErrorFields[i], i == 1);
      if (!field) return std::unexpected(field.error());
      fields[i] = std::move(*field);
    }
  } else {
    return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected struct WebError");
  }
  // Dereferencing the message is sound because both branches above return unless it held a string.
  return WebError{std::move(fields[0]), std::move(*fields[1]), std::move(fields[2]), std::move(fields[3])};
}

namespace {

// `error` is read by its own reader (an object or its array form), so it is declared as any value.
struct ReportArgs {
  core::ValueArg error;
  static constexpr auto fields = std::tuple{core::field("error", &ReportArgs::error)};
};

}  // namespace

void register_error_report_commands(core::CommandRegistry& registry) {
  registry.add_sync<ReportArgs>({.name = "report_error"},
                    [](core::CommandCall& call, ReportArgs args) -> core::CommandResult {
                      // Validation happens here rather than in the argument declaration, so the
                      // reader's reason is wrapped into a text that names the command and the
                      // argument.
                      auto error = parse_web_error(args.error.value);
                      if (!error)
                        return core::CommandResult(
                            std::unexpect, core::invalid_argument_text(call.command, "error", error.error()));
                      // The page gets null whether or not a client is there to take the error.
                      report_error(*error);
                      return core::ordered_json(nullptr);
                    });
}

}  // namespace brunq::app
