// A slot that is written at most once and then read without locking.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace brunq::base {

template <typename T>
class SetOnce {
 public:
  // Stores the value if the slot is still unset; returns false (and drops `value`) otherwise.
  bool set(T value) {
    std::lock_guard g(mutex_);
    if (ready_.load(std::memory_order_acquire)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  // nullptr while unset.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool is_set() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace brunq::base
