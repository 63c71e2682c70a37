// The transcription-key renewal of a running recording: shortly before the provider key expires, asks the
// service for a fresh transcription session and puts its key (and stream address) into the streams' settings,
// so every provider stream opened afterwards authenticates with a valid key.
//
// The key's lifetime is its expiry against the time it was issued, on the key's own scale (service_time): the
// service's time of the answer (the HTTP "Date") where the computer's clock is off, the computer's where the
// Date is; counted on the steady clock from the answer's arrival. The steady clock stops during a suspend: the wall clock moving on further than it (a resume, or a
// clock change) renews at once, and so does a stream's call (a refused key, a provider that cannot be reached).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/task_clock.h"
#include "base/time.h"
#include "transcription/stream_settings.h"

namespace brunq::api {
class ApiClient;
}

namespace brunq::recorder {

// The fixed waits of the renewal, in one place.
struct KeyRenewalWaits {
  std::chrono::seconds lead{120};             // renew this long before the key expires
  std::chrono::seconds shortest{30};          // the shortest wait between scheduled attempts
  std::chrono::seconds unknown_expiry{3480};  // the wait when the expiry is absent or not RFC 3339
  std::chrono::seconds failed_expiry{150};    // the expiry assumed after a failed renewal
  std::chrono::seconds check{10};             // how often the wall clock is compared with the steady clock
  std::chrono::seconds clock_jump{5};         // wall-clock progress this far off the steady clock's: a jump
  std::chrono::seconds called_gap{10};        // the shortest time between a renewal and one out of turn
  // A provider that cannot be reached: the time between renewals it calls for doubles from `called_gap` up to
  // this, and starts again from `called_gap` once a stream has connected.
  std::chrono::seconds unreachable_longest{320};
};

// A key as the service gave it: its expiry as the service wrote it (RFC 3339), and the service's time of the
// answer (its "Date"; the computer's clock when it gave none).
struct KeyLease {
  std::optional<std::string> expires_at;
  base::SystemTime issued;
};

// The least an answer's "Date" set aside is off the computer's clock to be logged.
inline constexpr std::chrono::minutes kWarnedDateOffset{5};

// The time a key expiring at `expires_at` was issued, on the key's own scale: the service's "Date" of the
// answer (`date`) or the computer's clock `now`, whichever is later (the shorter life: a key renewed early costs
// a request, one renewed late fails the streams), unless the key would be due for renewal as soon as it arrives
// from that time and not from the other. `now` without a Date or a readable expiry. A Date set aside that is
// kWarnedDateOffset or more off the computer's clock is logged with how far off it was.
base::SystemTime service_time(std::optional<base::SystemTime> date, base::SystemTime now,
                              const std::optional<std::string>& expires_at, const KeyRenewalWaits& waits = {});

// The wait before the next renewal, `elapsed` after the lease arrived: the larger of `shortest` and (whole
// seconds of the key's lifetime, toward zero) − `elapsed` − `lead`; `unknown_expiry` when the expiry is absent
// or not RFC 3339.
std::chrono::seconds renewal_wait(const KeyLease& lease, std::chrono::seconds elapsed,
                                  const KeyRenewalWaits& waits = {});

// Runs until cancelled: waits (on `clock`; after answered keys that were due at once, one after another, at
// least `shortest` doubled for each but the first, up to `unreachable_longest`), then POSTs "/transcription/sessions" for `meeting_id`, with
// "in_person": true while `in_person` is set. An answer for `endpoint_slug` with a token replaces the settings'
// token, and its stream address when it gives one; anything else keeps the key and tries again. A call of
// `streams`, or a jump of the wall clock, renews at once (but not within `called_gap` of the last request; for
// a provider that cannot be reached, not within a gap that doubles with each such renewal until a stream
// connects).
// Cancelling it drops a request in flight.
boost::asio::awaitable<void> renew_transcription_key(std::string meeting_id, std::string endpoint_slug,
                                                     KeyLease lease, std::shared_ptr<api::ApiClient> client,
                                                     std::shared_ptr<transcription::StreamSettingsWriter> settings,
                                                     std::shared_ptr<std::atomic<bool>> in_person,
                                                     std::shared_ptr<transcription::SessionRenewalCall> streams,
                                                     base::TaskClock& clock, KeyRenewalWaits waits = {});

}  // namespace brunq::recorder
