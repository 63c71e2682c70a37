// Waiting on several sources at once, fairly: channel receivers, tickers and alarms (on a task clock,
// base/ticker.h).
//
// Select::wait(sources...) waits until at least one source is ready and answers the index (in argument order)
// of one ready source, chosen at random among those ready, so that no source starves the others. It takes
// nothing: the caller serves the chosen source (try_recv(), take(), clear()) and waits again. The waits only
// watch for readiness and never receive, so a wait that loses the race loses no item.
//
//   base::Select select;
//   for (;;) {
//     auto which = co_await select.wait(audio, ended, ticker);
//     if (!which) break;                            // no source left to wait on
//     if (*which == 0) {
//       if (auto chunk = audio.try_recv()) handle(*chunk);
//       else audio.close();                         // closed: stop waiting on it
//     } ...
//   }
//
// A receiver is ready when it holds a value or every sender is gone; a ready receiver whose try_recv() answers
// nothing has closed, and the caller drops it with close() so it is no longer waited on. A receiver without a
// channel (closed or default-made) and an alarm that is not set are not waited on. Answers nullopt when no
// source is left. The sources must outlive the wait.
//
// The timed sources are waited for by one sleep on their clock, to the soonest instant due. It stays in
// flight across waits that a receiver ends, so a stream of items costs no timer each; it is cancelled only
// when a sooner instant is waited for or the select ends. The timed sources of one select share one clock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/channel.h"
#include "base/task_clock.h"
#include "base/ticker.h"

namespace brunq::base {

// How select sees each kind of source: whether it is waited on at all, whether it is ready now, and for a
// timed source its clock and the instant it is due.
template <typename T>
bool select_active(const Receiver<T>& r) {
  return static_cast<bool>(r);
}
template <typename T>
bool select_ready(const Receiver<T>& r) {
  return r.ready();
}

struct SelectDue {
  TaskClock* clock;
  TaskClock::Monotonic at;
};
template <typename T>
std::optional<SelectDue> select_due(const Receiver<T>&) {
  return std::nullopt;
}

inline bool select_active(const Ticker&) { return true; }
inline bool select_ready(const Ticker& t) { return t.ready(); }
inline std::optional<SelectDue> select_due(const Ticker& t) { return SelectDue{&t.clock(), t.next()}; }

inline bool select_active(const Alarm& a) { return a.is_set(); }
inline bool select_ready(const Alarm& a) { return a.ready(); }
inline std::optional<SelectDue> select_due(const Alarm& a) {
  if (!a.at()) return std::nullopt;
  return SelectDue{&a.clock(), *a.at()};
}

namespace detail {

template <typename T>
struct is_receiver : std::false_type {};
template <typename T>
struct is_receiver<Receiver<T>> : std::true_type {};

// A wait in progress, as its wakers see it: ended once, by the first of them.
class Race {
 public:
  virtual ~Race() = default;
  virtual void finish(error_code ec) = 0;
};

// The one sleep a Select keeps on its timed sources' clock. It ends the wait parked on it, if any, and stays
// in flight across waits that something else ended, so that items arriving between ticks start and cancel
// no timer each (every cancel wakes a thread). Thread-safe: the sleep ends on its own executor.
class SelectSleep : public std::enable_shared_from_this<SelectSleep> {
 public:
  // Makes sure a sleep in flight ends by `at`: the one in flight when it ends no later, otherwise a new one
  // started on the caller's executor (a strand of it) after the later one is cancelled.
  void arm(TaskClock& clock, TaskClock::Monotonic at, const asio::any_io_executor& caller);
  // The sleep's end ends `race`. False when no sleep is in flight: the one armed has ended already, and the
  // caller looks at its sources again.
  bool attach(std::shared_ptr<Race> race);
  // Cancels the sleep in flight.
  void disarm();

 private:
  // The wait parked on a sleep. Owned by the sleep's completion, so that a sleep dropped unrun (a runtime
  // stopping) drops the wait with it; this object only looks at it, or it would own its own caller.
  struct Parked {
    std::shared_ptr<Race> race;  // the last wait parked; guarded by the sleep's mutex
  };
  struct InFlight {
    std::shared_ptr<asio::cancellation_signal> cancel;
    asio::any_io_executor executor;  // where the sleep runs, and so where it is cancelled
    std::weak_ptr<Parked> parked;
  };
  static void cancel(InFlight sleep);
  void ended(std::uint64_t generation, Parked& parked);

  std::mutex mutex_;
  std::optional<TaskClock::Monotonic> at_;  // when the sleep in flight ends; none when none is in flight
  std::uint64_t generation_ = 0;            // of the sleep in flight: an earlier one's end is ignored
  InFlight in_flight_;
};

// One wait of Select. A small callback is parked on each active receiver, and the sleep (when a timed source
// is active) ends the wait too; the first to run (or the caller's cancellation) takes the callbacks back and
// resumes the caller. Far cheaper than racing one coroutine per source, which a stream task would do for
// every block of audio.
template <std::size_t N>
class WaitRace : public Race, public std::enable_shared_from_this<WaitRace<N>> {
 public:
  WaitRace(Waiters::Handler handler, asio::any_io_executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}

  // Parks a callback on each active receiver and the wait on the sleep, unless something is ready already: then
  // answers false and parks no more. Done under the race's lock, which every end of the wait takes first: the
  // caller cannot resume (and free the frame that holds the sources) before this returns, and a wait's park on
  // the sleep comes before the next wait's.
  template <typename... Sources>
  bool park_all(asio::cancellation_slot slot, const std::array<bool, N>& active, SelectSleep* sleep,
                Sources&... sources) {
    std::lock_guard g(mutex_);
    // Weak: the parked callbacks and the sleep own the race, and the slot outlives it.
    if (slot.is_connected())
      slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
        if (auto r = weak.lock()) r->finish(asio::error::operation_aborted);
      });
    bool ready = false;
    std::size_t index = 0;
    auto park = [&](auto& source) {
      using S = std::remove_reference_t<decltype(source)>;
      if constexpr (is_receiver<S>::value) {
        if (!active[index] || ready) return;
        auto ticket = source.park_ready(Wake{this->shared_from_this()});
        if (!ticket) {
          ready = true;
          return;
        }
        entries_[count_++] = Entry{&source, [](void* r, std::uint64_t t) { static_cast<S*>(r)->withdraw_ready(t); },
                                   *ticket};
      }
    };
    ((park(sources), ++index), ...);
    if (ready) return false;
    return !sleep || sleep->attach(this->shared_from_this());
  }

  // Ends the wait once: the callbacks still parked are taken back while the receivers are sure to exist (the
  // caller is still suspended), then the caller resumes on its executor.
  void finish(error_code ec) override {
    if (finished_.exchange(true)) return;
    std::unique_lock g(mutex_);
    for (std::size_t i = 0; i < count_; ++i) entries_[i].withdraw(entries_[i].receiver, entries_[i].ticket);
    count_ = 0;
    Waiters::Handler handler = std::move(handler_);
    g.unlock();
    // Inside the cancellation slot's own handler the slot is left alone.
    Waiters::complete(std::move(handler), executor_, ec, ec != asio::error::operation_aborted);
  }

 private:
  // The callback parked on a receiver; completed on the caller's executor.
  struct Wake {
    std::shared_ptr<WaitRace> race;
    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return race->executor_; }
    void operator()(error_code) { race->finish({}); }
  };
  struct Entry {
    void* receiver = nullptr;
    void (*withdraw)(void*, std::uint64_t) = nullptr;
    std::uint64_t ticket = 0;
  };

  std::mutex mutex_;  // held while callbacks are parked or taken back
  std::atomic<bool> finished_{false};
  std::array<Entry, N> entries_{};
  std::size_t count_ = 0;
  Waiters::Handler handler_;
  const asio::any_io_executor executor_;
};

}  // namespace detail

class Select {
 public:
  Select() : rng_(std::random_device{}()) {}
  explicit Select(std::uint64_t seed) : rng_(seed) {}
  // The sleep in flight is cancelled: it would only hold the clock and end nothing.
  ~Select() {
    if (sleep_) sleep_->disarm();
  }
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <typename... Sources>
  asio::awaitable<std::optional<std::size_t>> wait(Sources&... sources) {
    constexpr std::size_t n = sizeof...(Sources);
    static_assert(n > 0, "select needs a source");
    for (;;) {
      const std::array<bool, n> active{select_active(sources)...};
      std::array<bool, n> ready{};
      std::size_t index = 0;
      ((ready[index] = active[index] && select_ready(sources), ++index), ...);
      if (auto chosen = pick(ready)) co_return chosen;
      bool any_active = false;
      for (bool a : active) any_active = any_active || a;
      if (!any_active) co_return std::nullopt;
      const auto due = soonest(active, sources...);
      if (due) {
        if (!sleep_) sleep_ = std::make_shared<detail::SelectSleep>();
        sleep_->arm(*due->clock, due->at, co_await asio::this_coro::executor);
      }
      co_await park(active, due ? sleep_.get() : nullptr, sources...);
    }
  }

 private:
  template <std::size_t N>
  std::optional<std::size_t> pick(const std::array<bool, N>& ready) {
    std::array<std::size_t, N> candidates{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < N; ++i)
      if (ready[i]) candidates[count++] = i;
    if (count == 0) return std::nullopt;
    std::uniform_int_distribution<std::size_t> dist(0, count - 1);
    return candidates[dist(rng_)];
  }

  // The soonest instant an active timed source is due, on their one clock; none when no timed source is active.
  template <std::size_t N, typename... Sources>
  static std::optional<SelectDue> soonest(const std::array<bool, N>& active, const Sources&... sources) {
    std::optional<SelectDue> soonest;
    std::size_t index = 0;
    auto consider = [&](const auto& source) {
      if (!active[index++]) return;
      const auto due = select_due(source);
      if (!due) return;
      if (soonest && soonest->clock != due->clock) throw std::logic_error("select: timed sources on two clocks");
      if (!soonest || due->at < soonest->at) soonest = due;
    };
    (consider(sources), ...);
    return soonest;
  }

  // Waits until one active source may be ready: a receiver's callback or the sleep ends it. A cancellation of
  // the caller throws operation_aborted.
  template <std::size_t N, typename... Sources>
  static asio::awaitable<void> park(const std::array<bool, N>& active, detail::SelectSleep* sleep,
                                    Sources&... sources) {
    // Named first, as in base/channel.h.
    auto initiation = [&active, sleep, &sources...](auto handler) {
      asio::any_io_executor ex = asio::get_associated_executor(handler);
      Waiters::Handler h(std::move(handler));
      auto slot = h.get_cancellation_slot();
      auto race = std::make_shared<detail::WaitRace<N>>(std::move(h), std::move(ex));
      // Once the race is let go, the wait may end and the caller resume on another thread: nothing of this
      // frame (the captures included) is read after park_all.
      if (!race->park_all(slot, active, sleep, sources...)) race->finish({});
    };
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiation, token);
    if (ec) throw boost::system::system_error(ec);
  }

  std::mt19937_64 rng_;
  std::shared_ptr<detail::SelectSleep> sleep_;  // made at the first wait with a timed source
};

}  // namespace brunq::base
