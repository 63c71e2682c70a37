#include "recorder/key_renewal.h"

#include <boost/asio/multiple_exceptions.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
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

namespace {

using std::chrono::milliseconds;

// The key's life from `issued` to its expiry, in milliseconds, which hold any two times of the clock apart.
milliseconds life_from(base::SystemTime issued, base::SystemTime expiry) {
  return std::chrono::floor<milliseconds>(expiry) - std::chrono::floor<milliseconds>(issued);
}

// A key that, issued at `issued`, would be renewed after the shortest wait: due as soon as it arrives.
bool due_at_once(base::SystemTime issued, base::SystemTime expiry, const KeyRenewalWaits& waits) {
  return life_from(issued, expiry) - waits.lead <= waits.shortest;
}

}  // namespace

base::SystemTime service_time(std::optional<base::SystemTime> date, base::SystemTime now,
                              const std::optional<std::string>& expires_at, const KeyRenewalWaits& waits) {
  const auto expiry = expires_at ? base::parse_rfc3339(*expires_at) : std::nullopt;
  if (!date || !expiry) return now;
  // One of the two clocks is off, and a key renewed early costs a request where one renewed late fails the
  // streams: the later issue time, the shorter life, is taken. The service hands out no key that is due at once,
  // so a scale on which it would be is the wrong one while the other gives the key a life.
  const auto [later, earlier] = std::minmax(*date, now, std::greater<>());
  const base::SystemTime issued =
      due_at_once(later, *expiry, waits) && !due_at_once(earlier, *expiry, waits) ? earlier : later;
  const auto off = life_from(now, *date);
  if (issued != *date && std::chrono::abs(off) >= kWarnedDateOffset) {
    base::log::warn(log_targets::recorder,
                    "the service's Date ({}) is {:.1f} h off this computer's clock; the computer's clock is used",
                    base::format_rfc3339(*date), std::chrono::duration<double, std::ratio<3600>>(off).count());
  }
  return issued;
}

Seconds renewal_wait(const KeyLease& lease, Seconds elapsed, const KeyRenewalWaits& waits) {
  if (!lease.expires_at) return waits.unknown_expiry;
  const auto expiry = base::parse_rfc3339(*lease.expires_at);
  if (!expiry) return waits.unknown_expiry;
  // duration_cast truncates toward zero.
  const auto lifetime = std::chrono::duration_cast<Seconds>(life_from(lease.issued, *expiry));
  return std::max(waits.shortest, lifetime - elapsed - waits.lead);
}

namespace {

// What became of one renewal request.
struct Renewed {
  enum Kind { taken, kept, failed } kind = failed;
  KeyLease lease;  // taken: the new key's
};

// POSTs "/transcription/sessions" for the meeting, with "in_person" while the flag is set.
boost::asio::awaitable<api::ApiClient::DatedResult> ask_for_session(api::ApiClient& client,
                                                                    const std::string& meeting_id,
                                                                    const std::atomic<bool>* in_person) {
  nlohmann::json body = nlohmann::json::object();
  body["meeting_id"] = meeting_id;
  if (in_person && in_person->load()) body["in_person"] = true;
  co_return co_await client.post_json_dated("/transcription/sessions", std::move(body));
}

// Puts the answered session's key (and its stream address, when it gives one) into the settings: an answer for
// another endpoint, or without a token, changes nothing.
Renewed take_session(const api::ApiClient::DatedResult& answer, const std::string& endpoint_slug,
                     transcription::StreamSettingsWriter* settings, base::SystemTime now,
                     const KeyRenewalWaits& waits) {
  if (!answer.result) {
    base::log::warn(log_targets::recorder, "key renewal failed: {}", answer.result.error());
    return {};
  }
  const nlohmann::json& session = *answer.result;
  const nlohmann::json* slug =
      session.is_object() && session.contains("endpoint_slug") ? &session["endpoint_slug"] : nullptr;
  if (!slug || !slug->is_string() || slug->get_ref<const std::string&>() != endpoint_slug) {
    base::log::warn(log_targets::recorder, "key renewal answered another endpoint ({}); keeping {}",
                    slug ? slug->dump() : std::string("null"), endpoint_slug);
    return {Renewed::kept, {}};
  }
  // An empty key would make every stream opened after it fail until the next renewal.
  const auto token = session.find("token");
  if (token == session.end() || !token->is_string()) {
    base::log::warn(log_targets::recorder, "key renewal failed: the answer has no token");
    return {};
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
  std::optional<std::string> expires_at;
  if (expiry != session.end() && expiry->is_string()) expires_at = expiry->get<std::string>();
  return {Renewed::taken, KeyLease{expires_at, service_time(answer.date, now, expires_at, waits)}};
}

// The scheduled waits of keys due as soon as they arrive, one after another: the shortest wait, doubled for
// each such key in a row up to `unreachable_longest`, so that a service handing out spent keys is not asked
// again and again at the shortest wait for the whole meeting.
class SpentKeys {
 public:
  explicit SpentKeys(const KeyRenewalWaits& waits) : waits_(waits) {}

  void answered(const KeyLease& lease) {
    if (renewal_wait(lease, Seconds{0}, waits_) > waits_.shortest) {
      backoff_ = Seconds{0};
    } else {
      const Seconds longest = std::max(waits_.unreachable_longest, waits_.shortest);
      backoff_ = backoff_ == Seconds{0} ? waits_.shortest : std::min<Seconds>(2 * backoff_, longest);
    }
  }
  Seconds backoff() const { return backoff_; }

 private:
  const KeyRenewalWaits& waits_;
  Seconds backoff_{0};
};

}  // namespace

boost::asio::awaitable<void> renew_transcription_key(std::string meeting_id, std::string endpoint_slug,
                                                     KeyLease lease, std::shared_ptr<api::ApiClient> client,
                                                     std::shared_ptr<transcription::StreamSettingsWriter> settings,
                                                     std::shared_ptr<std::atomic<bool>> in_person,
                                                     std::shared_ptr<SessionRenewalCall> streams,
                                                     base::TaskClock& clock, KeyRenewalWaits waits) {
  Renewal renewal(clock, std::move(streams), waits);
  SpentKeys spent(waits);
  auto received = clock.monotonic();  // the steady time the current lease arrived
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<Seconds>(clock.monotonic() - received);
    const Seconds wait = std::max(renewal_wait(lease, elapsed, waits), spent.backoff());
    base::log::info(log_targets::recorder, "the transcription key is renewed in {} s", wait.count());
    const WaitEnd end = co_await renewal.until(clock.monotonic() + wait);
    log_wait_end(end, lease);
    if (end.kind != WaitEnd::scheduled) co_await renewal.keep_gap(end);

    renewal.requested();
    const auto answer = co_await ask_for_session(*client, meeting_id, in_person.get());
    Renewed renewed = take_session(answer, endpoint_slug, settings.get(), clock.now(), waits);
    if (renewed.kind == Renewed::kept) continue;
    // A failed attempt: the next one comes after the shortest wait.
    if (renewed.kind == Renewed::failed)
      renewed.lease = KeyLease{base::format_rfc3339(clock.now() + waits.failed_expiry), clock.now()};
    else
      spent.answered(renewed.lease);
    lease = std::move(renewed.lease);
    received = clock.monotonic();
    if (renewed.kind == Renewed::taken && end.kind != WaitEnd::scheduled)
      base::log::info(log_targets::recorder, "transcription session renewed: {} is in use now", key_name(lease));
  }
}

}  // namespace brunq::recorder
