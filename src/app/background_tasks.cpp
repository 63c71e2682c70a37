/*
 * Keeps coroutine functions by name until they are asked for, then starts them on the backend's
 * runtime. One mutex guards the table and both name lists, which record() reports.
 */
#include "app/background_tasks.h"

#include "app/backend.h"
#include "base/log.h"
#include "base/runtime.h"
#include "host/log_targets.h"

namespace brunq::app {

namespace {

// The body lives in the frame, so a task written as a capturing coroutine lambda outlives its caller.
boost::asio::awaitable<void> run_task(BackgroundTask task, Backend& backend) { co_await task(backend); }

}  // namespace

void BackgroundTasks::provide(std::string_view name, BackgroundTask task) {
  std::lock_guard g(mutex_);
  provided_.insert_or_assign(std::string(name), std::move(task));
}

bool BackgroundTasks::spawn(Backend& backend, std::string_view name) {
  BackgroundTask task;
  {
    std::lock_guard g(mutex_);
    auto it = provided_.find(name);
    // An entry holding an empty function counts as not provided, since calling it would throw.
    if (it == provided_.end() || !it->second) {
      not_built_.emplace_back(name);
      base::log::debug(host::log_targets::desktop_lib, "setup: no {} task in this program", name);
      return false;
    }
    // Copied, so the table keeps its entry and the name can be spawned again.
    task = it->second;
    spawned_.emplace_back(name);
  }
  // Started after the lock is released, so the mutex is not held while the runtime takes the task.
  backend.runtime().spawn(run_task(std::move(task), backend), std::string(name) + " task");
  return true;
}

nlohmann::json BackgroundTasks::record() const {
  std::lock_guard g(mutex_);
  return nlohmann::json{{"spawned", spawned_}, {"not_built", not_built_}};
}

}  // namespace brunq::app
