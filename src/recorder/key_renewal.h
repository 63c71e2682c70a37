// The transcription-key renewal of a running recording: shortly before the provider key expires, asks the
// service for a fresh one and puts it into the streams' settings, so every provider stream opened afterwards
// authenticates with a valid key.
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
  std::chrono::seconds shortest{30};          // the shortest wait between attempts
  std::chrono::seconds unknown_expiry{3480};  // the wait when the expiry is absent or not RFC 3339
  std::chrono::seconds failed_expiry{150};    // the expiry assumed after a failed renewal
};

// The wait before the next renewal: the larger of `shortest` and (whole seconds left until `expires_at`, toward
// zero) − `lead`; `unknown_expiry` when `expires_at` is absent or not RFC 3339.
std::chrono::seconds renewal_wait(const std::optional<std::string>& expires_at, base::SystemTime now,
                                  const KeyRenewalWaits& waits = {});

// Runs until cancelled: waits (on `clock`), then POSTs "/transcription/sessions" for `meeting_id`, with
// "in_person": true while `in_person` is set. An answer for `endpoint_slug` with a token replaces only the
// settings' token; anything else keeps the key and tries again. Cancelling it drops a request in flight.
boost::asio::awaitable<void> renew_transcription_key(std::string meeting_id, std::string endpoint_slug,
                                                     std::optional<std::string> expires_at,
                                                     std::shared_ptr<api::ApiClient> client,
                                                     std::shared_ptr<transcription::StreamSettingsWriter> settings,
                                                     std::shared_ptr<std::atomic<bool>> in_person,
                                                     base::TaskClock& clock, KeyRenewalWaits waits = {});

}  // namespace brunq::recorder
