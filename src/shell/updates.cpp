/*
 * Carries an update from the feed to the restart. A pass reads the feed, downloads a newer package
 * into memory, verifies it and leaves it in the slot; installing takes it out, verifies it again,
 * replaces the program and restarts. The slot's mutex guards the pending update and is not held
 * across the download or the installation, so others can ask for the state meanwhile. Passes are
 * started by the timed task or on demand, and both use the same coroutine.
 */
#include "shell/updates.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <variant>

#include "base/build_config.h"
#include "base/coro.h"
#include "base/coroutine_frame_warning.h"
#include "base/log.h"
#include "base/test_settings.h"
#include "shell/log_targets.h"
#include "shell/update_signature.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::shell {

namespace {

std::string optional_size(std::optional<std::uint64_t> n) { return n ? fmt::format("Some({})", *n) : "None"; }

// Shared by the body callback and the stall watchdog. The watchdog reads only the atomic counter
// while bytes arrive; the buffer and the refusal are read by the pass after the race between the
// two is over.
struct Download {
  std::vector<std::uint8_t> bytes;
  std::atomic<std::uint64_t> received{0};
  std::uint64_t last_progress = 0;
  std::optional<std::string> refused;  // why the body was cut off
};

// Fails with the stall text once a whole period of the clock passes without a byte.
asio::awaitable<std::string> stall_watchdog(std::shared_ptr<Download> download, base::TaskClock& clock,
                                            std::chrono::milliseconds period) {
  // Starting from zero makes a first period without a byte count as a stall. If two ticks in a row
  // read 500, the download has stalled; one new byte in between keeps it going. The stall is
  // therefore noticed between one and two periods after the last byte.
  std::uint64_t at_last_tick = 0;
  for (;;) {
    co_await clock.sleep(period);
    const std::uint64_t now = download->received.load();
    if (now == at_last_tick) co_return fmt::format("download stalled at {} bytes", now);
    at_last_tick = now;
  }
}

}  // namespace

std::string release_key() {
#ifdef BRUNQ_TEST_BUILD
  if (auto key = base::test_setting("BRUNQ_TEST_UPDATE_KEY")) return *key;
#endif
  return std::string(base::build::kUpdateKey);
}

// A valid signature alone shows only that the key signed these bytes. The further checks link the
// signed file name to the served name, that name to the announced version, and the version to the
// running one. Without them an older signed package listed under a new version number would pass.
std::expected<void, std::string> verify_release(std::span<const std::uint8_t> package, const UpdateRecord& record,
                                                std::string_view public_key, std::string_view running_version) {
  BRUNQ_TRY(std::string comment, verify_update_signature(package, record.signature, public_key));
  const std::string served = served_file_name(record.url);
  const auto signed_name = signed_file_name(comment);
  if (!signed_name) return std::unexpected("the package's signature names no file");
  if (*signed_name != served)
    return std::unexpected(fmt::format("the package was signed as {}, not as the served {}", *signed_name, served));
  std::string_view version = record.version;
  if (version.starts_with('v')) version.remove_prefix(1);
  // For "v1.4.0" the name must begin with "brunq-1.4.0-linux-x86_64". It is a prefix test, so
  // whatever follows, such as an AppImage ending, is accepted.
  if (!served.starts_with(fmt::format("brunq-{}-linux-x86_64", version)))
    return std::unexpected(fmt::format("the package {} is not the release {}", served, record.version));
  auto offered = parse_semver(version);
  auto running = parse_semver(running_version);
  // Compared again although the feed reader did so, because installing runs this later with the
  // running version it is given.
  if (!offered || !running || compare_semver(*offered, *running) <= 0)
    return std::unexpected(fmt::format("the release {} is not newer than {}", record.version, running_version));
  return {};
}

asio::awaitable<nlohmann::json> pending_update(UpdateSlot& slot) {
  auto lock = co_await slot.mutex.lock();
  if (!slot.pending) co_return nlohmann::json(nullptr);
  co_return nlohmann::json{{"version", slot.pending->record.version}};
}

asio::awaitable<std::expected<void, std::string>> check_and_download(UpdateSlot& slot, UpdatePassSettings settings) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (settings.public_key.empty()) co_return std::unexpected("this build has no release key");
  if (!is_https_url(settings.feed_url)) co_return std::unexpected("the release feed is not https");
  api::HttpOptions options = settings.http;
  // The one limit serves three times: for connecting, for the whole feed request and as the
  // watchdog's period.
  options.connect_timeout = settings.limit;
  api::HttpClient http(options);

  api::HttpRequest feed_request;
  feed_request.url = settings.feed_url;
  feed_request.headers.push_back(api::HttpHeader{"Accept", "application/json"});
  feed_request.follow_redirects = true;
  feed_request.https_only = true;
  feed_request.total_timeout = settings.limit;
  auto feed = co_await http.perform(std::move(feed_request));
  if (!feed) co_return std::unexpected(feed.error().message);
  BRUNQ_CO_TRY(std::optional<UpdateRecord> release,
               read_release_feed(feed->status, feed->body, settings.running_version, settings.platform));
  if (!release) {
    base::log::info(log_targets::updates, "updates: up to date");
    co_return std::expected<void, std::string>{};
  }
  UpdateRecord record = std::move(*release);
  {
    auto lock = co_await slot.mutex.lock();
    // The same version already waits, so nothing is downloaded and no second ready event is sent.
    // The versions are compared as text. The lock ends with this block, before the long download.
    if (slot.pending && slot.pending->record.version == record.version) co_return std::expected<void, std::string>{};
  }

  base::log::info(log_targets::updates, "updates: downloading {}", record.version);
  auto download = std::make_shared<Download>();
  api::HttpRequest request;
  request.url = record.url;
  request.follow_redirects = true;
  request.https_only = true;
  request.total_timeout = std::chrono::milliseconds(0);  // large packages on slow links: only stalls end it
  request.on_sized_chunk = [download](long status, std::optional<std::uint64_t> announced, std::string_view chunk) {
    if (status < 200 || status > 299) return true;  // an error body is not the package; the status decides
    // An announced size over the limit stops the transfer before anything is stored. The sum
    // covers a missing or too small announcement, and being taken before the insert it keeps the
    // buffer within the limit.
    if ((announced && *announced > kMaxPackageBytes) || download->bytes.size() + chunk.size() > kMaxPackageBytes) {
      download->refused = fmt::format("the package is larger than {} bytes", kMaxPackageBytes);
      return false;
    }
    download->bytes.insert(download->bytes.end(), chunk.begin(), chunk.end());
    // fetch_add returns the count before the addition, so the chunk is added once more to get the
    // new total.
    const std::uint64_t total = download->received.fetch_add(chunk.size()) + chunk.size();
    if (total - download->last_progress >= kProgressStepBytes) {
      download->last_progress = total;
      base::log::info(log_targets::updates, "updates: {} of {} bytes", total, optional_size(announced));
    }
    return true;
  };
  // Lives in this coroutine's frame, so the reference the watchdog holds stays valid for the whole
  // race.
  base::RealClock real_clock;
  base::TaskClock& clock = settings.clock ? *settings.clock : real_clock;
  auto watchdog = stall_watchdog(download, clock, settings.limit);
  auto transfer = http.perform(std::move(request));
  // Neither side runs before this line. The first to finish cancels the other, and index 1 means
  // that the watchdog won.
  auto raced = co_await (std::move(transfer) || std::move(watchdog));
  if (raced.index() == 1) co_return std::unexpected(std::get<1>(std::move(raced)));
  auto answer = std::get<0>(std::move(raced));
  // Tested before the transfer's own result, so a package cut off for its size is reported as too
  // large and not as a broken transfer.
  if (download->refused) co_return std::unexpected(*download->refused);
  if (!answer) co_return std::unexpected(answer.error().message);
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(fmt::format("Download request failed with status: {}", answer->status));
  base::log::info(log_targets::updates, "updates: download finished");

  // Nothing reaches the slot without passing this.
  BRUNQ_CO_TRY_VOID(verify_release(download->bytes, record, settings.public_key, settings.running_version));
  base::log::info(log_targets::updates, "updates: {} downloaded and verified", record.version);

  // Copied now because the record is moved into the slot before the event needs its version.
  const std::string version = record.version;
  {
    auto lock = co_await slot.mutex.lock();
    slot.pending = PendingUpdate{std::move(record), std::move(download->bytes)};
  }
  // Sent after the slot is filled and unlocked, so a receiver that asks for the pending update at
  // once finds it.
  if (settings.emit_ready) settings.emit_ready(nlohmann::json{{"version", version}});
  co_return std::expected<void, std::string>{};
}

asio::awaitable<nlohmann::ordered_json> check_for_updates(UpdateSlot& slot,
                                                          std::optional<UpdatePassSettings> settings) {
  nlohmann::ordered_json answer;
  if (!settings) {
    answer["result"] = "unavailable";
    co_return answer;
  }
  auto pass = co_await check_and_download(slot, std::move(*settings));
  // The reason goes only to the log; the caller learns just that the pass failed.
  if (!pass) {
    base::log::warn(log_targets::updates, "updates: {}", pass.error());
    answer["result"] = "failed";
    co_return answer;
  }
  auto lock = co_await slot.mutex.lock();
  // A successful pass does not say whether it found anything, so the slot decides. A package left
  // by an earlier pass also counts as ready, even if this pass found nothing newer.
  if (slot.pending) {
    answer["result"] = "ready";
    answer["version"] = slot.pending->record.version;
  } else {
    answer["result"] = "up_to_date";
  }
  co_return answer;
}

asio::awaitable<std::expected<void, std::string>> install_update(UpdateSlot& slot, InstallDeps deps) {
  slot.installing.store(true);
  // Clears the flag on each way out, early returns and exceptions included, unless the restart
  // succeeded.
  struct ClearUnlessRestarted {
    std::atomic<bool>& flag;
    bool restarted = false;
    ~ClearUnlessRestarted() {
      if (!restarted) flag.store(false);
    }
  } flag{slot.installing};

  bool recording = false;
  // Asked before the lock is taken, so the slot is not blocked while the answer is awaited.
  if (deps.recording_active) recording = co_await deps.recording_active();
  std::optional<PendingUpdate> update;
  {
    auto lock = co_await slot.mutex.lock();
    if (recording) co_return std::unexpected(std::string(kInstallRecording));
    if (!slot.pending) co_return std::unexpected(std::string(kInstallNothingReady));
    update = std::move(slot.pending);
    // Moving from an optional leaves it engaged, so without the reset the slot would still seem to
    // hold an update. Emptied, it makes a second install answer that nothing is ready.
    slot.pending.reset();
  }

  // Bytes that no longer verify are dropped. A verified package that could not be installed (a folder the user
  // cannot write, say) waits again, unless a newer one took the slot meanwhile, and the answer says why.
  if (auto verified = verify_release(update->package, update->record, deps.public_key, deps.running_version);
      !verified) {
    base::log::error(log_targets::updates, "updates: install failed: {}", verified.error());
    co_return std::unexpected(std::string(kInstallNothingReady));
  }
  // The failure stands when there is no installer, and the package then goes back to the slot like
  // after any failed installation.
  std::expected<void, std::string> installed = std::unexpected("this copy of the program cannot be replaced");
  if (deps.installer) installed = deps.installer->install(update->package);
  if (!installed) {
    base::log::error(log_targets::updates, "updates: install failed: {}", installed.error());
    auto lock = co_await slot.mutex.lock();
    if (!slot.pending) slot.pending = std::move(update);
    co_return std::unexpected(installed.error());
  }
  update.reset();  // installed: the bytes are not needed any more

  base::log::info(log_targets::updates, "updates: installed; restarting");
  auto restarted = deps.restarter ? deps.restarter->restart()
                                  : std::expected<void, std::string>(std::unexpected("no restart on this host"));
  if (!restarted) {
    base::log::error(log_targets::updates, "updates: restart failed: {}", restarted.error());
    // The package is already installed and its bytes are gone, so there is nothing to put back
    // into the slot.
    co_return std::unexpected(std::string(kInstallNothingReady));
  }
  flag.restarted = true;
  co_return std::expected<void, std::string>{};
}

// Waits 20 seconds, then runs passes for as long as the task lives: the next one follows after a
// day (86,400 s) on success, which includes being up to date, and after an hour (3,600 s) on
// failure. The settings are fetched anew for each pass, so a change between passes takes effect.
asio::awaitable<void> update_task(UpdateSlot& slot, std::function<UpdatePassSettings()> settings, UpdateSleep sleep) {
  co_await sleep(std::chrono::seconds(20));
  for (;;) {
    auto pass = co_await check_and_download(slot, settings());
    if (pass) {
      co_await sleep(std::chrono::seconds(86'400));
    } else {
      base::log::warn(log_targets::updates, "updates: {}", pass.error());
      co_await sleep(std::chrono::seconds(3'600));
    }
  }
}

}  // namespace brunq::shell

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END
