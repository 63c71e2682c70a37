/*
 * Runs coroutines to completion and checks where their work runs and how failures leave them. The
 * first tests send work to the runtime's blocking pool through run_blocking and look at threads,
 * order, exceptions and ownership. The rest drive the TRY macros through small parsers, once
 * inside a coroutine and once in a plain function, with one table for both. Results come back
 * through futures, so whatever a coroutine captures by reference must live until get() returns.
 */
#include "base/coro.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime.h"

namespace brunq::base {
namespace {

// Blocks the calling thread until the task ends and rethrows what escapes it. It must not be
// called from the only thread that serves ex, which would then wait for itself.
template <typename T>
T run_on(asio::any_io_executor ex, asio::awaitable<T> task) {
  return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

// ---- run_blocking ---------------------------------------------------------------------------------------

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  Runtime rt(3, 2);
  auto pool = rt.blocking_pool().get_executor();
  auto strand = asio::make_strand(rt.context());
  // Written on the runtime's threads and read by the test only after run_on returns; the future
  // orders the two, so no lock is needed.
  struct Seen {
    bool work_on_pool = false;
    bool work_off_strand = false;
    bool back_on_strand = false;
    int value = 0;
  } seen;
  auto body = [&]() -> asio::awaitable<void> {
    auto work = [&] {
      seen.work_on_pool = pool.running_in_this_thread();
      seen.work_off_strand = !strand.running_in_this_thread();
      return 41;
    };
    int v = co_await run_blocking(pool, work);
    // The resumption has to be sent back to the strand: code after the co_await relies on the
    // strand to keep it from running beside other tasks there.
    seen.back_on_strand = strand.running_in_this_thread();
    seen.value = v + 1;
  };
  run_on(strand, body());
  EXPECT_TRUE(seen.work_on_pool);
  EXPECT_TRUE(seen.work_off_strand);
  EXPECT_TRUE(seen.back_on_strand);
  EXPECT_EQ(seen.value, 42);
}

TEST(RunBlocking, VoidWorkCompletesBeforeTheCallerResumes) {
  Runtime rt(2, 2);
  std::vector<std::string> steps;  // the caller and the work never run at once, so no lock
  auto body = [&]() -> asio::awaitable<void> {
    auto work = [&] { steps.push_back("work"); };
    co_await run_blocking(rt.blocking_pool().get_executor(), work);
    steps.push_back("resumed");
  };
  run_on(rt.executor(), body());
  EXPECT_EQ(steps, (std::vector<std::string>{"work", "resumed"}));
}

TEST(RunBlocking, AnExceptionFromTheWorkIsRethrownAtTheCoAwait) {
  Runtime rt(2, 2);
  auto body = [&]() -> asio::awaitable<std::string> {
    // The return type is spelled out because a body that only throws would be deduced as void, and
    // this test is about work with a value.
    auto work = []() -> int { throw std::runtime_error("disk gone"); };
    try {
      co_await run_blocking(rt.blocking_pool().get_executor(), work);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run_on(rt.executor(), body()), "disk gone");
}

// Under the g++ 12 defect a capturing lambda written inside the co_await would be destroyed twice; named and
// moved in (owning a heap string and a move-only capture), it is destroyed once.
TEST(RunBlocking, TakesANamedCapturingLambdaByMove) {
  Runtime rt(2, 2);
  auto body = [&]() -> asio::awaitable<size_t> {
    // The unique_ptr makes the lambda move-only, so any copy on the way to the pool would fail to
    // compile. The result is 200 + 5 = 205.
    auto work = [s = std::string(200, 'x'), extra = std::make_unique<int>(5)] { return s.size() + *extra; };
    co_return co_await run_blocking(rt.blocking_pool().get_executor(), std::move(work));
  };
  EXPECT_EQ(run_on(rt.executor(), body()), 205u);
}

// ---- BRUNQ_CO_TRY / BRUNQ_TRY ---------------------------------------------------------------------------

struct Failure {
  std::string why;
};
// Stands for a caller with a broader error type. The implicit constructor lets the macro return a
// Failure from a function that declares WiderFailure, and the prefix shows in the text that the
// conversion took place.
struct WiderFailure {
  WiderFailure(Failure f) : why("wider: " + f.why) {}  // NOLINT: implicit on purpose
  std::string why;
};

std::expected<int, Failure> parse(std::string_view text) {
  // Only digits pass, so a sign is refused as well and a parsed number is never negative;
  // check_positive can therefore fail only on a sum of zero.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(Failure{"not a number: " + std::string(text)});
  }
  return std::stoi(std::string(text));
}

asio::awaitable<std::expected<int, Failure>> parse_later(std::string text) { co_return parse(text); }

asio::awaitable<std::expected<void, Failure>> check_positive(int v) {
  if (v <= 0) co_return std::unexpected(Failure{"not positive"});
  co_return std::expected<void, Failure>{};
}

// Adds two numbers read asynchronously; `reached` counts the steps after each check.
asio::awaitable<std::expected<int, WiderFailure>> add(std::string a, std::string b, std::vector<int>& reached) {
  // The strings are parameters by value because the coroutine starts after the call has returned;
  // reached is a reference and must outlive the run.
  BRUNQ_CO_TRY(int x, co_await parse_later(std::move(a)));
  reached.push_back(1);
  // The macro also takes an expected that needs no co_await, and a declaration with const auto.
  BRUNQ_CO_TRY(const auto y, parse(b));
  reached.push_back(2);
  BRUNQ_CO_TRY_VOID(co_await check_positive(x + y));
  reached.push_back(3);
  co_return x + y;
}

// Makes the same checks in the same order without a coroutine. Its error stays a plain Failure, so
// the table test puts "wider: " in front before comparing.
std::expected<int, Failure> add_plain(std::string_view a, std::string_view b) {
  BRUNQ_TRY(int x, parse(a));
  BRUNQ_TRY(int y, parse(b));
  BRUNQ_TRY_VOID(x + y > 0 ? std::expected<void, Failure>{} : std::unexpected(Failure{"not positive"}));
  return x + y;
}

TEST(CoTry, HandsBackTheFirstFailureAndStopsThere) {
  struct Case {
    std::string a, b;
    std::expected<int, std::string> result;  // the sum, or the error text
    std::vector<int> reached;
  };
  // For "2" and "" the first parse succeeds and records 1, then the second fails, so 2 and 3 are
  // missing. For "0" and "0" both parse, and the sum of 0 fails the last check after 1 and 2.
  const std::vector<Case> cases = {
      {"2", "3", 5, {1, 2, 3}},
      {"x", "3", std::unexpected("wider: not a number: x"), {}},
      {"2", "", std::unexpected("wider: not a number: "), {1}},
      {"0", "0", std::unexpected("wider: not positive"), {1, 2}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "+" + c.b);
    std::vector<int> reached;
    auto fut = asio::co_spawn(io, add(c.a, c.b, reached), asio::use_future);
    // The previous row's run() left the context stopped, and without restart() the next run()
    // would return at once and get() would wait for ever.
    io.restart();
    io.run();
    auto got = fut.get();
    ASSERT_EQ(got.has_value(), c.result.has_value());
    if (got) EXPECT_EQ(*got, *c.result);
    else EXPECT_EQ(got.error().why, c.result.error());
    EXPECT_EQ(reached, c.reached);

    auto plain = add_plain(c.a, c.b);
    ASSERT_EQ(plain.has_value(), c.result.has_value());
    if (plain) EXPECT_EQ(*plain, *c.result);
    else EXPECT_EQ("wider: " + plain.error().why, c.result.error());
  }
}

// The value is moved out of the expected, so move-only values work and nothing is copied.
TEST(CoTry, MovesTheValueOut) {
  // A unique_ptr cannot be copied, so this compiles only while the macro moves the value out.
  auto make = []() -> std::expected<std::unique_ptr<int>, Failure> { return std::make_unique<int>(7); };
  auto use = [&]() -> std::expected<int, Failure> {
    BRUNQ_TRY(auto p, make());
    return *p;
  };
  EXPECT_EQ(use(), 7);
}

}  // namespace
}  // namespace brunq::base
