// A recording started by the recorder against the stand-in service, signed in, with a library file, scripted
// captures and a manual clock; the events it emits are kept. Shared by the content tests that need a running
// meeting.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_client.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "core/app_state.h"
#include "host/event_sink.h"
#include "native/fake/fake_audio_capture.h"
#include "recorder/end_recording.h"
#include "recorder/recorder.h"
#include "recorder/start_recording.h"
#include "standin/standin.h"
#include "store/store.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"

namespace brunq::content::test {

// Builds a program state around a recorder and runs it on a real runtime, while audio, time and
// the service are under the test's control. A test first calls route_recording_start to give the
// service its answers, then start_recording, and reads what came out through emitted(). The
// coroutines run on the runtime while the test thread waits on futures, so the event list is
// shared under a mutex. TearDown ends the recording before it stops the runtime and then the
// service.
class RecordingFixture : public testing::Test {
 protected:
  static constexpr std::string_view kApp = "io.brunq.test";
  // Real time, not the manual clock: it bounds how long a hung coroutine can hold up the test.
  static constexpr std::chrono::seconds kRecordingWait{20};

  void SetUp() override {
    standin_.start();
    client_ = signed_in_.emplace(standin_, kApp).client();
    auto opened = store::open_store(dir_ / "brunq.sqlite");
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    state_ = std::make_shared<core::AppState>(core::AppConfig{}, client_, std::nullopt);
    // The recorder shares the runtime's clock, so recorded time moves only when a test advances
    // clock_.
    state_->recorder = std::make_shared<recorder::Recorder>(runtime_.clock());
    events_ = std::make_shared<host::EventSink>(
        [this](std::string_view, std::string_view event, const nlohmann::ordered_json& payload) {
          std::lock_guard g(events_mutex_);
          // Going through text turns the ordered payload into plain json, whose objects compare
          // without regard to key order.
          emitted_.emplace_back(std::string(event), nlohmann::json::parse(payload.dump()));
        });
  }

  void TearDown() override {
    auto future = boost::asio::co_spawn(runtime_.executor(),
                                        recorder::abort_recording(*state_->recorder, runtime_), boost::asio::use_future);
    // A timeout is reported without ending the method, so the runtime and the service are still
    // shut down.
    EXPECT_EQ(future.wait_for(kRecordingWait), std::future_status::ready);
    EXPECT_TRUE(capture_->wait_until_idle(kRecordingWait));
    runtime_.shutdown();
    standin_.stop();
    signed_in_.reset();
  }

  // The service's answers to a recording's start: meeting `meeting_id` in "org-1", owned by "user-1" when
  // `owner_known` (else the state read fails), a transcription key for an address nothing listens on.
  void route_recording_start(const std::string& meeting_id = "m-1", bool owner_known = true) {
    using standin::Auth;
    using standin::Reply;
    using nlohmann::json;
    standin_.route("GET", "/v1/policy/features", Reply::with_json(200, {{"data", json::object()}}), Auth::access);
    standin_.route("POST", "/v1/transcription/sessions",
                   Reply::with_json(200, {{"data",
                                           {{"endpoint_slug", "dg-eu"},
                                            {"provider", "deepgram"},
                                            {"url", "ws://127.0.0.1:9/listen"},
                                            {"token", "key"},
                                            {"model", "nova-3"},
                                            {"expires_at", "2030-01-01T00:00:00.000Z"}}}}),
                   Auth::access);
    standin_.route("POST", "/v1/meetings",
                   Reply::with_json(200, {{"data", {{"id", meeting_id}, {"organization_id", "org-1"}}}}),
                   Auth::access);
    if (owner_known)
      standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", {{"user", {{"id", "user-1"}}}}}}),
                     Auth::access);
    else
      standin_.route("GET", "/v1/state", Reply::with_json(500, {{"message", "down"}}), Auth::access);
    standin_.route("POST", "/v1/transcription/usage", Reply::with_json(200, {{"data", nullptr}}), Auth::access);
  }

  // Starts the recording with the captures as scripted; `library` also makes the file the program's library.
  void start_recording(bool library) {
    // Without library the file stays open in store_, but neither the state nor the recorder is
    // given it, so a test can still look into the file.
    if (library) state_->store.set(store_);
    recorder::StartDeps deps;
    deps.runtime = &runtime_;
    deps.events = events_;
    deps.client = client_;
    deps.store = library ? store_ : nullptr;
    deps.capture = capture_;
    auto future = boost::asio::co_spawn(
        runtime_.executor(), recorder::start_recording(*state_->recorder, std::move(deps), recorder::StartRequest{}),
        boost::asio::use_future);
    // Waiting first keeps a hang from blocking in get(). A fatal assertion here leaves only this
    // method, so a test that cannot go on without a recording has to check HasFatalFailure() after
    // the call.
    ASSERT_EQ(future.wait_for(kRecordingWait), std::future_status::ready);
    auto started = future.get();
    ASSERT_TRUE(started) << started.error().message;
  }

  // The payloads of the kept events named `event`.
  std::vector<nlohmann::json> emitted(std::string_view event) {
    // The matches are copied out under the lock, because events can still arrive from the runtime
    // while the test looks at the result.
    std::lock_guard g(events_mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : emitted_)
      if (name == event) out.push_back(payload);
    return out;
  }
  void clear_emitted() {
    std::lock_guard g(events_mutex_);
    emitted_.clear();
  }

  brunq::test::TempDir dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  // Takes clock_ in its initializer, so clock_ must stay declared above it.
  base::Runtime runtime_{2, 2, "content-rt", clock_};
  std::shared_ptr<native::fake::FakeAudioCapture> capture_ = std::make_shared<native::fake::FakeAudioCapture>();
  standin::Standin standin_;
  std::optional<brunq::test::SignedIn> signed_in_;
  std::shared_ptr<api::ApiClient> client_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<core::AppState> state_;
  std::shared_ptr<host::EventSink> events_;
  // Guards emitted_. Both are destroyed before events_, whose callback uses them, so the runtime
  // has to be shut down in TearDown before the members go.
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> emitted_;
};

}  // namespace brunq::content::test
