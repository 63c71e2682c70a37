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
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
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
