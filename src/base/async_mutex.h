// A FIFO mutex for state held across co_await: waiters get the lock in the order they asked for it.
//
// Asio has no async mutex. This one hands the lock over in arrival order, a cancelled wait leaves the queue
// without taking the lock, and it needs no executor, so it is a plain member of state made without one.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "base/waiters.h"

namespace brunq::base {

class AsyncMutex {
 public:
  class Lock {
   public:
    Lock() = default;
    explicit Lock(AsyncMutex* m) : m_(m) {}
    Lock(Lock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Lock& operator=(Lock&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Lock() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. A cancelled wait throws operation_aborted and does not take the lock.
  asio::awaitable<Lock> lock() {
    {
      std::lock_guard g(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Lock(this);
      }
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [this](auto handler) {
          std::unique_lock g(mutex_);
          if (!locked_) {  // released between the check above and now
            locked_ = true;
            g.unlock();
            Waiters::complete_now(std::move(handler), {});
            return;
          }
          waiters_.park(std::move(handler), mutex_);
        },
        asio::use_awaitable);
    // Ownership was handed over by unlock(); locked_ is still true.
    co_return Lock(this);
  }

  // How many wait for the lock now.
  std::size_t waiting() const {
    std::lock_guard g(mutex_);
    return waiters_.size();
  }

  // Takes the lock only when it is free at once.
  Lock try_lock() {
    std::lock_guard g(mutex_);
    if (locked_) return Lock();
    locked_ = true;
    return Lock(this);
  }

 private:
  void unlock() {
    Waiters::Completions done;
    std::lock_guard g(mutex_);
    // Hand the lock straight to the oldest waiter, keeping locked_ set, so nobody can jump the queue.
    if (!waiters_.wake_one(done)) locked_ = false;
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  Waiters waiters_;
};

// A held lock of a shared mutex that keeps the mutex alive: it may outlive every other owner of the mutex,
// move between tasks and be released on any thread. Empty when default-made or moved from.
class OwnedAsyncLock {
 public:
  OwnedAsyncLock() = default;
  OwnedAsyncLock(std::shared_ptr<AsyncMutex> mutex, AsyncMutex::Lock lock)
      : mutex_(std::move(mutex)), lock_(std::move(lock)) {}
  OwnedAsyncLock(OwnedAsyncLock&&) noexcept = default;
  OwnedAsyncLock& operator=(OwnedAsyncLock&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = std::move(o.lock_);
      mutex_ = std::move(o.mutex_);
    }
    return *this;
  }
  ~OwnedAsyncLock() { release(); }
  // Unlocks first, then lets go of the mutex.
  void release() {
    lock_.release();
    mutex_.reset();
  }
  bool owns() const { return lock_.owns(); }

 private:
  std::shared_ptr<AsyncMutex> mutex_;  // declared first: destroyed after the lock
  AsyncMutex::Lock lock_;
};

// Waits for `mutex` and answers the held lock together with a reference to the mutex.
inline asio::awaitable<OwnedAsyncLock> lock_owned(std::shared_ptr<AsyncMutex> mutex) {
  auto lock = co_await mutex->lock();
  co_return OwnedAsyncLock(std::move(mutex), std::move(lock));
}

}  // namespace brunq::base
