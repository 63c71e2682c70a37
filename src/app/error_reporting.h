// Error reporting for the whole process: on in staging and production, off in development.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "core/config.h"
#include "reporting/client.h"

namespace brunq::core {
class CommandRegistry;
}

namespace brunq::app {

inline constexpr std::string_view kReportingRelease = "brunq-desktop@0.3.0";

// The client's settings for this configuration: nullopt in development (reporting off) or when the DSN is
// unusable. Test builds take the DSN from BRUNQ_ERROR_DSN when it is set (a loopback receiver).
std::optional<reporting::Options> error_reporting_options(const core::AppConfig& config);

// Starts the client, makes it the process's client and puts it on the reporting side of the logger.
// Does nothing in development; answers whether reporting is on.
bool init_error_reporting(const core::AppConfig& config);
// Names the user of later reports (none: no user); nothing happens when reporting is off.
void set_error_reporting_user(const std::optional<std::string>& user_id);
// Hands what is queued to the transport, waiting at most `bound`; reporting stays on.
void flush_error_reporting(std::chrono::milliseconds bound);
// Sends what is still queued, waiting at most `bound`, and takes the client down.
void shutdown_error_reporting(std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

// An error of a page, as the `report_error` command receives it.
struct WebError {
  std::optional<std::string> name;
  std::string message;
  std::optional<std::string> stack;
  std::optional<std::string> window;
};

// Reads the command's argument: an object (keys matched exactly, others ignored, null = absent, `message`
// required) or an array of exactly four values in field order. The failure is the reader's reason.
std::expected<WebError, std::string> parse_web_error(const nlohmann::json& value);

// The event of a page's error: "<name or Error>: <message>", platform "javascript", extra "stack" when
// given, tags "source" = "webview" and "window" when given.
reporting::EventDraft web_error_event(const WebError& error);
// Hands the page's error to the process's client; nothing happens when reporting is off. Never waits.
void report_error(const WebError& error);

// `report_error`: a page's error to the process's error-reporting client; null at once.
void register_error_report_commands(core::CommandRegistry& registry);

}  // namespace brunq::app
