// The coroutine rules of this code base:
//  - the g++ 12 defect with temporaries inside a co_await expression, and the rule that avoids it;
//  - run_blocking(), the one way to run blocking work on the blocking pool;
//  - BRUNQ_CO_TRY / BRUNQ_TRY, which hand a failed std::expected back to the caller.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

// g++ 12 destroys a temporary written inside a co_await expression twice (heap corruption) when it is a braced
// aggregate, the result of ?: or a capturing lambda. Such values are named before the co_await:
//   auto work = [&] { return load(entry); };      co_await base::run_blocking(pool, work);
//   Request request{...};                          co_await send(std::move(request));
//   std::optional<T> arg; if (c) arg = x;          co_await call(std::move(arg));
// never `co_await base::run_blocking(pool, [&] {...})`, `co_await send(Request{...})` or `co_await call(c ? x : y)`.
// Other compilers keep the same rule, so code stays correct whichever compiler builds it.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define BRUNQ_GCC12_CO_AWAIT_TEMPORARY_DEFECT 1
#else
#define BRUNQ_GCC12_CO_AWAIT_TEMPORARY_DEFECT 0
#endif

namespace brunq::base {

namespace asio = boost::asio;

inline constexpr bool kGcc12CoAwaitTemporaryDefect = BRUNQ_GCC12_CO_AWAIT_TEMPORARY_DEFECT != 0;

// Runs `fn` on `pool` (the runtime's blocking pool: `runtime.blocking_pool().get_executor()`) and resumes the
// awaiting coroutine on its own executor with fn's result. An exception thrown by `fn` is rethrown at the
// co_await. `fn` is copied or moved in, so a named lambda capturing by reference is the usual argument.
// Deliberately not a coroutine itself: a coroutine's parameters are what the g++ 12 defect destroys twice.
template <typename F>
auto run_blocking(asio::any_io_executor pool, F&& fn) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  // Asio hands a default value alongside a thrown exception.
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>,
                "run_blocking needs a default-constructible result (wrap it in std::optional)");
  return asio::co_spawn(
      std::move(pool),
      [fn = Fn(std::forward<F>(fn))]() mutable -> asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          std::invoke(fn);
          co_return;
        } else {
          co_return std::invoke(fn);
        }
      },
      asio::use_awaitable);
}

}  // namespace brunq::base

// BRUNQ_CO_TRY(decl, expr) in a coroutine returning awaitable<std::expected<T, E>>: evaluates `expr` (a
// std::expected, often `co_await something(...)`), co_returns its error when it holds one, otherwise declares
// `decl` from its value. BRUNQ_CO_TRY_VOID(expr) only checks (for expected<void, E> or an unused value).
// BRUNQ_TRY and BRUNQ_TRY_VOID do the same with `return` in plain functions returning std::expected.
//   BRUNQ_CO_TRY(auto request, prepare_request(path));
//   BRUNQ_CO_TRY(auto answer, co_await http.perform(std::move(request)));
// Each is a statement of its own inside a block (not the lone body of an if), and `decl` declares one name (no
// structured binding). The error converts to the caller's error type as std::unexpected allows.
#define BRUNQ_TRY_CAT_(a, b) a##b
#define BRUNQ_TRY_NAME_(n) BRUNQ_TRY_CAT_(brunq_try_result_, n)
#define BRUNQ_TRY_DECL_(ret, name, decl, ...)                              \
  auto name = (__VA_ARGS__);                                               \
  if (!name.has_value()) ret ::std::unexpected(::std::move(name).error()); \
  decl = *::std::move(name)
#define BRUNQ_TRY_CHECK_(ret, name, ...) \
  if (auto name = (__VA_ARGS__); !name.has_value()) ret ::std::unexpected(::std::move(name).error())

#define BRUNQ_CO_TRY(decl, ...) BRUNQ_TRY_DECL_(co_return, BRUNQ_TRY_NAME_(__COUNTER__), decl, __VA_ARGS__)
#define BRUNQ_CO_TRY_VOID(...) BRUNQ_TRY_CHECK_(co_return, BRUNQ_TRY_NAME_(__COUNTER__), __VA_ARGS__)
#define BRUNQ_TRY(decl, ...) BRUNQ_TRY_DECL_(return, BRUNQ_TRY_NAME_(__COUNTER__), decl, __VA_ARGS__)
#define BRUNQ_TRY_VOID(...) BRUNQ_TRY_CHECK_(return, BRUNQ_TRY_NAME_(__COUNTER__), __VA_ARGS__)
