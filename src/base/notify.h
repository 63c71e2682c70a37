// A wake-up signal that coalesces: signals given while nobody waits leave exactly one pending wake-up.
//
// An experimental::concurrent_channel<void(error_code)> of capacity 1 fed with try_send behaves the same, but
// needs an executor when it is made; a Notify needs none, so it is a plain member of state made without one.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/waiters.h"

namespace brunq::base {

class Notify {
 public:
  // Wakes the oldest waiter, or keeps one pending wake-up when nobody waits.
  void notify_one() {
    std::lock_guard g(mutex_);
    if (!waiters_.wake_one()) pending_ = true;
  }

  // Returns at once when a wake-up is pending (consuming it), otherwise waits for the next notify_one().
  asio::awaitable<void> wait() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [this](auto handler) {
          std::unique_lock g(mutex_);
          if (pending_) {
            pending_ = false;
            g.unlock();
            Waiters::complete_now(std::move(handler), {});
            return;
          }
          waiters_.park(std::move(handler), mutex_);
        },
        asio::use_awaitable);
  }

  bool has_pending() {
    std::lock_guard g(mutex_);
    return pending_;
  }

 private:
  std::mutex mutex_;
  bool pending_ = false;
  Waiters waiters_;
};

}  // namespace brunq::base
