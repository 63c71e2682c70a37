// Limits by duration and by instant around any awaitable operation, on a task clock's monotonic time
// (base/task_clock.h).
//
// with_deadline(clock, at, op) runs op until it finishes or the clock reaches the instant, whichever comes
// first; the loser is cancelled and has ended when the call returns. The value (or, for awaitable<void>, true)
// when op finished in time, nullopt (false) when the limit passed first. An exception of op is rethrown; a
// cancellation of the caller ends the call with operation_aborted. The race runs on a strand (base/race.h).
//   auto answer = co_await base::with_time_limit(runtime.clock(), std::chrono::seconds(25), std::move(result));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "base/race.h"
#include "base/task_clock.h"

namespace brunq::base {

namespace detail {

template <typename T>
asio::awaitable<std::optional<T>> finish_as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

inline asio::awaitable<std::optional<bool>> finish_as_optional(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// The race itself, on the current executor (a strand).
template <typename R>
asio::awaitable<std::optional<R>> race_deadline(TaskClock& clock, TaskClock::Monotonic at,
                                                asio::awaitable<std::optional<R>> op) {
  const auto ex = co_await asio::this_coro::executor;
  auto limit = sleep_until_monotonic(clock, at);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, std::move(limit), asio::deferred));
  auto [order, failure, value, limit_failure] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (failure) std::rethrow_exception(failure);
    co_return std::move(value);
  }
  // The sleep ends early (operation_aborted) only because the caller was cancelled.
  if (limit_failure) std::rethrow_exception(limit_failure);
  co_return std::nullopt;
}

template <typename R>
asio::awaitable<std::optional<R>> deadline_on_strand(TaskClock& clock, TaskClock::Monotonic at,
                                                     asio::awaitable<std::optional<R>> op) {
  const auto current = co_await asio::this_coro::executor;
  const auto ex = race_executor(current);
  if (ex == current) co_return co_await race_deadline(clock, at, std::move(op));
  co_return co_await asio::co_spawn(ex, race_deadline(clock, at, std::move(op)), asio::use_awaitable);
}

}  // namespace detail

// `clock` must outlive the call.
template <typename T>
asio::awaitable<std::optional<T>> with_deadline(TaskClock& clock, TaskClock::Monotonic at, asio::awaitable<T> op) {
  co_return co_await detail::deadline_on_strand<T>(clock, at, detail::finish_as_optional(std::move(op)));
}

inline asio::awaitable<bool> with_deadline(TaskClock& clock, TaskClock::Monotonic at, asio::awaitable<void> op) {
  auto done = co_await detail::deadline_on_strand<bool>(clock, at, detail::finish_as_optional(std::move(op)));
  co_return done.has_value();
}

// The limit counts from the call.
template <typename T>
asio::awaitable<std::optional<T>> with_time_limit(TaskClock& clock, TaskClock::Duration limit,
                                                  asio::awaitable<T> op) {
  return with_deadline(clock, clock.monotonic() + limit, std::move(op));
}

inline asio::awaitable<bool> with_time_limit(TaskClock& clock, TaskClock::Duration limit, asio::awaitable<void> op) {
  return with_deadline(clock, clock.monotonic() + limit, std::move(op));
}

}  // namespace brunq::base
