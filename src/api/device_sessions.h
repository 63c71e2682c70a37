// Links a session to this device: POST "/auth/device/sessions" with the device key, so that one request of
// the active session can later list every session signed in on this computer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "api/credentials.h"

namespace brunq::api {

class ApiClient;

// Sends the link through `client` with the body {} (or {"switched":true}) and the device key of `app_id`.
// With explicit `tokens` their access token is sent once as it is; without, the client's own session with its
// one refresh and resend. True when the service accepted it. No device key: false, nothing sent, nothing
// logged. A refused or failed link logs "device: link not made ({status})" at info level.
asio::awaitable<bool> link_device_session(ApiClient& client, std::string app_id, std::optional<Tokens> tokens,
                                          bool switched);

// Links the main client's active session once per run: its session id is the refresh token's "sid" (none, or
// signed out: nothing is sent). The id joins a process-wide set before the link is sent and leaves it when
// the link fails; an id already there ends the task unless `switched`. The link carries the session's tokens
// as they were when the task began.
asio::awaitable<void> device_sessions_task(std::shared_ptr<ApiClient> client, std::string app_id, bool switched);

}  // namespace brunq::api
