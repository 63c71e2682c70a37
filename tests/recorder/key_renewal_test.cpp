// The transcription-key renewal and the usage reports against the stand-in service, the renewal's waits on a
// manual clock (a computer clock off the service's, a resume from suspend); a renewed key reaching the next
// provider handshake through a real stream task, and a refused key or a provider gone from its address renewing
// at once.
#include "recorder/key_renewal.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "api/retry_after.h"
#include "base/channel.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "base/time.h"
#include "recorder/usage_report.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "support/http_date.h"
#include "support/log_capture.h"
#include "support/signed_in.h"
#include "transcription/stream_connection.h"
#include "transcription/stream_task.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using standin::Reply;
using transcription::SessionRenewalCall;

constexpr std::string_view kApp = "io.brunq.test";
constexpr auto kWait = 10s;
constexpr std::string_view kSessions = "/v1/transcription/sessions";

base::SystemTime t0() { return *base::parse_rfc3339("2026-03-01T10:00:00Z"); }
std::string at(std::chrono::milliseconds from_t0) { return base::format_rfc3339(t0() + from_t0); }

using test::dated;

// A transcription session of endpoint "ep-1" as the service answers it at `date`.
Reply session(const std::string& token, base::SystemTime date, base::SystemTime expires,
              std::optional<std::string> url = std::nullopt) {
  json data = {{"endpoint_slug", "ep-1"}, {"token", token}, {"expires_at", base::format_rfc3339(expires)}};
  if (url) data["url"] = *url;
  return dated(Reply::with_json(200, {{"data", data}}), date);
}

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

  // The renewal of a key expiring at `expires_at`, issued now by the computer's clock. The clocks are compared
  // every `check` (by default: once a wait, so that the clock moves a whole wait at once).
  void start(std::optional<std::string> expires_at, std::chrono::seconds check = 86400s) {
    signal_ = std::make_unique<asio::cancellation_signal>();
    KeyRenewalWaits waits;
    waits.check = check;
    task_ = asio::co_spawn(strand_,
                           renew_transcription_key("m-1", "ep-1", KeyLease{std::move(expires_at), clock_->now()},
                                                   client_, settings_, in_person_, call_, *clock_, waits),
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

  // The task's sleep once it is asleep with `requests` renewals asked for.
  std::optional<base::TaskClock::Duration> asleep(std::size_t requests) {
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

  // Moves the clock, sleep by sleep, until the task asks for renewal number `requests` + 1: how far it moved.
  std::optional<base::TaskClock::Duration> wait_after(std::size_t requests) {
    base::TaskClock::Duration moved{0};
    for (int sleeps = 0; sleeps < 1000; ++sleeps) {
      auto remaining = asleep(requests);
      if (!remaining) return std::nullopt;
      clock_->advance(*remaining);
      moved += *remaining;
      for (int i = 0; i < 2000; ++i) {
        if (standin_.count("POST", kSessions) > requests) return moved;
        if (!clock_->sleepers().empty()) break;
        std::this_thread::sleep_for(5ms);
      }
    }
    ADD_FAILURE() << "no renewal came";
    return std::nullopt;
  }

  bool wait_requests(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (standin_.count("POST", kSessions) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // A stream task of the microphone on the settings, calling the renewal; its failures hold it back 0.5 s.
  void start_stream() {
    auto [audio_tx, audio_rx] = base::make_channel<std::vector<float>>(256);
    auto [events_tx, events_rx] = base::make_channel<transcription::SessionEvent>();
    transcription::StreamTimings timings;
    timings.failure_hold = 0.5;
    timings.network_timeout = 2s;
    audio_ = std::move(audio_tx);
    events_ = std::move(events_rx);
    stream_ = asio::co_spawn(asio::make_strand(runtime_.context()),
                             transcription::run_transcription_stream(
                                 settings_->reader(), std::move(audio_rx), std::move(events_tx), timings,
                                 transcription::ChannelKind::Microphone,
                                 transcription::ConnectFunction(transcription::run_stream_connection), nullptr, call_),
                             asio::use_future);
  }
  // Speech for `blocks` eighths of a second.
  void speak(int blocks) {
    for (int i = 0; i < blocks; ++i) audio_.send(std::vector<float>(2000, 0.1f));
  }
  bool end_stream() {
    audio_.reset();
    return stream_.wait_for(kWait) == std::future_status::ready;
  }
  bool wait_token(const std::string& token) {
    for (int i = 0; i < 2000; ++i) {
      if (settings_->get().token == token) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool wait_lines_with(std::string_view text, std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (lines_with(text).size() >= n) return true;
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
  std::shared_ptr<transcription::SessionRenewalCall> call_ = std::make_shared<transcription::SessionRenewalCall>();
  base::Runtime runtime_{2, 1, "renewal-test", clock_};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(runtime_.context());
  std::unique_ptr<asio::cancellation_signal> signal_;
  std::future<void> task_;
  base::Sender<std::vector<float>> audio_;
  base::Receiver<transcription::SessionEvent> events_;
  std::future<void> stream_;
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
    standin_.clear_log();
    clock_->set(t0());
    start(c.expires_at);
    EXPECT_TRUE(asleep(0));
    EXPECT_EQ(wait_after(0), base::TaskClock::Duration(c.wait));
    ASSERT_TRUE(stop());
  }
}

TEST_F(KeyRenewalTest, ARenewalReplacesTheKeyAndAddressAndTheNextHandshakeCarriesThem) {
  const std::string renewed_url = provider_.url("/deepgram?renewed=1");
  standin_.route("POST", std::string(kSessions),
                 std::vector<Reply>{
                     dated(Reply::with_json(200, {{"data",
                                                   {{"endpoint_slug", "ep-1"},
                                                    {"token", "key-2"},
                                                    {"url", renewed_url},
                                                    {"expires_at", at(3480s + 3600s)}}}}),
                           t0() + 3480s),
                     dated(Reply::with_json(200, {{"endpoint_slug", "ep-1"}, {"token", "key-3"}, {"expires_at", 1772359200}}),
                           t0() + 2 * 3480s),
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
  ASSERT_TRUE(asleep(1));
  auto expected = first_settings();
  expected.token = "key-2";
  expected.url = renewed_url;
  EXPECT_EQ(settings_->get(), expected);
  EXPECT_EQ(settings_->version(), 1u);
  auto first = standin_.requests("POST", kSessions).at(0);
  EXPECT_EQ(first.body, R"({"meeting_id":"m-1"})");

  // In-person mode at the moment of the renewal goes into the body. The wait counts from the answer's expiry;
  // an expiry that is not a string leaves the next wait at its longest, and an answer without an address keeps
  // the one there is.
  in_person_->store(true);
  EXPECT_EQ(wait_after(1), base::TaskClock::Duration(3480s));
  EXPECT_EQ(wait_after(2), base::TaskClock::Duration(3480s));
  EXPECT_EQ(standin_.requests("POST", kSessions).at(1).body, R"({"in_person":true,"meeting_id":"m-1"})");
  EXPECT_EQ(settings_->get().token, "key-3");
  EXPECT_EQ(settings_->get().url, renewed_url);

  // After half a second of silence the first provider stream closes; speech opens the next one.
  for (int i = 0; i < 4; ++i) audio_tx.send(silence);
  audio_tx.send(speech);
  audio_tx.reset();
  ASSERT_EQ(stream.wait_for(kWait), std::future_status::ready);
  auto connections = provider_.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].header("Authorization"), "Bearer key-1");
  EXPECT_EQ(connections[1].header("Authorization"), "Bearer key-3");
  EXPECT_EQ(connections[1].query_value("renewed"), "1");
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
    EXPECT_EQ(wait_after(1), base::TaskClock::Duration(c.next_wait));  // and again
    EXPECT_EQ(settings_->get(), first_settings());
    EXPECT_EQ(settings_->version(), 0u);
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
  ASSERT_TRUE(standin_.wait_held("renewal", 1, kWait)) << "the renewal was not asked for";
  // The task ends while its request waits for the answer; the answer, let go after, reaches no one.
  ASSERT_TRUE(stop());
  standin_.release("renewal");
  EXPECT_EQ(settings_->get().token, "key-1");
}

// The key's life is read on its own scale: the service's Date where the computer's clock is off, the
// computer's clock where the Date is. Either way a key is renewed once before its end and no more often; keys
// that are spent on both clocks are asked for again less and less often.
TEST_F(KeyRenewalTest, TheKeysLifetimeIsReadOnItsOwnScaleWhicheverClockIsOff) {
  struct Case {
    const char* name;
    std::chrono::seconds date_off;     // each answer's Date against the computer's clock
    std::chrono::seconds expiry_from;  // each key's expiry against the computer's clock at the answer
    std::vector<std::chrono::seconds> next_waits;
  };
  const std::vector<Case> cases = {
      // Against the computer's clock the key would last 2 h.
      {"the computer an hour behind", 3600s, 7200s, {3480s, 3480s, 3480s}},
      // Against the computer's clock the key would be due at once.
      {"the computer an hour ahead", -3600s, 0s, {3480s, 3480s, 3480s}},
      {"a ten-minute key, the computer an hour behind", 3600s, 4200s, {480s, 480s, 480s}},
      // Against the Date the key would be due at once: a renewal every 30 s.
      {"the Date an hour ahead", 3600s, 3600s, {3480s, 3480s, 3480s}},
      // Against the Date the key would last 2 h, an hour past its end.
      {"the Date an hour behind", -3600s, 3600s, {3480s, 3480s, 3480s}},
      {"keys spent on both clocks", 0s, -600s, {30s, 60s, 120s, 240s, 320s, 320s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    standin_.route("POST", std::string(kSessions), standin::Handler([this, c](const standin::LoggedRequest&) {
                     const auto now = clock_->now();
                     return session("key-2", now + c.date_off, now + c.expiry_from);
                   }),
                   standin::Auth::access);
    start(base::format_rfc3339(clock_->now() + 100s));
    ASSERT_EQ(wait_after(0), base::TaskClock::Duration(30s));
    std::vector<std::chrono::seconds> waits;
    for (std::size_t i = 1; i <= c.next_waits.size(); ++i) {
      const auto moved = wait_after(i);
      ASSERT_TRUE(moved);
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*moved));
    }
    EXPECT_EQ(waits, c.next_waits);
    ASSERT_TRUE(stop());
  }
}

// An answer's Date is the key's scale unless the key, issued then, would be due as soon as it arrives while
// against the computer's clock it is not; of two scales that give the key a life, the shorter life is taken.
// A Date set aside five minutes or more off the computer's clock is logged. A Date the clock cannot hold is no
// Date.
TEST(ServiceTime, TheKeysScaleIsTheLaterClockUnlessItMakesTheKeyDueAtOnce) {
  test::LogCapture logs;
  const base::SystemTime now = t0();
  struct Case {
    const char* date;
    std::chrono::seconds expiry_from;          // the key's expiry against `now`
    std::optional<base::SystemTime> believed;  // none: the computer's clock is used
    bool warned;
    std::chrono::seconds wait;  // before renewing the key
  };
  const std::vector<Case> cases = {
      {"Sun, 01 Mar 2026 11:00:00 GMT", 7200s, now + 1h, false, 3480s},   // the computer an hour behind
      {"Sun, 01 Mar 2026 09:00:00 GMT", 0s, now - 1h, false, 3480s},      // the computer an hour ahead
      {"Sun, 01 Mar 2026 11:00:00 GMT", 3600s, std::nullopt, true, 3480s},  // the Date an hour ahead
      {"Sun, 01 Mar 2026 09:00:00 GMT", 3600s, std::nullopt, true, 3480s},  // the Date an hour behind
      {"Sun, 01 Mar 2026 10:10:00 GMT", 3600s, now + 10min, false, 2880s},
      {"Sun, 01 Mar 2026 09:59:58 GMT", 3600s, std::nullopt, false, 3480s},  // two seconds on the way
      {"Sun, 01 Mar 2026 09:56:00 GMT", 3600s, std::nullopt, false, 3480s},
      {"Sun, 01 Mar 2026 09:55:00 GMT", 3600s, std::nullopt, true, 3480s},
      {"Sun, 01 Mar 2026 09:58:00 GMT", -600s, std::nullopt, false, 30s},  // spent on both clocks: the later
      {"Mon, 02 Mar 2026 11:00:00 GMT", 3600s, std::nullopt, true, 3480s},
      {"Fri, 27 Feb 2026 09:00:00 GMT", 3600s, std::nullopt, true, 3480s},
      {"Mon, 02 Mar 2026 11:00:00 GMT", 93600s, now + 25h, false, 3480s},  // the computer a day behind
      {"Thu, 01 Jan 1970 00:00:00 GMT", 3600s, std::nullopt, true, 3480s},
      {"Fri, 01 Jan 2100 00:00:00 GMT", 3600s, std::nullopt, true, 3480s},
      {"Sat, 01 Jan 2300 00:00:00 GMT", 3600s, std::nullopt, false, 3480s},
      {"Sat, 01 Jan 1600 00:00:00 GMT", 3600s, std::nullopt, false, 3480s},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 3600s, std::nullopt, false, 3480s},
      {"yesterday-ish", 3600s, std::nullopt, false, 3480s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.date << ", expiring in " << c.expiry_from.count() << " s");
    const auto warnings_before = logs.lines().size();
    const std::string expiry = base::format_rfc3339(now + c.expiry_from);
    const base::SystemTime issued = service_time(api::parse_http_date(c.date), now, expiry);
    EXPECT_EQ(issued, c.believed.value_or(now));
    const auto lines = logs.lines();
    const bool warned = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(warnings_before), lines.end(),
                                    [](const std::string& l) { return l.find("off this computer's clock") != l.npos; });
    EXPECT_EQ(warned, c.warned);
    EXPECT_EQ(renewal_wait(KeyLease{expiry, issued}, 0s), c.wait);
  }
  // Without a Date, or without an expiry to read it against, the computer's clock.
  EXPECT_EQ(service_time(std::nullopt, now, base::format_rfc3339(now + 1h)), now);
  EXPECT_EQ(service_time(now + 1h, now, std::nullopt), now);
  EXPECT_EQ(std::ranges::count(logs.lines(), "warn brunq_desktop_lib::recorder the service's Date "
                                             "(1970-01-01T00:00:00.000Z) is -492322.0 h off this computer's clock; "
                                             "the computer's clock is used"),
            1);
}

TEST_F(KeyRenewalTest, AResumeFromSuspendOrAClockJumpRenewsAtOnce) {
  struct Case {
    const char* name;
    std::chrono::seconds wall_jump;  // while the steady clock stands
    bool renews;
  };
  const std::vector<Case> cases = {
      {"a six-minute suspend past the key's expiry", 360s, true},
      {"the clock set back an hour", -3600s, true},
      {"a two-second correction", 2s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.clear_log();
    standin_.route("POST", std::string(kSessions), session("key-2", clock_->now(), clock_->now() + 3600s),
                   standin::Auth::access);
    const std::string expiry = base::format_rfc3339(clock_->now() + 300s);
    start(expiry, 10s);
    ASSERT_TRUE(asleep(0));
    const auto lines_before = lines_with("against the steady clock").size();
    clock_->set(clock_->now() + c.wall_jump);
    // The steady clock moves on by one check of the clocks, far short of the scheduled renewal.
    auto check = asleep(0);
    ASSERT_TRUE(check);
    EXPECT_LE(*check, base::TaskClock::Duration(10s));
    clock_->advance(*check);
    if (c.renews) {
      EXPECT_TRUE(wait_requests(1));
      EXPECT_TRUE(wait_token("key-2"));
      auto lines = lines_with("against the steady clock");
      ASSERT_EQ(lines.size(), lines_before + 1);
      EXPECT_EQ(lines.back(), fmt::format("warn brunq_desktop_lib::recorder the clock moved {} s against the steady "
                                          "clock (a suspend or a clock change); renewing the key expiring at {}",
                                          c.wall_jump.count(), expiry));
    } else {
      EXPECT_TRUE(asleep(0));
      EXPECT_EQ(standin_.count("POST", kSessions), 0u);
    }
    ASSERT_TRUE(stop());
  }
}

TEST_F(KeyRenewalTest, ARefusedKeyRenewsAtOnceAndTheNextStreamDialsTheNewAddress) {
  standin::Provider moved;
  moved.start();
  const auto now = clock_->now();
  standin_.route("POST", std::string(kSessions),
                 std::vector<Reply>{session("key-2", now, now + 3600s, moved.url("/deepgram")),
                                    session("key-3", now, now + 3600s)},
                 standin::Auth::access);
  standin::ProviderScript refuse;
  refuse.refuse_status = 401;
  provider_.script(refuse);  // the old address refuses key-1
  moved.script(refuse);      // the new one refuses key-2 once: the next renewal keeps its distance
  const std::string expiry = base::format_rfc3339(now + 3600s);
  start(expiry);
  ASSERT_TRUE(asleep(0));
  start_stream();

  // The refusal renews without the clock moving at all.
  speak(1);
  ASSERT_TRUE(wait_requests(1));
  ASSERT_TRUE(wait_token("key-2"));
  EXPECT_EQ(settings_->get().url, moved.url("/deepgram"));
  // After the 0.5 s hold the stream dials the new address, which refuses key-2: a second renewal, 10 s after
  // the first.
  speak(8);
  ASSERT_TRUE(wait_lines_with("asking for a new transcription session", 2));
  auto gap = asleep(1);
  ASSERT_TRUE(gap);
  EXPECT_EQ(*gap, base::TaskClock::Duration(10s));
  clock_->advance(*gap);
  ASSERT_TRUE(wait_requests(2));
  ASSERT_TRUE(wait_token("key-3"));
  speak(8);
  ASSERT_TRUE(moved.wait_for([](const auto& log) { return log.size() >= 2 && log[1].audio_bytes > 0; }, kWait));
  ASSERT_TRUE(end_stream());

  auto old = provider_.connections();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].header("Authorization"), "Bearer key-1");
  EXPECT_EQ(old[0].ended, "refused");
  auto fresh = moved.connections();
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].header("Authorization"), "Bearer key-2");
  EXPECT_EQ(fresh[0].ended, "refused");
  EXPECT_EQ(fresh[1].header("Authorization"), "Bearer key-3");
  EXPECT_NE(fresh[1].ended, "refused");
  // The refused key is named by its expiry, never by itself.
  EXPECT_EQ(lines_with("asking for a new transcription session").front(),
            "warn brunq_desktop_lib::recorder the provider refused the key expiring at " + expiry +
                "; asking for a new transcription session");
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.find("key-"), std::string::npos) << line;
  }
}

TEST_F(KeyRenewalTest, AProviderGoneFromItsAddressIsFoundAtTheNewSessionsAddress) {
  std::string gone_url;
  {
    standin::Provider gone;
    gone.start();
    gone_url = gone.url("/deepgram");
  }  // nothing listens there any more
  settings_->modify([&](transcription::StreamSettings& s) { s.url = gone_url; });
  const auto now = clock_->now();
  standin_.route("POST", std::string(kSessions), session("key-2", now, now + 3600s, provider_.url("/deepgram")),
                 standin::Auth::access);
  start(base::format_rfc3339(now + 3600s));
  ASSERT_TRUE(asleep(0));
  start_stream();
  // One failed connect is a moment's trouble; the second in a row asks for a new session.
  speak(1);
  ASSERT_TRUE(wait_lines_with("microphone: stream 1 failed: couldn't connect", 1));
  EXPECT_EQ(standin_.count("POST", kSessions), 0u);
  speak(8);
  ASSERT_TRUE(wait_requests(1));
  ASSERT_TRUE(wait_token("key-2"));
  speak(8);
  ASSERT_TRUE(provider_.wait_for([](const auto& log) { return !log.empty() && log[0].audio_bytes > 0; }, kWait));
  ASSERT_TRUE(end_stream());
  EXPECT_EQ(provider_.connections().at(0).header("Authorization"), "Bearer key-2");
  EXPECT_EQ(lines_with("asking for a new transcription session"),
            std::vector<std::string>{"warn brunq_desktop_lib::recorder the provider could not be reached; asking "
                                     "for a new transcription session"});
}

// A provider that is down calls for a new session after every second failed connect. The renewals it calls for
// come 10 s apart, then 20, 40 … up to 320 s; once a stream has connected, 10 s again. A refused key keeps 10 s.
TEST_F(KeyRenewalTest, AProviderOutOfReachIsAskedAboutLessAndLessOftenUntilAStreamConnects) {
  const auto now = clock_->now();
  standin_.route("POST", std::string(kSessions), session("key-2", now, now + 7200s), standin::Auth::access);
  start(base::format_rfc3339(now + 7200s));
  ASSERT_TRUE(asleep(0));
  std::size_t requests = 0;
  // Calls with `reason` and answers how long the renewal then waits (0: it asks at once).
  auto called = [&](SessionRenewalCall::Reason reason) -> std::optional<std::chrono::seconds> {
    call_->call(reason);
    std::optional<std::chrono::seconds> gap;
    for (int i = 0; i < 2000 && !gap; ++i) {
      if (standin_.count("POST", kSessions) > requests) {
        gap = 0s;
        break;
      }
      auto sleepers = clock_->sleepers();
      // The gap's sleep, not the scheduled wait of about two hours that the call cut short.
      if (sleepers.size() == 1 && sleepers[0].remaining < 3600s)
        gap = std::chrono::duration_cast<std::chrono::seconds>(sleepers[0].remaining);
      else
        std::this_thread::sleep_for(5ms);
    }
    if (!gap) return std::nullopt;
    clock_->advance(*gap);
    if (!wait_requests(++requests)) return std::nullopt;
    EXPECT_TRUE(asleep(requests));
    return gap;
  };
  using enum SessionRenewalCall::Reason;
  std::vector<std::chrono::seconds> gaps;
  for (int k = 0; k < 8; ++k) gaps.push_back(called(unreachable).value_or(-1s));
  EXPECT_EQ(gaps, (std::vector<std::chrono::seconds>{0s, 10s, 20s, 40s, 80s, 160s, 320s, 320s}));
  EXPECT_EQ(called(key_refused), 10s);
  call_->connected();
  gaps.clear();
  for (int k = 0; k < 3; ++k) gaps.push_back(called(unreachable).value_or(-1s));
  EXPECT_EQ(gaps, (std::vector<std::chrono::seconds>{10s, 20s, 40s}));
  EXPECT_EQ(lines_with("the next transcription session is asked for in").back(),
            "info brunq_desktop_lib::recorder the next transcription session is asked for in 40 s");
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
