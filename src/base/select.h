// Waiting on several sources at once, fairly: channel receivers, tickers and alarms (each on its own task
// clock, base/ticker.h).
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
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <random>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/race.h"
#include "base/ticker.h"

namespace brunq::base {

// How select sees each kind of source: whether it is waited on at all, whether it is ready now, and a wait
// for readiness that takes nothing.
template <typename T>
bool select_active(const Receiver<T>& r) {
  return static_cast<bool>(r);
}
template <typename T>
bool select_ready(const Receiver<T>& r) {
  return r.ready();
}
template <typename T>
asio::awaitable<void> select_wait(Receiver<T>& r) {
  return r.async_wait_ready_or_cancelled();
}

inline bool select_active(const Ticker&) { return true; }
inline bool select_ready(const Ticker& t) { return t.ready(); }
inline asio::awaitable<void> select_wait(Ticker& t) { return t.wait_ready(); }

inline bool select_active(const Alarm& a) { return a.is_set(); }
inline bool select_ready(const Alarm& a) { return a.ready(); }
inline asio::awaitable<void> select_wait(Alarm& a) { return a.wait_ready(); }

namespace detail {

template <typename T>
struct is_receiver : std::false_type {};
template <typename T>
struct is_receiver<Receiver<T>> : std::true_type {};

// One wait of Select on receivers alone. A small callback is parked on each receiver; the first to run (or the
// caller's cancellation) takes the others back and resumes the caller. Cheaper than racing one coroutine per
// source, which a stream task would do for every block of audio.
template <std::size_t N>
class ReceiverRace : public std::enable_shared_from_this<ReceiverRace<N>> {
 public:
  ReceiverRace(Waiters::Handler handler, asio::any_io_executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}

  // Parks a callback on each active receiver, unless one is ready already: then answers false and parks no more.
  template <typename... Rs>
  bool park_all(const std::array<bool, N>& active, Rs&... receivers) {
    std::lock_guard g(mutex_);
    bool ready = false;
    std::size_t index = 0;
    auto park = [&](auto& receiver) {
      using R = std::remove_reference_t<decltype(receiver)>;
      if (!active[index++] || ready) return;
      auto ticket = receiver.park_ready(Wake{this->shared_from_this()});
      if (!ticket) {
        ready = true;
        return;
      }
      entries_[count_++] = Entry{&receiver, [](void* r, std::uint64_t t) { static_cast<R*>(r)->withdraw_ready(t); },
                                 *ticket};
    };
    (park(receivers), ...);
    return !ready;
  }

  // Ends the wait once: the callbacks still parked are taken back while the receivers are sure to exist (the
  // caller is still suspended), then the caller resumes on its executor.
  void finish(error_code ec) {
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
    std::shared_ptr<ReceiverRace> race;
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
      if constexpr ((detail::is_receiver<Sources>::value && ...))
        co_await wait_receivers(active, sources...);
      else
        co_await wait_any(active, sources...);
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

  // Waits until one active receiver may be ready; a cancellation of the caller throws operation_aborted.
  template <std::size_t N, typename... Receivers>
  static asio::awaitable<void> wait_receivers(const std::array<bool, N>& active, Receivers&... receivers) {
    // Named first, as in base/channel.h.
    auto initiation = [&active, &receivers...](auto handler) {
      asio::any_io_executor ex = asio::get_associated_executor(handler);
      Waiters::Handler h(std::move(handler));
      auto slot = h.get_cancellation_slot();
      auto race = std::make_shared<detail::ReceiverRace<N>>(std::move(h), std::move(ex));
      // Weak: the parked callbacks own the race, and the slot outlives it.
      if (slot.is_connected())
        slot.assign([weak = std::weak_ptr(race)](asio::cancellation_type) {
          if (auto r = weak.lock()) r->finish(asio::error::operation_aborted);
        });
      if (!race->park_all(active, receivers...)) race->finish({});
    };
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(initiation, token);
    if (ec) throw boost::system::system_error(ec);
  }

  // Waits until one active source may be ready; the other waits are cancelled and have ended on return.
  template <std::size_t N, typename... Sources>
  static asio::awaitable<void> wait_any(const std::array<bool, N>& active, Sources&... sources) {
    const auto current = co_await asio::this_coro::executor;
    const auto ex = detail::race_executor(current);
    if (ex == current) {
      co_await wait_any_here(active, sources...);
    } else {
      co_await asio::co_spawn(ex, wait_any_here(active, sources...), asio::use_awaitable);
    }
  }

  // Runs on a strand: the waits complete there, and the winner cancels the others from there.
  template <std::size_t N, typename... Sources>
  static asio::awaitable<void> wait_any_here(const std::array<bool, N>& active, Sources&... sources) {
    const auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(N);
    std::size_t index = 0;
    auto add = [&](auto& source) {
      if (active[index++]) ops.push_back(asio::co_spawn(ex, select_wait(source), asio::deferred));
    };
    (add(sources), ...);
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, failures] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The first wait to end failed: only a cancellation of the caller does that. A receiver's wait ends
    // normally when cancelled, so the caller's cancellation is read from its own state as well.
    if (failures[order[0]]) std::rethrow_exception(failures[order[0]]);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }

  std::mt19937_64 rng_;
};

}  // namespace brunq::base
