// The transcription-key renewal and the usage reports against the stand-in service, the renewal's waits on a
// manual clock; a renewed key reaching the next provider handshake through a real stream task.
#include "recorder/key_renewal.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "base/channel.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "base/time.h"
#include "recorder/usage_report.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "support/log_capture.h"
#include "support/signed_in.h"
#include "transcription/stream_task.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using standin::Reply;

constexpr std::string_view kApp = "io.brunq.test";
constexpr auto kWait = 10s;
constexpr std::string_view kSessions = "/v1/transcription/sessions";

base::SystemTime t0() { return *base::parse_rfc3339("2026-03-01T10:00:00Z"); }
std::string at(std::chrono::milliseconds from_t0) { return base::format_rfc3339(t0() + from_t0); }

class KeyRenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_.start();
    provider_.start();
    settings_ = std::make_shared<transcription::StreamSettingsWriter>(
        transcription::StreamSettingsCell::make(first_settings()));
    client_ = signed_in_.emplace(standin_, kApp).client(api::default_http_options());
  }

  void TearDown() override {
    stop();
    // The client's transfers are bound to the runtime's executor: it goes before the runtime does.
    client_.reset();
    standin_.stop();
    signed_in_.reset();
  }

  transcription::StreamSettings first_settings() {
    return transcription::first_stream_settings(provider_.url("/deepgram"), "key-1", "m", {"en"},
                                                transcription::TranscriptionProvider::Deepgram);
  }

  void start(std::optional<std::string> expires_at) {
    signal_ = std::make_unique<asio::cancellation_signal>();
    task_ = asio::co_spawn(strand_,
                           renew_transcription_key("m-1", "ep-1", std::move(expires_at), client_, settings_,
                                                   in_person_, *clock_),
                           asio::bind_cancellation_slot(signal_->slot(), asio::use_future));
  }

  // Cancels the task; true once it has ended.
  bool stop() {
    if (!task_.valid()) return true;
    asio::post(strand_, [s = signal_.get()] { s->emit(asio::cancellation_type::all); });
    const bool ended = task_.wait_for(kWait) == std::future_status::ready;
    if (ended) {
      EXPECT_THROW(task_.get(), boost::system::system_error);  // it runs until cancelled
    }
    return ended;
  }

  // The wait the task sleeps once `requests` renewals have been asked for.
  std::optional<base::TaskClock::Duration> wait_after(std::size_t requests) {
    for (int i = 0; i < 2000; ++i) {
      if (standin_.count("POST", kSessions) == requests) {
        auto sleepers = clock_->sleepers();
        if (sleepers.size() == 1) return sleepers[0].remaining;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the task did not go to sleep after " << requests << " requests";
    return std::nullopt;
  }

  bool wait_requests(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (standin_.count("POST", kSessions) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& line : logs_.lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  test::LogCapture logs_;
  std::optional<test::SignedIn> signed_in_;
  standin::Standin standin_;
  standin::Provider provider_;
  std::shared_ptr<api::ApiClient> client_;
  std::shared_ptr<base::ManualClock> clock_ =
      std::make_shared<base::ManualClock>(t0(), std::chrono::steady_clock::now());
  std::shared_ptr<transcription::StreamSettingsWriter> settings_;
  std::shared_ptr<std::atomic<bool>> in_person_ = std::make_shared<std::atomic<bool>>(false);
  base::Runtime runtime_{2, 1, "renewal-test", clock_};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(runtime_.context());
  std::unique_ptr<asio::cancellation_signal> signal_;
  std::future<void> task_;
};

TEST_F(KeyRenewalTest, TheFirstWaitComesFromTheStartingExpiryAndNoRequestIsMadeAtOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> expires_at;
    std::chrono::seconds wait;
  };
  const std::vector<Case> cases = {
      {"an hour ahead", at(3600s), 3480s},
      {"an hour ahead, in another zone", "2026-03-01T12:00:00+01:00", 3480s},
      {"151 s ahead", at(151s), 31s},
      {"150.9 s ahead: whole seconds, toward zero", at(150900ms), 30s},
      {"150 s ahead", at(150s), 30s},
      {"100 s ahead", at(100s), 30s},
      {"already past", at(-600s), 30s},
      {"not a date", "1772359200", 3480s},
      {"absent", std::nullopt, 3480s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.expires_at);
    EXPECT_EQ(wait_after(0), base::TaskClock::Duration(c.wait));
    ASSERT_TRUE(stop());
  }
  EXPECT_EQ(standin_.count("POST", kSessions), 0u);
}

TEST_F(KeyRenewalTest, ARenewalReplacesOnlyTheKeyAndTheNextHandshakeCarriesIt) {
  standin_.route("POST", std::string(kSessions),
                 std::vector<Reply>{
                     Reply::with_json(200, {{"data",
                                             {{"endpoint_slug", "ep-1"},
                                              {"token", "key-2"},
                                              {"url", "wss://elsewhere.test/"},
                                              {"expires_at", at(3480s + 3600s)}}}}),
                     Reply::with_json(200, {{"endpoint_slug", "ep-1"}, {"token", "key-3"}, {"expires_at", 1772359200}}),
                 },
                 standin::Auth::access);

  // A provider stream opened before the renewal keeps the key it opened with.
  auto [audio_tx, audio_rx] = base::make_channel<std::vector<float>>(256);
  auto [events_tx, events_rx] = base::make_channel<transcription::SessionEvent>();
  transcription::StreamTimings timings;
  timings.silence_close = 0.5;
  auto stream = asio::co_spawn(asio::make_strand(runtime_.context()),
                               transcription::run_transcription_stream(settings_->reader(), std::move(audio_rx),
                                                                       std::move(events_tx), timings,
                                                                       transcription::ChannelKind::Microphone),
                               asio::use_future);
  const std::vector<float> speech(2000, 0.1f);
  const std::vector<float> silence(2000, 0.0f);
  audio_tx.send(speech);
  ASSERT_TRUE(provider_.wait_for([](const auto& all) { return !all.empty(); }, kWait));

  start(std::nullopt);
  ASSERT_EQ(wait_after(0), base::TaskClock::Duration(3480s));
  clock_->advance(3480s);
  // The next wait counts from the answer's expiry.
  EXPECT_EQ(wait_after(1), base::TaskClock::Duration(3480s));
  auto expected = first_settings();
  expected.token = "key-2";
  EXPECT_EQ(settings_->get(), expected);
  EXPECT_EQ(settings_->version(), 1u);
  auto first = standin_.requests("POST", kSessions).at(0);
  EXPECT_EQ(first.body, R"({"meeting_id":"m-1"})");

  // In-person mode at the moment of the renewal goes into the body; an expiry that is not a string leaves the
  // next wait at its longest.
  in_person_->store(true);
  clock_->advance(3480s);
  EXPECT_EQ(wait_after(2), base::TaskClock::Duration(3480s));
  EXPECT_EQ(standin_.requests("POST", kSessions).at(1).body, R"({"in_person":true,"meeting_id":"m-1"})");
  EXPECT_EQ(settings_->get().token, "key-3");

  // After half a second of silence the first provider stream closes; speech opens the next one.
  for (int i = 0; i < 4; ++i) audio_tx.send(silence);
  audio_tx.send(speech);
  audio_tx.reset();
  ASSERT_EQ(stream.wait_for(kWait), std::future_status::ready);
  auto connections = provider_.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].header("Authorization"), "Bearer key-1");
  EXPECT_EQ(connections[1].header("Authorization"), "Bearer key-3");
  EXPECT_TRUE(lines_with("warn").empty());
}

TEST_F(KeyRenewalTest, AnAnswerThatCannotBeUsedKeepsTheKeyAndTriesAgain) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::chrono::seconds> expires_in;  // the starting expiry; none: absent
    std::chrono::seconds next_wait;
    std::string warning;
  };
  // A failure assumes the key expires 150 s later, so the next attempt comes 30 s later; an answer for another
  // endpoint changes nothing, the expiry included.
  const std::vector<Case> cases = {
      {"another endpoint", Reply::with_json(200, {{"endpoint_slug", "ep-2"}, {"token", "key-x"}}), 100s, 30s,
       R"(key renewal answered another endpoint ("ep-2"); keeping ep-1)"},
      {"another endpoint, no expiry known", Reply::with_json(200, {{"endpoint_slug", "ep-2"}, {"token", "key-x"}}),
       std::nullopt, 3480s, R"(key renewal answered another endpoint ("ep-2"); keeping ep-1)"},
      {"no endpoint", Reply::with_json(200, {{"token", "key-x"}, {"expires_at", at(3600s)}}), 100s, 30s,
       "key renewal answered another endpoint (null); keeping ep-1"},
      {"an endpoint that is not a string", Reply::with_json(200, {{"endpoint_slug", 7}, {"token", "key-x"}}), 100s,
       30s, "key renewal answered another endpoint (7); keeping ep-1"},
      {"a service error", Reply::with_json(500, {{"message", "busy"}}), std::nullopt, 30s,
       "key renewal failed: 500: busy"},
      {"no token", Reply::with_json(200, {{"endpoint_slug", "ep-1"}, {"expires_at", at(3600s)}}), std::nullopt, 30s,
       "key renewal failed: the answer has no token"},
      {"a token that is not a string", Reply::with_json(200, {{"endpoint_slug", "ep-1"}, {"token", 42}}),
       std::nullopt, 30s, "key renewal failed: the answer has no token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    standin_.route("POST", std::string(kSessions), c.reply, standin::Auth::access);
    const auto warnings_before = lines_with("warn").size();
    std::optional<std::string> expires_at;
    if (c.expires_in) expires_at = base::format_rfc3339(clock_->now() + *c.expires_in);
    start(expires_at);
    const auto first_wait = c.expires_in ? 30s : 3480s;
    ASSERT_EQ(wait_after(0), base::TaskClock::Duration(first_wait));
    clock_->advance(first_wait);
    EXPECT_EQ(wait_after(1), base::TaskClock::Duration(c.next_wait));
    EXPECT_EQ(settings_->get(), first_settings());
    EXPECT_EQ(settings_->version(), 0u);
    clock_->advance(c.next_wait);
    EXPECT_TRUE(wait_requests(2));  // and again
    auto warnings = lines_with("warn brunq_desktop_lib::recorder ");
    ASSERT_GE(warnings.size(), warnings_before + 1);
    EXPECT_EQ(warnings[warnings_before], "warn brunq_desktop_lib::recorder " + c.warning);
    ASSERT_TRUE(stop());
  }
}

TEST_F(KeyRenewalTest, CancellingDropsARequestInFlight) {
  Reply held = Reply::with_json(200, {{"endpoint_slug", "ep-1"}, {"token", "key-2"}});
  held.hold = "renewal";
  standin_.route("POST", std::string(kSessions), held, standin::Auth::access);
  start(std::nullopt);
  ASSERT_EQ(wait_after(0), base::TaskClock::Duration(3480s));
  clock_->advance(3480s);
  ASSERT_TRUE(standin_.wait_held("renewal", 1, kWait)) << "the renewal was not asked for";
  // The task ends while its request waits for the answer; the answer, let go after, reaches no one.
  ASSERT_TRUE(stop());
  standin_.release("renewal");
  EXPECT_EQ(settings_->get().token, "key-1");
}

TEST_F(KeyRenewalTest, AUsageReportIsOneRequestWhateverItsOutcome) {
  auto run = [&](json body) {
    asio::co_spawn(runtime_.context(), report_transcription_usage(client_, std::move(body)), asio::use_future).get();
  };
  standin_.route("POST", "/v1/transcription/usage", Reply::with_json(200, json::object()), standin::Auth::access);
  run(transcription_usage_body("m-1", "ep-1", 61234));
  auto sent = standin_.requests("POST", "/v1/transcription/usage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"audio_ms":61234,"endpoint_slug":"ep-1","meeting_id":"m-1"})");
  EXPECT_TRUE(lines_with("usage report").empty());

  standin_.clear_log();
  standin_.route("POST", "/v1/transcription/usage", Reply::with_json(503, {{"message", "later"}}),
                 standin::Auth::access);
  run(transcription_usage_body("m-1", "ep-1", 5));
  EXPECT_EQ(standin_.count("POST", "/v1/transcription/usage"), 1u);
  EXPECT_EQ(lines_with("usage report"),
            std::vector<std::string>{"info brunq_desktop_lib::recorder usage report: 503: later"});
}

}  // namespace
}  // namespace brunq::recorder
