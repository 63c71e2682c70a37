// One update pass: read the release feed, download a newer release into memory, verify its signature and
// keep it as the pending update until it is installed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_client.h"
#include "base/async_mutex.h"
#include "base/task_clock.h"
#include "host/restart.h"
#include "host/update_install.h"
#include "shell/update_feed.h"

namespace brunq::shell {

namespace asio = boost::asio;

inline constexpr std::string_view kUpdateReadyEvent = "brunq://update-ready";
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
  // Set while install_update decides, verifies, installs and restarts: no recording may start then. A start
  // reads it while it holds the recorder's session slot, after which install_update's query of the recorder
  // sees that recording.
  std::atomic<bool> installing{false};
};

struct UpdatePassSettings {
  std::string feed_url;
  std::string public_key;       // base64 of the minisign public-key file
  std::string running_version;  // semantic version of this program
  std::string platform;         // the feed's platform key
  api::HttpOptions http;        // the connect limit and the user agent; the total limit is set here
  std::chrono::milliseconds limit{60'000};  // the feed request's total, and the download's stall period
  base::TaskClock* clock = nullptr;  // the stall watchdog's clock; none: the real one
  std::function<void(const nlohmann::json& payload)> emit_ready;  // "brunq://update-ready"
};

// The release key: the build's, or in test builds BRUNQ_TEST_UPDATE_KEY when set.
std::string release_key();

// Whether `package` may be installed as the release `record` names: signed by the release key, its signature's
// "file:" naming the package file as served (served_file_name of the record's URL), that name carrying the
// release's version ("brunq-<version>-linux-x86_64…"), and that version newer than `running_version`. Binds
// what was signed to the feed's version, so an older signed package cannot pass for a newer release.
std::expected<void, std::string> verify_release(std::span<const std::uint8_t> package, const UpdateRecord& record,
                                                std::string_view public_key, std::string_view running_version);

// {"version": …} of the pending update, or null.
asio::awaitable<nlohmann::json> pending_update(UpdateSlot& slot);

// One pass: up to date, the same version already pending, or a newer release downloaded, verified, stored
// and announced. Fails with a text; the slot is then untouched.
asio::awaitable<std::expected<void, std::string>> check_and_download(UpdateSlot& slot, UpdatePassSettings settings);

// `check_for_updates`: {"result":"unavailable"} without a feed, "failed" when the pass fails (logged as the
// warning "updates: {}"), else "ready" with the version of whatever update is pending, or "up_to_date".
asio::awaitable<nlohmann::ordered_json> check_for_updates(UpdateSlot& slot,
                                                          std::optional<UpdatePassSettings> settings);

// Waits for the given time on the task clock.
using UpdateSleep = std::function<asio::awaitable<void>(std::chrono::seconds)>;

// A pass 20 s after the start, then 86,400 s after a successful pass or 3,600 s after a failed one (logged as
// the warning "updates: {}"), counted from the pass's end. Runs until the process ends.
asio::awaitable<void> update_task(UpdateSlot& slot, std::function<UpdatePassSettings()> settings, UpdateSleep sleep);

// What an install needs: whether a recording exists, the installer, the restarter, the release key and the
// running version.
struct InstallDeps {
  std::function<asio::awaitable<bool>()> recording_active;
  std::shared_ptr<host::Installer> installer;
  std::shared_ptr<host::Restarter> restarter;
  std::string public_key;
  std::string running_version;
};

inline constexpr std::string_view kInstallRecording = "recording";
inline constexpr std::string_view kInstallNothingReady = "nothing_ready";

// `install_update`: refused with kInstallRecording while a recording exists (the update keeps waiting), with
// kInstallNothingReady when nothing waits. Else the update is taken out of the slot, verified again
// (verify_release), installed and the program restarted; the real restart does not return. A failed
// verification or restart is logged (error "updates: install failed: {}" or "updates: restart failed: {}"), the
// update dropped, and answered kInstallNothingReady. A failed install is logged the same way, the update waits
// again (unless a newer one took its place) and the answer is the installer's error text. `installing` is set
// for the whole decision and cleared unless the restart succeeded.
asio::awaitable<std::expected<void, std::string>> install_update(UpdateSlot& slot, InstallDeps deps);

}  // namespace brunq::shell
