// Window requests belong to the host's main loop. From a task they are posted there, and a task that needs
// the answer awaits it; on the main thread they run at once.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "host/host.h"

namespace brunq::shell {

// Runs `fn` now on the main thread, else posts it there. Never waits.
template <typename F>
void run_on_main(host::Host& host, F fn) {
  if (host.on_main_thread()) {
    fn();
    return;
  }
  host.post(std::move(fn));
}

// Runs `fn` on the main loop and resumes the awaiting task on its own executor with fn's result (an exception
// thrown by `fn` is rethrown there). Not a coroutine, so its parameters are safe from the g++ 12 defect; pass
// a named lambda.
template <typename F>
auto on_main_loop(host::Host& host, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_default_constructible_v<R>, "on_main_loop needs a default-constructible result");
  auto initiation = [&host, fn = std::move(fn)](auto handler) mutable {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto job = [h, fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      R value{};
      try {
        value = fn();
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, error, value = std::move(value)]() mutable { std::move(*h)(error, std::move(value)); });
    };
    if (host.on_main_thread())
      job();
    else
      host.post(std::move(job));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(std::move(initiation),
                                                                                         asio::use_awaitable);
}

}  // namespace brunq::shell
