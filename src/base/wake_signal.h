// A notify-one wake-up signal for one waiting task: raise() wakes the task when it waits, and otherwise makes
// its next wait return at once. Several raises before a wait count as one. Needs no executor, so it can be a
// plain member of state made without one.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/waiters.h"

namespace brunq::base {

class WakeSignal {
 public:
  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Thread-safe; never blocks on anything but the signal's own lock.
  void raise() {
    Waiters::Completions done;
    std::lock_guard g(mutex_);
    if (!waiters_.wake_one(done)) raised_ = true;
  }

  // Returns once raised (at once when a raise came before the wait). A cancelled wait throws
  // operation_aborted and leaves any later raise for the next wait.
  asio::awaitable<void> wait() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [this](auto handler) {
          std::unique_lock g(mutex_);
          if (raised_) {
            raised_ = false;
            g.unlock();
            Waiters::complete_now(std::move(handler), {});
            return;
          }
          waiters_.park(std::move(handler), mutex_);
        },
        asio::use_awaitable);
  }

 private:
  std::mutex mutex_;
  bool raised_ = false;
  Waiters waiters_;
};

// Ends at a raise of `signal` (one given before the call ends it at once) or when `other` ends (a sleep, say),
// whichever comes first; the loser is cancelled. The two race on one strand (base/race.h), so the first to end
// cancels the other.
asio::awaitable<void> raised_or(WakeSignal& signal, asio::awaitable<void> other);

}  // namespace brunq::base
