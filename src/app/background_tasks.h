// The background tasks of the other subsystems, spawned by setup through this one place. The composition
// root provides each task once its module exists (before setup runs); a task that nothing provides is not
// spawned, and the record says so.
//
//   backend.tasks().provide(app::kUploadsTask, [](app::Backend& b) { return content::uploads_task(b); });
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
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

class BackgroundTasks {
 public:
  // Makes a task available under `name` (replacing an earlier one of that name).
  void provide(std::string_view name, BackgroundTask task);

  // Spawns the task on the backend's runtime, detached; false (and nothing runs) when nothing provides it.
  bool spawn(Backend& backend, std::string_view name);

  // What this back end has done with its tasks: {"spawned": [names in spawn order], "not_built": [names setup
  // asked for that nothing provides]}.
  nlohmann::json record() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, BackgroundTask, std::less<>> provided_;
  std::vector<std::string> spawned_;
  std::vector<std::string> not_built_;
};

}  // namespace brunq::app
