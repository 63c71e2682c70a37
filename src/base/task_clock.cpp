#include "base/task_clock.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>

namespace brunq::base {

using boost::system::error_code;

asio::awaitable<void> sleep_until_monotonic(TaskClock& clock, TaskClock::Monotonic at) {
  for (auto now = clock.monotonic(); now < at; now = clock.monotonic()) co_await clock.sleep(at - now);
}

SystemTime RealClock::now() { return std::chrono::system_clock::now(); }

TaskClock::Monotonic RealClock::monotonic() { return std::chrono::steady_clock::now(); }

TaskClock::Duration RealClock::boot_time() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

asio::awaitable<void> RealClock::sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> RealClock::sleep_until(SystemTime t) {
  asio::system_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// Parked sleeps, each with its deadline on one of the two clocks. Handlers complete by a post to their own
// executor, never inline, and always outside the mutex.
struct ManualClock::State {
  using Handler = asio::any_completion_handler<void(error_code)>;
  struct Entry {
    std::uint64_t id;
    bool monotonic;
    Monotonic mono_due;
    SystemTime wall_due;
    Handler handler;
    asio::any_io_executor executor;
  };
  // A list: entries are only ever moved as nodes (any_completion_handler would wrap a copied handler in
  // another one).
  using Entries = std::list<Entry>;

  std::mutex mutex;
  SystemTime wall;
  Monotonic mono;
  Duration boot{};
  Entries entries;
  std::uint64_t next_id = 0;

  // The slot is cleared on the handler's executor, where its cancellation is emitted, never from the thread
  // that moves the clock; a cancellation emitted before that finds the entry gone and does nothing.
  static void complete(Entry& entry, error_code ec, bool clear_slot) {
    asio::post(entry.executor, [h = std::move(entry.handler), ec, clear_slot]() mutable {
      if (clear_slot) {
        auto slot = h.get_cancellation_slot();
        if (slot.is_connected()) slot.clear();
      }
      std::move(h)(ec);
    });
  }

  bool due(const Entry& e) const { return e.monotonic ? e.mono_due <= mono : e.wall_due <= wall; }

  // Takes the due entries out under the lock and completes them after it.
  std::size_t wake_due(std::unique_lock<std::mutex>& lock) {
    Entries woken;
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (due(*it)) woken.splice(woken.end(), entries, it);
      it = next;
    }
    lock.unlock();
    for (auto& e : woken) complete(e, {}, true);
    return woken.size();
  }

  template <typename H>
  void park(const std::shared_ptr<State>& self, H&& handler, bool monotonic, Duration d, SystemTime t) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    Entry entry{0, monotonic, {}, t, Handler(std::forward<H>(handler)), std::move(executor)};
    std::unique_lock lock(mutex);
    entry.mono_due = mono + d;
    if (due(entry)) {
      lock.unlock();
      complete(entry, {}, true);
      return;
    }
    entry.id = next_id++;
    auto slot = entry.handler.get_cancellation_slot();
    if (slot.is_connected()) {
      std::weak_ptr<State> weak = self;
      slot.assign([weak, id = entry.id](asio::cancellation_type) {
        auto state = weak.lock();
        if (!state) return;
        std::unique_lock lock(state->mutex);
        auto it = std::find_if(state->entries.begin(), state->entries.end(),
                               [id](const Entry& e) { return e.id == id; });
        if (it == state->entries.end()) return;
        Entries taken;
        taken.splice(taken.end(), state->entries, it);
        lock.unlock();
        // Inside the slot's own handler: the slot is left as it is.
        complete(taken.front(), asio::error::operation_aborted, false);
      });
    }
    entries.push_back(std::move(entry));
  }
};

ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::now(), std::chrono::steady_clock::now()) {}

ManualClock::ManualClock(SystemTime wall, Monotonic monotonic) : state_(std::make_shared<State>()) {
  state_->wall = wall;
  state_->mono = monotonic;
  state_->boot = monotonic.time_since_epoch();
}

ManualClock::~ManualClock() { discard_sleepers(); }

SystemTime ManualClock::now() {
  std::lock_guard g(state_->mutex);
  return state_->wall;
}

TaskClock::Monotonic ManualClock::monotonic() {
  std::lock_guard g(state_->mutex);
  return state_->mono;
}

TaskClock::Duration ManualClock::boot_time() {
  std::lock_guard g(state_->mutex);
  return state_->boot;
}

// g++ 12 gives a coroutine's frame a name outside the anonymous namespace, so a frame holding a lambda that
// captures a type from it draws -Wsubobject-linkage where this file is compiled inside another (the unity
// build). The frame never leaves this file: a false report, silenced for these two coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
asio::awaitable<void> ManualClock::sleep(Duration d) {
  auto initiate = [state = state_, d](auto handler) { state->park(state, std::move(handler), true, d, {}); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiate, asio::use_awaitable);
}

asio::awaitable<void> ManualClock::sleep_until(SystemTime t) {
  auto initiate = [state = state_, t](auto handler) { state->park(state, std::move(handler), false, {}, t); };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiate, asio::use_awaitable);
}
#pragma GCC diagnostic pop

std::size_t ManualClock::advance(Duration d) {
  std::unique_lock lock(state_->mutex);
  if (d.count() > 0) {
    state_->mono += d;
    state_->boot += d;
    state_->wall += std::chrono::duration_cast<SystemTime::duration>(d);
  }
  return state_->wake_due(lock);
}

std::size_t ManualClock::suspend(Duration d) {
  std::unique_lock lock(state_->mutex);
  if (d.count() > 0) {
    state_->boot += d;
    state_->wall += std::chrono::duration_cast<SystemTime::duration>(d);
  }
  return state_->wake_due(lock);
}

std::size_t ManualClock::set(SystemTime wall) {
  std::unique_lock lock(state_->mutex);
  state_->wall = wall;
  return state_->wake_due(lock);
}

std::vector<ManualClock::Sleeper> ManualClock::sleepers() {
  std::lock_guard g(state_->mutex);
  std::vector<Sleeper> out;
  for (const auto& e : state_->entries)
    out.push_back({e.monotonic, e.monotonic ? e.mono_due - state_->mono
                                            : std::chrono::duration_cast<Duration>(e.wall_due - state_->wall)});
  std::sort(out.begin(), out.end(), [](const Sleeper& a, const Sleeper& b) { return a.remaining < b.remaining; });
  return out;
}

void ManualClock::discard_sleepers() {
  State::Entries dropped;
  {
    std::lock_guard g(state_->mutex);
    dropped.swap(state_->entries);
  }
  for (auto& e : dropped) {
    auto slot = e.handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
  }
}

}  // namespace brunq::base
