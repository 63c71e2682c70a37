// The tasks' clock: the manual clock's sleepers wake exactly when moved past their deadlines.
#include "base/task_clock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/runtime.h"

namespace brunq::base {
namespace {

using namespace std::chrono_literals;

// Waits (without moving any clock) until `cond` holds; false after a generous bound.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

SystemTime at(std::string_view text) { return *parse_rfc3339(text); }

class ManualClockTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(at("2026-03-01T09:00:00.000Z"), TaskClock::Monotonic{} + 1000s);
  Runtime rt{2, 1, "clock-test", clock};

  std::future<void> spawn(asio::awaitable<void> task) {
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  }
  static bool ready(std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }
  bool parked(std::size_t n) {
    return eventually([&] { return clock->sleepers().size() == n; });
  }
};

TEST_F(ManualClockTest, ASleepEndsOnlyOnceTheClockHasMovedPastItsDeadline) {
  auto done = spawn(rt.clock().sleep(10s));
  ASSERT_TRUE(parked(1));
  EXPECT_TRUE(clock->sleepers()[0].monotonic);
  EXPECT_EQ(clock->sleepers()[0].remaining, 10s);

  EXPECT_EQ(clock->advance(9500ms), 0u);
  EXPECT_EQ(clock->sleepers()[0].remaining, 500ms);
  EXPECT_FALSE(ready(done));

  EXPECT_EQ(clock->advance(500ms), 1u);
  ASSERT_TRUE(eventually([&] { return ready(done); }));
  done.get();
  EXPECT_EQ(clock->now(), at("2026-03-01T09:00:10.000Z"));
  EXPECT_EQ(clock->monotonic(), TaskClock::Monotonic{} + 1010s);
}

TEST_F(ManualClockTest, AZeroSleepOrAPastWallTimeEndsAtOnce) {
  auto zero = spawn(rt.clock().sleep(0s));
  auto past = spawn(rt.clock().sleep_until(at("2026-03-01T08:59:59.000Z")));
  ASSERT_TRUE(eventually([&] { return ready(zero) && ready(past); }));
  zero.get();
  past.get();
}

TEST_F(ManualClockTest, AWallTimeSleepFollowsSetForwardAndBackAndMonotonicTimeStays) {
  auto done = spawn(rt.clock().sleep_until(at("2026-03-01T10:00:00.000Z")));
  auto periodic = spawn(rt.clock().sleep(60s));
  ASSERT_TRUE(parked(2));

  // A clock change backwards delays the wall-time sleeper; neither change touches the monotonic one.
  EXPECT_EQ(clock->set(at("2026-03-01T08:00:00.000Z")), 0u);
  EXPECT_EQ(clock->sleepers()[1].remaining, 2h);
  EXPECT_EQ(clock->set(at("2026-03-01T10:00:00.000Z")), 1u);
  ASSERT_TRUE(eventually([&] { return ready(done); }));
  done.get();
  EXPECT_FALSE(ready(periodic));
  EXPECT_EQ(clock->monotonic(), TaskClock::Monotonic{} + 1000s);
  EXPECT_EQ(clock->advance(60s), 1u);
  ASSERT_TRUE(eventually([&] { return ready(periodic); }));
}

// Boot time counts what really passed: a wall-clock step leaves it, a suspend moves it with the wall time while
// monotonic time stays, and an advance moves all three.
TEST_F(ManualClockTest, BootTimeFollowsAdvancesAndSuspendsButNoStep) {
  struct Move {
    const char* name;
    std::function<void()> move;
    std::chrono::seconds wall, monotonic, boot;  // how far each clock moved
  };
  const std::vector<Move> moves = {
      {"advance 10 s", [&] { clock->advance(10s); }, 10s, 10s, 10s},
      {"step back 1 h", [&] { clock->set(clock->now() - 1h); }, -1h, 0s, 0s},
      {"step forward 30 s", [&] { clock->set(clock->now() + 30s); }, 30s, 0s, 0s},
      {"suspend 20 min", [&] { clock->suspend(20min); }, 20min, 0s, 20min},
      {"a negative suspend", [&] { clock->suspend(-5s); }, 0s, 0s, 0s},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    const SystemTime wall = clock->now();
    const TaskClock::Monotonic mono = clock->monotonic();
    const TaskClock::Duration boot = clock->boot_time();
    m.move();
    EXPECT_EQ(clock->now() - wall, m.wall);
    EXPECT_EQ(clock->monotonic() - mono, m.monotonic);
    EXPECT_EQ(clock->boot_time() - boot, m.boot);
  }
}

// A suspend wakes the wall-time sleepers it passes; a monotonic sleep goes on as if no time had passed.
TEST_F(ManualClockTest, ASuspendWakesWallTimeSleepersOnly) {
  auto wall = spawn(rt.clock().sleep_until(at("2026-03-01T09:10:00.000Z")));
  auto periodic = spawn(rt.clock().sleep(60s));
  ASSERT_TRUE(parked(2));
  EXPECT_EQ(clock->suspend(1h), 1u);
  ASSERT_TRUE(eventually([&] { return ready(wall); }));
  EXPECT_FALSE(ready(periodic));
  EXPECT_EQ(clock->sleepers().at(0).remaining, 60s);
  EXPECT_EQ(clock->advance(60s), 1u);
  ASSERT_TRUE(eventually([&] { return ready(periodic); }));
}

TEST_F(ManualClockTest, AdvanceWakesEachDueSleeperOnceSoAPeriodicTaskSeesOnePeriodPerCall) {
  std::atomic<int> ticks{0};
  TaskHandle task = rt.spawn_cancellable(
      [](TaskClock& c, std::atomic<int>& n) -> asio::awaitable<void> {
        for (;;) {
          co_await c.sleep(10s);
          ++n;
        }
      }(rt.clock(), ticks),
      "ticker");
  ASSERT_TRUE(parked(1));
  clock->advance(25s);
  ASSERT_TRUE(eventually([&] { return ticks == 1 && clock->sleepers().size() == 1; }));
  // The next period counts from the moment the task went back to sleep.
  EXPECT_EQ(clock->sleepers()[0].remaining, 10s);
  task.cancel();
  ASSERT_TRUE(parked(0));
  EXPECT_EQ(clock->advance(60s), 0u);
  EXPECT_EQ(ticks, 1);
}

TEST_F(ManualClockTest, ACancelledSleepEndsWithOperationAborted) {
  std::promise<boost::system::error_code> outcome;
  TaskHandle task = rt.spawn_cancellable(
      [](TaskClock& c, std::promise<boost::system::error_code>& out) -> asio::awaitable<void> {
        try {
          co_await c.sleep(10s);
          out.set_value({});
        } catch (const boost::system::system_error& e) {
          out.set_value(e.code());
        }
      }(rt.clock(), outcome),
      "sleeper");
  ASSERT_TRUE(parked(1));
  task.cancel();
  EXPECT_EQ(outcome.get_future().get(), asio::error::operation_aborted);
  EXPECT_TRUE(clock->sleepers().empty());
}

TEST_F(ManualClockTest, ARuntimeStopsWhileTasksSleepOnItsClock) {
  auto done = spawn(rt.clock().sleep(1h));
  ASSERT_TRUE(parked(1));
  rt.shutdown();
  EXPECT_TRUE(clock->sleepers().empty());
  EXPECT_EQ(clock->advance(2h), 0u);
}

TEST(RealClock, ASleepLastsAtLeastItsDuration) {
  Runtime rt(1, 1);
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(rt.executor(), rt.clock().sleep(30ms), asio::use_future).get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  auto wall = rt.clock().now() + 20ms;
  asio::co_spawn(rt.executor(), rt.clock().sleep_until(wall), asio::use_future).get();
  EXPECT_GE(rt.clock().now(), wall);
}

// Boot time never runs behind monotonic time (it counts suspends besides) and moves as fast.
TEST(RealClock, BootTimeMovesWithMonotonicTime) {
  RealClock clock;
  // How far boot time is ahead of monotonic time, read between two monotonic readings: the true gap lies between
  // the two bounds however long the thread was held up between the readings.
  struct Gap {
    TaskClock::Duration low, high;
  };
  const auto gap = [&clock] {
    const auto before = clock.monotonic().time_since_epoch();
    const auto boot = clock.boot_time();
    const auto after = clock.monotonic().time_since_epoch();
    return Gap{boot - after, boot - before};
  };
  const Gap first = gap();
  const auto boot = clock.boot_time();
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(clock.boot_time() - boot, 20ms);
  const Gap second = gap();
  // Nothing suspended the machine meanwhile, so both readings bound the same gap.
  EXPECT_LE(std::max(first.low, second.low), std::min(first.high, second.high) + 1ms);
  EXPECT_GE(first.high, -1ms);
  EXPECT_GE(second.high, -1ms);
}

// Boot time is the kernel's boot clock, which counts a suspend where the monotonic clock does not. A machine that
// never slept cannot tell them apart, so the reading is taken in a time namespace whose boot clock runs a day
// ahead of its monotonic clock: there boot time reads a day more than monotonic time.
TEST(RealClock, BootTimeIsTheBootClockNotTheMonotonicOne) {
  constexpr std::chrono::seconds kAhead{86400};
  const std::string offsets = "boottime " + std::to_string(kAhead.count()) + " 0\n";
  // Exit codes of the child: 0 a day apart, 1 not, 2 no time namespace here.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A process's own time namespace stays; its children enter the new one.
    if (::unshare(CLONE_NEWTIME) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWTIME) != 0) ::_exit(2);
    const int fd = ::open("/proc/self/timens_offsets", O_WRONLY);
    if (fd < 0 || ::write(fd, offsets.data(), offsets.size()) != static_cast<ssize_t>(offsets.size())) ::_exit(2);
    ::close(fd);
    const pid_t reader = ::fork();
    if (reader == 0) {
      RealClock clock;
      const auto apart = clock.boot_time() - clock.monotonic().time_since_epoch();
      ::_exit(apart >= kAhead && apart < kAhead + std::chrono::minutes(1) ? 0 : 1);
    }
    int status = 0;
    if (reader < 0 || ::waitpid(reader, &status, 0) != reader || !WIFEXITED(status)) ::_exit(2);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) {
    const char* ci = std::getenv("CI");
    if (ci && *ci) FAIL() << "no time namespace could be made";
    GTEST_SKIP() << "no time namespace could be made";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "boot time is not a day ahead of monotonic time in the namespace";
}

}  // namespace
}  // namespace brunq::base
