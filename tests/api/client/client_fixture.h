// A fresh in-process credential store, a runtime and a stand-in service for each test of the service client.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/api_client.h"
#include "api/credentials.h"
#include "api/secret_store.h"
#include "base/runtime.h"
#include "standin/standin.h"

namespace brunq::api::testing {

inline constexpr std::string_view kApp = "io.brunq.test";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_store_ = replace_secret_store_for_tests(make_memory_secret_store());
    standin_.start();
  }
  void TearDown() override {
    standin_.stop();
    replace_secret_store_for_tests(previous_store_);
  }

  CredentialEntry entry() const { return CredentialEntry{std::string(kApp), "session"}; }

  // Stores a session the stand-in accepts, so the next client built starts signed in with it.
  Tokens sign_in(const std::string& user = "user-1") {
    auto pair = standin_.issue_session(user);
    Tokens t{pair.access_token, pair.refresh_token};
    store_session(entry(), t);
    return t;
  }

  std::shared_ptr<ApiClient> client(std::string base_url = {}, HttpOptions http = default_http_options()) {
    return new_api_client(base_url.empty() ? standin_.base_url() : base_url, std::string(kApp), "session",
                          std::move(http));
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  template <typename T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future);
  }

  // The longest a test waits for requests to reach the stand-in.
  static constexpr std::chrono::seconds kArrivalLimit{10};

  // Waits (a bounded while) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kArrivalLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Waits (a bounded while) until the stand-in has logged `n` requests for the route.
  bool wait_for_requests(std::string_view method, std::string_view path, std::size_t n) {
    return eventually([&] { return standin_.count(method, path) >= n; });
  }

  base::Runtime rt_{4, 2};
  standin::Standin standin_;
  std::shared_ptr<SecretStore> previous_store_;
};

}  // namespace brunq::api::testing
