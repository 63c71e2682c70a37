#include "app/background_tasks.h"

#include <map>
#include <mutex>

#include "app/backend.h"
#include "base/log.h"
#include "base/runtime.h"

namespace brunq::app {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, BackgroundTask, std::less<>> provided;
  std::vector<std::string> spawned;
  std::vector<std::string> not_built;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The body lives in the frame, so a task written as a capturing coroutine lambda outlives its caller.
boost::asio::awaitable<void> run_task(BackgroundTask task, Backend& backend) { co_await task(backend); }

}  // namespace

void provide_background_task(std::string_view name, BackgroundTask task) {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  r.provided.insert_or_assign(std::string(name), std::move(task));
}

bool spawn_background_task(Backend& backend, std::string_view name) {
  BackgroundTask task;
  {
    auto& r = registry();
    std::lock_guard g(r.mutex);
    auto it = r.provided.find(name);
    if (it == r.provided.end() || !it->second) {
      r.not_built.emplace_back(name);
      base::log::debug("brunq_desktop_lib", "setup: no {} task in this program", name);
      return false;
    }
    task = it->second;
    r.spawned.emplace_back(name);
  }
  backend.runtime().spawn(run_task(std::move(task), backend), std::string(name) + " task");
  return true;
}

nlohmann::json background_tasks_record() {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  return nlohmann::json{{"spawned", r.spawned}, {"not_built", r.not_built}};
}

void reset_background_tasks_for_tests() {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  r.provided.clear();
  r.spawned.clear();
  r.not_built.clear();
}

}  // namespace brunq::app
