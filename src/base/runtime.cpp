#include "base/runtime.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.h"
#include "base/log_targets.h"
#include "base/thread_name.h"
#include "base/waiters.h"

namespace brunq::base {

namespace {

auto completion(std::string what) {
  return [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      if (err.code() == asio::error::operation_aborted) return;  // a cancelled task ends quietly
      log::error(log_targets::runtime, "{}: task failed: {}", what, err.what());
    } catch (const std::exception& err) {
      log::error(log_targets::runtime, "{}: task failed: {}", what, err.what());
    } catch (...) {
      log::error(log_targets::runtime, "{}: task failed", what);
    }
  };
}

}  // namespace

void TaskHandle::cancel() const {
  if (!state_) return;
  // The signal is not thread-safe and must not fire before the task has started (the spawn machinery
  // would see it outside the task): everything happens on the task's strand.
  asio::post(state_->strand, [st = state_] {
    if (st->finished) return;
    st->cancel_requested = true;
    if (st->started) st->signal.emit(asio::cancellation_type::all);
  });
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads, std::string name, std::shared_ptr<TaskClock> clock)
    : work_(asio::make_work_guard(io_)),
      pool_(blocking_threads == 0 ? 1 : blocking_threads),
      clock_(clock ? std::move(clock) : std::make_shared<RealClock>()) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this, name] {
      set_current_thread_name(name);
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  pool_.stop();
  pool_.join();
  clock_->discard_sleepers();
  // Tasks still parked on a channel, lock or signal end here; one parked on a channel it holds itself would
  // otherwise never end.
  Waiters::discard_parked(io_);
}

void Runtime::spawn(asio::awaitable<void> task, std::string what) {
  asio::co_spawn(io_, std::move(task), completion(std::move(what)));
}

TaskHandle Runtime::spawn_cancellable(asio::awaitable<void> task, std::string what) {
  TaskHandle h;
  auto st = std::make_shared<TaskHandle::State>();
  st->strand = asio::make_strand(io_);
  h.state_ = st;
  auto wrapper = [](std::shared_ptr<TaskHandle::State> st, asio::awaitable<void> task,
                    std::string what) -> asio::awaitable<void> {
    st->started = true;
    std::exception_ptr failure;
    if (!st->cancel_requested) {
      try {
        co_await std::move(task);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    st->finished = true;
    // Leave the spawn machinery a clean state, so its last steps are not cancelled too.
    co_await asio::this_coro::reset_cancellation_state();
    completion(std::move(what))(failure);
  };
  // The completion keeps the signal alive for as long as the task runs, whether or not the handle is kept.
  asio::co_spawn(st->strand, wrapper(st, std::move(task), std::move(what)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
  return h;
}

}  // namespace brunq::base
