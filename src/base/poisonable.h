// A mutex-guarded value that remembers when a holder failed inside it.
//
// A guard that is destroyed while an exception unwinds marks the lock poisoned; from then on every
// lock() answers Poisoned, so callers can fall back to defaults instead of reading half-changed state.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <string_view>
#include <utility>

namespace brunq::base {

inline constexpr std::string_view kPoisonedText = "poisoned lock: another task failed inside";

struct Poisoned {
  std::string_view message() const { return kPoisonedText; }
};

template <typename T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    int exceptions_;
  };

  Poisonable() = default;
  template <typename... Args>
  explicit Poisonable(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Blocks until the lock is free; answers Poisoned (and releases the mutex) when a holder failed.
  std::expected<Guard, Poisoned> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return std::unexpected(Poisoned{});
    }
    return Guard(this);
  }

  // For clean-up paths only: the lock even when a holder failed inside it. The broken mark stays set.
  Guard lock_ignoring_poison() {
    mutex_.lock();
    return Guard(this);
  }

  bool is_poisoned() const { return poisoned_.load(); }
  // For tests and recovery paths: mark the lock broken as a failing holder would.
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace brunq::base
