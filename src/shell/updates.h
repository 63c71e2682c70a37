// One update pass: read the release feed, download a newer release into memory, verify its signature and
// keep it as the pending update until it is installed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "base/async_mutex.h"
#include "shell/update_feed.h"

namespace brunq::shell {

namespace asio = boost::asio;

inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kProgressStepBytes = 1024 * 1024;

struct PendingUpdate {
  UpdateRecord record;
  std::vector<std::uint8_t> package;  // verified; never written to disk
};

// The pending-update slot. Its mutex is held only to compare, replace, read or take, never across a download,
// a verification or an install.
struct UpdateSlot {
  base::AsyncMutex mutex;
  std::optional<PendingUpdate> pending;  // guarded by mutex
};

struct UpdatePassSettings {
  std::string feed_url;
  std::string public_key;       // base64 of the minisign public-key file
  std::string running_version;  // semantic version of this program
  std::string platform;         // the feed's platform key
  api::HttpOptions http;        // the connect limit and the user agent; the total limit is set here
  std::chrono::milliseconds limit{60'000};  // the feed request's total, and the download's stall period
  std::function<void(const nlohmann::json& payload)> emit_ready;  // "brunq://update-ready"
};

// {"version": …} of the pending update, or null.
asio::awaitable<nlohmann::json> pending_update(UpdateSlot& slot);

// One pass: up to date, the same version already pending, or a newer release downloaded, verified, stored
// and announced. Fails with a text; the slot is then untouched.
asio::awaitable<std::expected<void, std::string>> check_and_download(UpdateSlot& slot, UpdatePassSettings settings);

}  // namespace brunq::shell
