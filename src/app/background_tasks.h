// The background tasks of the other subsystems, spawned by setup through this one place. A module makes
// its task known from its register function (before setup runs); a task that no module provides is not
// spawned, and the record says so.
//
//   app::provide_background_task("uploads", [](app::Backend& b) { return content::uploads_task(b); });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::app {

class Backend;

// The tasks setup knows, in the order it spawns them.
inline constexpr std::string_view kUpdatesTask = "updates";
inline constexpr std::string_view kCallsTask = "calls";
inline constexpr std::string_view kCalendarTask = "calendar";
inline constexpr std::string_view kTakesTask = "takes";
inline constexpr std::string_view kUnfinishedTask = "unfinished";
inline constexpr std::string_view kUploadsTask = "uploads";
inline constexpr std::string_view kAnalyticsFlushTask = "analytics_flush";

// The task body; it gets the application handle and runs detached until the process ends (or it returns).
using BackgroundTask = std::function<boost::asio::awaitable<void>(Backend&)>;

// Makes a task available under `name` (replacing an earlier one of that name).
void provide_background_task(std::string_view name, BackgroundTask task);

// Spawns the task on the runtime, detached; false (and nothing runs) when no module provides it.
bool spawn_background_task(Backend& backend, std::string_view name);

// What this process has done with its tasks: {"spawned": [names in spawn order], "not_built": [names setup
// asked for that no module provides]}.
nlohmann::json background_tasks_record();

// Tests: forget the provided tasks and the record.
void reset_background_tasks_for_tests();

}  // namespace brunq::app
