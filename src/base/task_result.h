// A task with a result: spawned on a strand of its own, cancellable, and awaited with a time limit.
//
//   auto task = base::TaskResult<Summary>::spawn(runtime, summarise(inputs), "session task");
//   task.cancel();                                       // or
//   std::optional<Summary> s = co_await task.wait_for(std::chrono::seconds(25));
//
// wait_for answers the value, or nullopt when the task failed (its exception is logged under `what`), was
// cancelled, or has not finished within the limit, counted on the runtime's clock. The value can be taken once.
// The runtime must outlive the TaskResult.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/limits.h"
#include "base/runtime.h"
#include "base/task_clock.h"

namespace brunq::base {

template <typename T>
class TaskResult {
 public:
  TaskResult() = default;

  static TaskResult spawn(Runtime& runtime, asio::awaitable<T> task, std::string what = "task") {
    auto [tx, rx] = make_oneshot<T>();
    TaskResult result;
    result.handle_ = runtime.spawn_cancellable(deliver(std::move(task), std::move(tx)), std::move(what));
    result.result_ = std::move(rx);
    result.clock_ = &runtime.clock();
    return result;
  }

  bool valid() const { return handle_.valid(); }
  // Stops the task where it waits; it then gives no value.
  void cancel() const { handle_.cancel(); }

  asio::awaitable<std::optional<T>> wait_for(TaskClock::Duration limit) {
    if (!result_) co_return std::nullopt;
    // Wait for the outcome without taking it, so a limit that passes at the same moment loses nothing.
    auto ready = result_.async_wait_ready();
    const bool ended = co_await with_time_limit(*clock_, limit, std::move(ready));
    if (!ended) co_return std::nullopt;
    auto value = result_.try_recv();
    result_.close();
    co_return value;
  }

 private:
  // The sender goes with the task's frame: a failed or cancelled task closes the channel without a value.
  static asio::awaitable<void> deliver(asio::awaitable<T> task, Sender<T> out) {
    T value = co_await std::move(task);
    out.try_send(std::move(value));
  }

  TaskHandle handle_;
  Receiver<T> result_;
  TaskClock* clock_ = nullptr;
};

}  // namespace brunq::base
