// Multi-producer channels usable from plain threads (blocking calls) and from coroutines (co_await).
//
// make_channel<T>(capacity) gives a Sender (copyable) and a Receiver (move-only). capacity 0 means unbounded.
// Receiving answers nullopt once every Sender is gone and the queue is drained; sending answers false once the
// Receiver is gone.
//
// Written here rather than on Asio's experimental::concurrent_channel, which lacks all of this: capture threads
// send and receive with blocking calls and time-outs (recv_for), the channel closes itself when the last Sender is
// dropped, a send fails once the Receiver is dropped, and no executor is needed to make one.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/waiters.h"

namespace brunq::base {

namespace detail {

// What one change of a channel wakes. Declared before the lock guard, so both happen after the unlock: a thread
// woken while the lock is still held would only block on it again at once.
struct Wakes {
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() {
    if (threads) threads->notify_all();
  }
  std::condition_variable* threads = nullptr;  // the channel's condition variable, when it must be notified
  Waiters::Completions tasks;
};

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  Waiters recv_waiters;
  Waiters send_waiters;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }

  // Called with the mutex held after something changed; `done` wakes the blocked threads and posts the woken
  // tasks once it is released.
  void wake_receivers(Wakes& done) {
    recv_waiters.wake_all(done.tasks);
    done.threads = &cv;
  }
  void wake_senders(Wakes& done) {
    send_waiters.wake_all(done.tasks);
    done.threads = &cv;
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {
    if (!st_) return;  // a copy of an empty sender is empty
    std::lock_guard g(st_->mutex);
    ++st_->senders;
  }
  Sender(const Sender& o) : Sender(o.st_) {}
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (!st_) return;
    // Keep the state alive until the guard has unlocked: this end may hold the last reference.
    auto st = std::move(st_);
    detail::Wakes done;
    std::lock_guard g(st->mutex);
    if (--st->senders == 0) st->wake_receivers(done);
  }
  explicit operator bool() const { return static_cast<bool>(st_); }

  // Blocks while the channel is full. False when the receiver is gone.
  bool send(T value) {
    detail::Wakes done;
    std::unique_lock g(st_->mutex);
    st_->cv.wait(g, [&] { return !st_->receiver_alive || !st_->full(); });
    if (!st_->receiver_alive) return false;
    st_->queue.push_back(std::move(value));
    st_->wake_receivers(done);
    return true;
  }

  // Sends every value in order, queueing as many as there is room for at a time with one wake-up of the
  // receiver, so that a receiver woken by the first finds the rest already there. Blocks while the channel is
  // full. False when the receiver is gone; the values not yet queued are dropped then.
  bool send_all(std::vector<T> values) {
    for (std::size_t next = 0; next < values.size();) {
      detail::Wakes done;
      std::unique_lock g(st_->mutex);
      st_->cv.wait(g, [&] { return !st_->receiver_alive || !st_->full(); });
      if (!st_->receiver_alive) return false;
      while (next < values.size() && !st_->full()) st_->queue.push_back(std::move(values[next++]));
      st_->wake_receivers(done);
    }
    return true;
  }

  enum class TrySend { sent, full, closed };
  // Never blocks.
  TrySend try_send(T value) {
    detail::Wakes done;
    std::lock_guard g(st_->mutex);
    if (!st_->receiver_alive) return TrySend::closed;
    if (st_->full()) return TrySend::full;
    st_->queue.push_back(std::move(value));
    st_->wake_receivers(done);
    return TrySend::sent;
  }

  asio::awaitable<bool> async_send(T value) {
    for (;;) {
      bool must_wait = false;
      {
        detail::Wakes done;
        std::lock_guard g(st_->mutex);
        if (!st_->receiver_alive) co_return false;
        if (!st_->full()) {
          st_->queue.push_back(std::move(value));
          st_->wake_receivers(done);
          co_return true;
        }
        must_wait = true;
      }
      if (must_wait) co_await park_full();
    }
  }

  bool receiver_alive() const {
    std::lock_guard g(st_->mutex);
    return st_->receiver_alive;
  }

 private:
  asio::awaitable<void> park_full() {
    auto st = st_;
    // Named first: g++ 12 destroys a capturing lambda written inside the co_await expression twice, which
    // would release `st` once too often.
    auto initiation = [st](auto handler) {
      std::unique_lock g(st->mutex);
      if (!st->receiver_alive || !st->full()) {
        g.unlock();
        Waiters::complete_now(std::move(handler), {});
        return;
      }
      st->send_waiters.park(std::move(handler), st->mutex);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiation, asio::use_awaitable);
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Drops the receiving end: pending and later sends fail.
  void close() {
    if (!st_) return;
    // Keep the state alive until the guard has unlocked: this end may hold the last reference.
    auto st = std::move(st_);
    detail::Wakes done;
    std::unique_lock g(st->mutex);
    st->receiver_alive = false;
    // The queued values go after the unlock too: their destructors may reach this channel.
    std::deque<T> dropped = std::exchange(st->queue, {});
    st->wake_senders(done);
    g.unlock();
  }
  explicit operator bool() const { return static_cast<bool>(st_); }

  // Blocks until a value arrives; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    detail::Wakes done;
    std::unique_lock g(st_->mutex);
    st_->cv.wait(g, [&] { return !st_->queue.empty() || st_->senders == 0; });
    return pop_locked(done);
  }

  // Waits at most `timeout`; nullopt on time-out as well as on close (check closed() to tell them apart).
  template <typename Rep, typename Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    detail::Wakes done;
    std::unique_lock g(st_->mutex);
    st_->cv.wait_for(g, timeout, [&] { return !st_->queue.empty() || st_->senders == 0; });
    return pop_locked(done);
  }

  std::optional<T> try_recv() {
    detail::Wakes done;
    std::lock_guard g(st_->mutex);
    return pop_locked(done);
  }

  bool closed() const {
    std::lock_guard g(st_->mutex);
    return st_->queue.empty() && st_->senders == 0;
  }

  asio::awaitable<std::optional<T>> async_recv() {
    auto st = st_;
    for (;;) {
      {
        detail::Wakes done;
        std::lock_guard g(st->mutex);
        if (!st->queue.empty() || st->senders == 0) co_return pop_locked(done);
      }
      co_await park_until_ready(st);
    }
  }

  // Whether a receive would answer at once: a value is queued, or every sender is gone.
  bool ready() const {
    std::lock_guard g(st_->mutex);
    return !st_->queue.empty() || st_->senders == 0;
  }

  // Waits until ready() holds, taking nothing: a cancelled wait loses no value. The value is then taken with
  // try_recv().
  asio::awaitable<void> async_wait_ready() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard g(st->mutex);
        if (!st->queue.empty() || st->senders == 0) co_return;
      }
      co_await park_until_ready(st);
    }
  }

  // For base::Select's wait (base/select.h): parks `handler` until ready() holds and answers its ticket, or
  // parks nothing and answers nullopt when ready() holds already. withdraw_ready() takes it back unrun.
  template <typename H>
  std::optional<std::uint64_t> park_ready(H&& handler) {
    std::lock_guard g(st_->mutex);
    if (!st_->queue.empty() || st_->senders == 0) return std::nullopt;
    return st_->recv_waiters.park(std::forward<H>(handler), st_->mutex);
  }
  void withdraw_ready(std::uint64_t ticket) {
    std::unique_lock g(st_->mutex);
    Waiters::Handler taken = st_->recv_waiters.withdraw(ticket);
    g.unlock();  // the handler goes after the unlock
  }

  // Whether a task's wait is parked on this receiver now.
  bool waited_on() const {
    std::lock_guard g(st_->mutex);
    return !st_->recv_waiters.empty();
  }

 private:
  // Parks the caller until ready() holds (at once when it does). `st` is the caller's own copy, alive until this
  // is awaited.
  static asio::awaitable<void> park_until_ready(const std::shared_ptr<detail::ChannelState<T>>& st) {
    // Named first, as in park_full.
    auto initiation = [st](auto handler) {
      std::unique_lock g(st->mutex);
      if (!st->queue.empty() || st->senders == 0) {
        g.unlock();
        Waiters::complete_now(std::move(handler), {});
        return;
      }
      st->recv_waiters.park(std::move(handler), st->mutex);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiation, asio::use_awaitable);
  }

  std::optional<T> pop_locked(detail::Wakes& done) {
    if (st_->queue.empty()) return std::nullopt;
    // Moved straight into the answer, with no moved-from local T to destroy.
    std::optional<T> v(std::in_place, std::move(st_->queue.front()));
    st_->queue.pop_front();
    st_->wake_senders(done);
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel for exactly one value.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_oneshot() {
  return make_channel<T>(1);
}

}  // namespace brunq::base
