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

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "base/channel.h"
#include "base/race.h"
#include "base/ticker.h"

namespace brunq::base {

// How select sees each kind of source: whether it is waited on at all, whether it is ready now, and one wait
// for readiness that takes nothing, as a plain asynchronous operation: the handler runs on `ex` (a strand),
// never inline, with success when the source may be ready, or with operation_aborted once its cancellation
// slot fires. These waits throw nothing, so the waits that lose a race cost no exception.
template <typename T>
bool select_active(const Receiver<T>& r) {
  return static_cast<bool>(r);
}
template <typename T>
bool select_ready(const Receiver<T>& r) {
  return r.ready();
}
template <typename T, typename Handler>
void select_start(Receiver<T>& r, Handler handler, const asio::any_io_executor&) {
  r.async_wait_ready_once(std::move(handler));
}

inline bool select_active(const Ticker&) { return true; }
inline bool select_ready(const Ticker& t) { return t.ready(); }
template <typename Handler>
void select_start(Ticker& t, Handler handler, const asio::any_io_executor& ex) {
  t.async_wait_ready_once(std::move(handler), ex);
}

inline bool select_active(const Alarm& a) { return a.is_set(); }
inline bool select_ready(const Alarm& a) { return a.ready(); }
template <typename Handler>
void select_start(Alarm& a, Handler handler, const asio::any_io_executor& ex) {
  a.async_wait_ready_once(std::move(handler), ex);
}

namespace detail {

// One round of a select: a wait per active source, each with a cancellation signal of its own. The first wait
// to end cancels the others; the round completes once every wait has ended, with the first one's outcome
// (operation_aborted only when the caller was cancelled). Everything runs on one strand, the executor of the
// round, so the state needs no lock.
template <std::size_t N>
class SelectRound : public std::enable_shared_from_this<SelectRound<N>> {
 public:
  using Done = asio::any_completion_handler<void(error_code)>;

  explicit SelectRound(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // The handler of one source's wait: runs on the round's strand, cancelled through the source's signal.
  class SourceHandler {
   public:
    SourceHandler(std::shared_ptr<SelectRound> round, std::size_t index)
        : round_(std::move(round)), index_(index) {}
    using executor_type = asio::any_io_executor;
    executor_type get_executor() const noexcept { return round_->ex_; }
    using cancellation_slot_type = asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return round_->signals_[index_].slot(); }
    void operator()(error_code ec) { std::exchange(round_, nullptr)->ended(index_, ec); }

   private:
    std::shared_ptr<SelectRound> round_;
    std::size_t index_;
  };

  // Starts the waits of the active sources; `done` is completed from one of their handlers, never inline.
  template <typename... Sources>
  void start(Done done, const std::array<bool, N>& active, Sources&... sources) {
    // Emplaced: Asio's move assignment of a type-erased handler would wrap it in another one.
    done_.emplace(std::move(done));
    auto slot = done_->get_cancellation_slot();
    // A plain pointer: the round lives while a wait is pending, and the slot is cleared when the last one ends.
    // Owning the round here would keep it, and the caller's frame that `done` holds, alive for good.
    if (slot.is_connected()) slot.assign([this](asio::cancellation_type type) { cancel_waits(type); });
    std::size_t index = 0;
    auto begin = [&](auto& source) {
      const std::size_t i = index++;
      if (!active[i]) return;
      pending_[i] = true;
      ++waits_;
      select_start(source, SourceHandler(this->shared_from_this(), i), ex_);
    };
    (begin(sources), ...);
  }

 private:
  void ended(std::size_t index, error_code ec) {
    pending_[index] = false;
    --waits_;
    if (!first_) {
      first_ = ec;
      cancel_waits(asio::cancellation_type::terminal);
    }
    if (waits_ > 0) return;
    auto slot = done_->get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    Done done(std::move(*done_));
    done_.reset();
    std::move(done)(*first_);
  }

  void cancel_waits(asio::cancellation_type type) {
    for (std::size_t i = 0; i < N; ++i)
      if (pending_[i]) signals_[i].emit(type);
  }

  asio::any_io_executor ex_;
  std::array<asio::cancellation_signal, N> signals_;
  std::array<bool, N> pending_{};
  std::size_t waits_ = 0;
  std::optional<error_code> first_;
  std::optional<Done> done_;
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
      const auto current = co_await asio::this_coro::executor;
      const auto ex = detail::race_executor(current);
      if (ex == current) {
        co_await wait_any(active, sources...);
      } else {
        co_await asio::co_spawn(ex, wait_any(active, sources...), asio::use_awaitable);
      }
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

  // Waits, on the current executor (a strand), until one active source may be ready; the other waits are
  // cancelled and have ended on return. Ends with operation_aborted only when the caller is cancelled.
  template <std::size_t N, typename... Sources>
  static asio::awaitable<void> wait_any(std::array<bool, N> active, Sources&... sources) {
    const auto ex = co_await asio::this_coro::executor;
    // Named first: g++ 12 mishandles a capturing lambda written inside the co_await expression. The round is
    // owned by its pending waits only, never by this frame.
    auto initiation = [&ex, &active, &sources...](auto handler) {
      auto round = std::make_shared<detail::SelectRound<N>>(ex);
      round->start(typename detail::SelectRound<N>::Done(std::move(handler)), active, sources...);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiation, asio::use_awaitable);
  }

  std::mt19937_64 rng_;
};

}  // namespace brunq::base
