#include "awareness/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brunq::awareness {

namespace {

boost::asio::awaitable<void> timer_sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

Clock Clock::system() {
  return Clock{.wall = [] { return std::chrono::system_clock::now(); },
               .monotonic = [] { return std::chrono::steady_clock::now(); },
               .sleep = timer_sleep};
}

double wall_seconds(base::SystemTime t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

}  // namespace brunq::awareness
