// The async runtime: one io_context run by a few worker threads, plus a thread pool for blocking work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task_clock.h"

namespace brunq::base {

namespace asio = boost::asio;

// Stops one spawned task: cancel() emits a cancellation on the task's executor; the task's current
// co_await ends with operation_aborted.
class TaskHandle {
 public:
  TaskHandle() = default;
  void cancel() const;
  bool valid() const { return static_cast<bool>(state_); }

 private:
  friend class Runtime;
  struct State {
    asio::cancellation_signal signal;
    asio::any_io_executor strand;  // the task runs here; the signal is only touched here
    bool started = false;          // strand-only
    bool finished = false;         // strand-only
    bool cancel_requested = false; // strand-only
  };
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  // `workers` threads run the io_context; `blocking_threads` run blocking work. The tasks' clock is `clock`
  // (the real one when null).
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 4, std::string name = "brunq-rt",
                   std::shared_ptr<TaskClock> clock = nullptr);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // The clock the timed tasks sleep on (base/task_clock.h).
  TaskClock& clock() { return *clock_; }

  // Starts a detached task. An exception that escapes it is logged under `what`, never rethrown.
  void spawn(asio::awaitable<void> task, std::string what = "task");
  // Starts a detached task that can be stopped through the returned handle.
  TaskHandle spawn_cancellable(asio::awaitable<void> task, std::string what = "task");
  // Posts a plain function to the runtime's threads.
  void post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

  // The pool for blocking work; run it there with base::run_blocking() (base/coro.h).
  asio::thread_pool& blocking_pool() { return pool_; }

  // Stops the io_context and joins every thread. Called by the destructor too.
  void shutdown();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool pool_;
  std::shared_ptr<TaskClock> clock_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace brunq::base
