/*
 * Races a wake signal against another awaitable inside a coroutine spawned on an executor of its
 * own, and resumes the caller when that coroutine ends.
 */
#include "base/wake_signal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "base/coroutine_frame_warning.h"
#include "base/race.h"

namespace brunq::base {

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace {

asio::awaitable<void> first_of(WakeSignal& signal, asio::awaitable<void> other) {
  using namespace asio::experimental::awaitable_operators;
  co_await (signal.wait() || std::move(other));
}

}  // namespace

asio::awaitable<void> raised_or(WakeSignal& signal, asio::awaitable<void> other) {
  auto strand = detail::race_executor(co_await asio::this_coro::executor);
  auto race = first_of(signal, std::move(other));
  // The || operator runs both sides on the executor of the coroutine that awaits it, so first_of
  // has to be spawned on the strand rather than awaited directly here.
  co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

}  // namespace brunq::base
