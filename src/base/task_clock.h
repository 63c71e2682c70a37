// The clock of the timed background tasks: wall time, monotonic time, boot time and awaitable sleeps.
//
// The program runs on the real clock. Test builds put a ManualClock in its place, which moves only when told
// (`set`, `advance`); its sleepers wake as soon as their deadline is reached, so periodic tasks run without
// real waiting.
//
//   co_await runtime.clock().sleep(10s);              // monotonic: ends 10 s of clock time later
//   co_await runtime.clock().sleep_until(reminder);   // wall time: ends once now() has reached it
//   auto stamp = runtime.clock().now();
//   auto lasted = runtime.clock().boot_time() - began;  // a real duration, suspends included, steps not
//
// A sleep ends early with boost::system::system_error (operation_aborted) when the awaiting task is cancelled,
// as an Asio timer wait does.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/time.h"

namespace brunq::base {

namespace asio = boost::asio;

class TaskClock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~TaskClock() = default;

  virtual SystemTime now() = 0;
  virtual Monotonic monotonic() = 0;
  // The time since the computer started, counting the time it was suspended and never stepped with the wall
  // clock (CLOCK_BOOTTIME): how long something really lasted is the difference of two readings.
  virtual Duration boot_time() = 0;
  // Ends `d` of monotonic time from now (at once for zero or less).
  virtual asio::awaitable<void> sleep(Duration d) = 0;
  // Ends once the wall time has reached `t` (at once when it has already).
  virtual asio::awaitable<void> sleep_until(SystemTime t) = 0;
  // Drops the sleeps still parked here without resuming them. The runtime calls it once its threads have
  // stopped, so no parked task outlives the io_context it belongs to.
  virtual void discard_sleepers() {}
};

// Ends once the monotonic time of `clock` has reached `at` (at once when it has already), by sleeping the
// difference, again if the clock is still short of it. Cancelled like a sleep.
asio::awaitable<void> sleep_until_monotonic(TaskClock& clock, TaskClock::Monotonic at);

// The system's clocks and Asio timers.
class RealClock final : public TaskClock {
 public:
  SystemTime now() override;
  Monotonic monotonic() override;
  Duration boot_time() override;
  asio::awaitable<void> sleep(Duration d) override;
  asio::awaitable<void> sleep_until(SystemTime t) override;
};

// A clock that moves only when told. It starts at the given times (by default the real ones at creation).
// Thread-safe: tasks sleep on any executor while a test or the headless driver moves the clock.
class ManualClock final : public TaskClock {
 public:
  ManualClock();
  ManualClock(SystemTime wall, Monotonic monotonic);
  ~ManualClock() override;

  SystemTime now() override;
  Monotonic monotonic() override;
  Duration boot_time() override;
  asio::awaitable<void> sleep(Duration d) override;
  asio::awaitable<void> sleep_until(SystemTime t) override;

  // Moves wall, monotonic and boot time forward by `d` (a negative `d` does nothing) in one step and wakes
  // every sleeper now due; each wakes once, so a periodic task sees one period per call. Answers how many woke.
  std::size_t advance(Duration d);
  // Sets the wall time, forward or back, as a clock change would: monotonic and boot time stay, wall-time
  // sleepers now due wake. Answers how many woke.
  std::size_t set(SystemTime wall);
  // A suspend of `d` (a negative `d` does nothing): wall and boot time move forward, monotonic time stays.
  // Wall-time sleepers now due wake. Answers how many woke.
  std::size_t suspend(Duration d);

  struct Sleeper {
    bool monotonic;        // a sleep(d) rather than a sleep_until(t)
    Duration remaining;    // until the deadline, in the sleeper's own clock
  };
  // The sleepers waiting now, soonest first: tests wait for a task to be asleep before moving the clock.
  std::vector<Sleeper> sleepers();
  void discard_sleepers() override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brunq::base
