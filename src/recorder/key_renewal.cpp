#include "recorder/key_renewal.h"

#include <boost/asio/multiple_exceptions.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "api/api_client.h"
#include "base/log.h"
#include "base/wake_signal.h"
#include "recorder/log_targets.h"

namespace brunq::recorder {

namespace {

using transcription::SessionRenewalCall;
using Seconds = std::chrono::seconds;

// Why the wait for the next renewal ended.
struct WaitEnd {
  enum Kind { scheduled, called, jumped } kind = scheduled;
  unsigned reasons = 0;  // called: SessionRenewalCall reasons
  Seconds drift{0};      // jumped: how far the wall clock moved beyond the steady clock
};

// How the current key is named in the log: by its expiry, never by itself.
std::string key_name(const KeyLease& lease) {
  return lease.expires_at ? "the key expiring at " + *lease.expires_at : std::string("the key of unknown expiry");
}

class Renewal {
 public:
  Renewal(base::TaskClock& clock, std::shared_ptr<SessionRenewalCall> streams, const KeyRenewalWaits& waits)
      : clock_(clock), streams_(std::move(streams)), waits_(waits) {}

  // Sleeps until `due` on the steady clock, waking every `check` to compare the clocks, or at a call.
  boost::asio::awaitable<WaitEnd> until(base::TaskClock::Monotonic due) {
    const auto wall_start = clock_.now();
    const auto mono_start = clock_.monotonic();
    for (;;) {
      if (streams_) {
        if (const unsigned reasons = streams_->take()) co_return WaitEnd{WaitEnd::called, reasons, {}};
      }
      const auto mono = clock_.monotonic();
      const auto drift = std::chrono::duration_cast<Seconds>((clock_.now() - wall_start) - (mono - mono_start));
      if (std::chrono::abs(drift) >= waits_.clock_jump) co_return WaitEnd{WaitEnd::jumped, 0, drift};
      if (mono >= due) co_return WaitEnd{};
      const auto slice = std::min<base::TaskClock::Duration>(due - mono, waits_.check);
      if (streams_) {
        // A cancelled race reports its losers' ends too: the first is the cancellation.
        try {
          co_await base::raised_or(streams_->signal(), clock_.sleep(slice));
        } catch (const boost::asio::multiple_exceptions& e) {
          std::rethrow_exception(e.first_exception());
        }
      } else {
        co_await clock_.sleep(slice);
      }
    }
  }

  // A renewal out of turn (called, or after a jump) keeps its distance from the last request. A provider that
  // cannot be reached is most likely down, not moved: while no stream connects, each such renewal doubles the
  // distance of the next, up to `unreachable_longest`.
  boost::asio::awaitable<void> keep_gap(const WaitEnd& end) {
    if (streams_ && streams_->take_connected()) unreachable_gap_ = waits_.called_gap;
    Seconds gap = waits_.called_gap;
    if (end.kind == WaitEnd::called && !(end.reasons & SessionRenewalCall::key_refused)) {
      gap = std::max(gap, unreachable_gap_);
      if (last_request_)
        unreachable_gap_ = std::min<Seconds>(2 * gap, std::max(waits_.unreachable_longest, waits_.called_gap));
    }
    if (!last_request_) co_return;
    const auto since = clock_.monotonic() - *last_request_;
    if (since < gap) {
      if (gap > waits_.called_gap)
        base::log::info(log_targets::recorder, "the next transcription session is asked for in {} s",
                        std::chrono::duration_cast<Seconds>(gap - since).count());
      co_await clock_.sleep(gap - since);
    }
  }

  void requested() { last_request_ = clock_.monotonic(); }

 private:
  base::TaskClock& clock_;
  std::shared_ptr<SessionRenewalCall> streams_;
  const KeyRenewalWaits& waits_;
  std::optional<base::TaskClock::Monotonic> last_request_;
  Seconds unreachable_gap_{waits_.called_gap};  // before the next renewal a provider out of reach calls for
};

void log_wait_end(const WaitEnd& end, const KeyLease& lease) {
  switch (end.kind) {
    case WaitEnd::scheduled:
      return;
    case WaitEnd::called:
      if (end.reasons & SessionRenewalCall::key_refused) {
        base::log::warn(log_targets::recorder, "the provider refused {}; asking for a new transcription session",
                        key_name(lease));
      } else {
        base::log::warn(log_targets::recorder,
                        "the provider could not be reached; asking for a new transcription session");
      }
      return;
    case WaitEnd::jumped:
      base::log::warn(log_targets::recorder,
                      "the clock moved {} s against the steady clock (a suspend or a clock change); renewing {}",
                      end.drift.count(), key_name(lease));
      return;
  }
}

}  // namespace

base::SystemTime service_time(std::optional<base::SystemTime> date, base::SystemTime now) {
  if (!date) return now;
  // In milliseconds: two times the clock holds may be further apart than its nanoseconds can count.
  using std::chrono::milliseconds;
  const auto off = std::chrono::floor<milliseconds>(*date) - std::chrono::floor<milliseconds>(now);
  if (std::chrono::abs(off) <= kBelievedDateOffset) return *date;
  base::log::warn(log_targets::recorder,
                  "the service's Date ({}) is {:.1f} h off this computer's clock; the computer's clock is used",
                  base::format_rfc3339(*date), std::chrono::duration<double, std::ratio<3600>>(off).count());
  return now;
}

Seconds renewal_wait(const KeyLease& lease, Seconds elapsed, const KeyRenewalWaits& waits) {
  if (!lease.expires_at) return waits.unknown_expiry;
  const auto expiry = base::parse_rfc3339(*lease.expires_at);
  if (!expiry) return waits.unknown_expiry;
  // In milliseconds, which hold any two times of the clock apart; duration_cast truncates toward zero.
  using std::chrono::milliseconds;
  const auto lifetime = std::chrono::duration_cast<Seconds>(std::chrono::floor<milliseconds>(*expiry) -
                                                            std::chrono::floor<milliseconds>(lease.issued));
  return std::max(waits.shortest, lifetime - elapsed - waits.lead);
}

boost::asio::awaitable<void> renew_transcription_key(std::string meeting_id, std::string endpoint_slug,
                                                     KeyLease lease, std::shared_ptr<api::ApiClient> client,
                                                     std::shared_ptr<transcription::StreamSettingsWriter> settings,
                                                     std::shared_ptr<std::atomic<bool>> in_person,
                                                     std::shared_ptr<SessionRenewalCall> streams,
                                                     base::TaskClock& clock, KeyRenewalWaits waits) {
  Renewal renewal(clock, std::move(streams), waits);
  // The steady time the current lease arrived.
  auto received = clock.monotonic();
  // A failed attempt: the next one comes after the shortest wait.
  auto failed = [&] {
    lease = KeyLease{base::format_rfc3339(clock.now() + waits.failed_expiry), clock.now()};
    received = clock.monotonic();
  };
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<Seconds>(clock.monotonic() - received);
    const Seconds wait = renewal_wait(lease, elapsed, waits);
    base::log::info(log_targets::recorder, "the transcription key is renewed in {} s", wait.count());
    const WaitEnd end = co_await renewal.until(clock.monotonic() + wait);
    log_wait_end(end, lease);
    if (end.kind != WaitEnd::scheduled) co_await renewal.keep_gap(end);

    nlohmann::json body = nlohmann::json::object();
    body["meeting_id"] = meeting_id;
    if (in_person && in_person->load()) body["in_person"] = true;
    renewal.requested();
    auto answer = co_await client->post_json_dated("/transcription/sessions", std::move(body));
    if (!answer.result) {
      base::log::warn(log_targets::recorder, "key renewal failed: {}", answer.result.error());
      failed();
      continue;
    }
    const nlohmann::json& session = *answer.result;
    const nlohmann::json* slug =
        session.is_object() && session.contains("endpoint_slug") ? &session["endpoint_slug"] : nullptr;
    if (!slug || !slug->is_string() || slug->get_ref<const std::string&>() != endpoint_slug) {
      base::log::warn(log_targets::recorder, "key renewal answered another endpoint ({}); keeping {}",
                      slug ? slug->dump() : std::string("null"), endpoint_slug);
      continue;
    }
    // An empty key would make every stream opened after it fail until the next renewal.
    const auto token = session.find("token");
    if (token == session.end() || !token->is_string()) {
      base::log::warn(log_targets::recorder, "key renewal failed: the answer has no token");
      failed();
      continue;
    }
    // The session's stream address goes with its key: a provider that moved is found at its new address.
    const auto url = session.find("url");
    const bool new_url = url != session.end() && url->is_string() && !url->get_ref<const std::string&>().empty();
    if (settings && *settings) {
      settings->modify([&](transcription::StreamSettings& s) {
        s.token = token->get<std::string>();
        if (new_url) s.url = url->get<std::string>();
      });
    }
    const auto expiry = session.find("expires_at");
    lease = KeyLease{std::nullopt, service_time(answer.date, clock.now())};
    received = clock.monotonic();
    if (expiry != session.end() && expiry->is_string()) lease.expires_at = expiry->get<std::string>();
    if (end.kind != WaitEnd::scheduled) {
      base::log::info(log_targets::recorder, "transcription session renewed: {} is in use now", key_name(lease));
    }
  }
}

}  // namespace brunq::recorder
