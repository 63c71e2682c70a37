// A runtime whose tasks sleep on a ManualClock: tests start tasks on strands, wait until the expected number
// of them sleep, then move the clock.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/runtime.h"
#include "base/task_clock.h"

namespace brunq::base::testing_clock {

class ClockedRuntime {
 public:
  explicit ClockedRuntime(unsigned workers = 2)
      : clock_(std::make_shared<ManualClock>()), rt_(workers, 1, "clocked-test", clock_) {}

  Runtime& rt() { return rt_; }
  ManualClock& clock() { return *clock_; }

  template <typename T>
  std::future<T> start_on_strand(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(rt_.context()), std::move(task), asio::use_future);
  }

  // Waits (without moving the clock) until exactly `n` sleeps are parked on the clock; false after a
  // generous bound.
  bool asleep(std::size_t n) {
    for (int i = 0; i < 4000; ++i) {
      if (clock_->sleepers().size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return clock_->sleepers().size() == n;
  }

 private:
  std::shared_ptr<ManualClock> clock_;  // outlives the runtime's threads
  Runtime rt_;
};

}  // namespace brunq::base::testing_clock
