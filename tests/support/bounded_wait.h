// Waiting on a task's future without blocking a test run forever.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <utility>

namespace brunq::test {

// The longest a test waits for a task that should end on its own.
inline constexpr std::chrono::seconds kTaskLimit{60};

// The future's value once it is ready. A future still pending after `limit` fails the test and ends the
// program at once: its task still refers to the test's objects, so the test can neither go on nor tear down.
template <typename T>
T bounded_get(std::future<T>&& future, std::chrono::seconds limit = kTaskLimit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "a task did not end within " << limit.count() << " s";
    std::abort();
  }
  return future.get();
}

template <typename T>
T bounded_get(std::future<T>& future, std::chrono::seconds limit = kTaskLimit) {
  return bounded_get(std::move(future), limit);
}

}  // namespace brunq::test
