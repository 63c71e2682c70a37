// A back end for tests that run command bodies directly: the test's state, a small runtime of its own, the
// test's host (or a fake one) and, when given, an event sink. Command bodies always run inside a back end.
#pragma once

#include <memory>
#include <utility>

#include "base/runtime.h"
#include "core/context.h"
#include "host/event_sink.h"
#include "host/fake/fake_host.h"

namespace brunq::test {

class TestContext : public core::Context {
 public:
  explicit TestContext(std::shared_ptr<core::AppState> state, host::Host* host = nullptr,
                       std::shared_ptr<host::EventSink> events = nullptr)
      : TestContext(std::make_unique<host::FakeHost>(), std::move(state), host, std::move(events)) {}

 private:
  TestContext(std::unique_ptr<host::FakeHost> own, std::shared_ptr<core::AppState> state, host::Host* host,
              std::shared_ptr<host::EventSink> events)
      : core::Context(host ? *host : *own, {}), own_host_(std::move(own)) {
    runtime_ = std::make_unique<base::Runtime>(1, 1, "brunq-test");
    state_ = std::move(state);
    events_ = std::move(events);
  }

  std::unique_ptr<host::FakeHost> own_host_;
};

}  // namespace brunq::test
