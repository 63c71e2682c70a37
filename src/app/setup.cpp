#include "app/setup.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "app/background_tasks.h"
#include "app/backend.h"
#include "app/deep_links.h"
#include "app/log_targets.h"
#include "base/build_config.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "base/test_settings.h"
#include "host/host_config.h"
#include "analytics/analytics.h"
#include "host/log_targets.h"
#include "shell/log_targets.h"
#include "shell/tray.h"
#include "commands/language_commands.h"
#include "content/take_recovery.h"
#include "core/app_state.h"
#include "store/language.h"
#include "store/library.h"
#include "store/log_targets.h"
#include "store/preferences.h"
#include "store/preferences_cache.h"

namespace brunq::app {

using core::AppConfig;
using core::AppState;

namespace {

using nlohmann::json;

// The application data folder; none when it cannot be resolved.
std::optional<std::filesystem::path> data_folder() {
  auto folder = base::app_data_dir();
  if (folder.empty() || !folder.is_absolute()) return std::nullopt;
  return folder;
}

void open_library(AppState& state) {
  auto folder = data_folder();
  if (!folder) return;
  // Test builds only (BRUNQ_TEST_NO_LIBRARY=1): start as if the library could not be opened.
  if (base::run_without_library()) {
    base::log::error(store::log_targets::store, "store: no local library this run ({}); recording works without it",
                     "withheld by BRUNQ_TEST_NO_LIBRARY");
    state.start_notices.library(store::LibraryOpening{.outcome = store::LibraryOutcome::unavailable});
    return;
  }
  base::remove_stale_temporaries(*folder);
  const auto started = std::chrono::steady_clock::now();
  auto opening = store::open_library_for_start(*folder);
  state.start_notices.library(opening);
  if (opening.store) state.store.set(std::move(opening.store));
  base::log::debug(base::log::kStartupTarget, "startup: library open in {} ms",
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
}

// SQLite's quick_check of the open library, on the blocking pool: damage inside the file (which opening
// does not read) is found once per start, and the library is then set aside at the next one. Only a finding
// of corruption counts: a check that could not run (busy, I/O error) says nothing about the file.
void check_library_later(Backend& backend) {
  auto store = backend.state()->local_store();
  auto folder = data_folder();
  if (!store || !folder) return;
  boost::asio::post(backend.runtime().blocking_pool(), [store, library = *folder / store::kLibraryFileName] {
    auto r = store::quick_check_library(library);
    if (!r && store::is_corruption_error(r.error())) store->mark_damaged(r.error());
  });
}

void apply_saved_language(AppState& state) {
  auto saved = store::load_saved_language();
  if (saved.shown && store::is_valid_locale(*saved.shown)) commands::apply_shown_language(state, *saved.shown);
}

void make_tray(Backend& backend) {
  if (auto r = shell::create_tray(backend); !r) throw std::runtime_error("tray: " + r.error().message);
  shell::refresh_tray(backend);
}

void start_background_tasks(Backend& backend) {
  if (!backend.state()->config.update_feed)
    base::log::info(shell::log_targets::updates, "updates: no feed for this build");
  else
    backend.tasks().spawn(backend, kUpdatesTask);
  for (auto name : {kCallsTask, kCalendarTask, kTakesTask, kUnfinishedTask, kUploadsTask})
    backend.tasks().spawn(backend, name);
}

void start_analytics(Backend& backend) {
  AppState& state = *backend.state();
  if (!state.analytics.project_key) return;
  if (auto folder = data_folder()) prepare_analytics(state, *folder);
  // The flush task makes its own HTTP client (20 s per request) and sleeps on the runtime's clock.
  backend.tasks().spawn(backend, kAnalyticsFlushTask);
}

std::optional<std::string> read_anonymous_id(const std::filesystem::path& file) {
  auto text = base::read_file(file);
  if (!text) return std::nullopt;
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("anonymous_id");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<json> read_queue_file(const std::filesystem::path& file) {
  auto text = base::read_file(file);
  if (!text) return {};
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return {};
  return v.get<std::vector<json>>();
}

}  // namespace

bool check_identifier(std::string_view host_identifier, std::string_view app_id) {
  if (host_identifier == app_id) return true;
  base::log::error(host::log_targets::desktop_lib,
                   "identifier {} doesn't match app id {}; the host configuration of this environment "
                   "(src/host/host_config.cpp) must carry the app id of the environment the build was made for "
                   "(BRUNQ_ENVIRONMENT)",
                   host_identifier, app_id);
  return false;
}

void apply_login_item_default(const std::function<host::HostResult<void>()>& enable,
                              bool capture_protection_supported) {
  std::lock_guard lock(store::preferences_load_lock());
  std::error_code ec;
  const bool first_file = !std::filesystem::exists(store::preferences_path(), ec);
  store::SavedPreferences saved = store::load_preferences();
  if (saved.login_item_default_applied) return;
  // Saved before enabling: the default is tried once per installation, even when enabling fails.
  saved.login_item_default_applied = true;
  // A new file does not ask for a protection this desktop cannot give.
  const bool unprotectable = first_file && !capture_protection_supported;
  if (unprotectable) saved.settings.panel_hidden_from_share = false;
  if (auto r = store::save_preferences(saved); !r) {
    base::log::warn(log_targets::preferences, "couldn't save preferences.json: {}", r.error().message());
  } else if (unprotectable) {
    store::cache_preferences(saved.settings);
  }
  if (auto r = enable(); !r) base::log::warn(log_targets::preferences, "launch at login: {}", r.error().message);
}

bool load_analytics_files(AppState& state, const std::filesystem::path& folder) {
  analytics::AnalyticsState& analytics = state.analytics;
  auto identity_file = folder / "analytics.json";
  bool fresh = false;
  auto id = read_anonymous_id(identity_file);
  if (!id) {
    id = base::new_uuid_v4();
    fresh = true;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    (void)base::write_file_atomic(identity_file, json{{"anonymous_id", *id}}.dump());
  }
  if (auto g = analytics.identity.lock()) (*g)->anonymous_id = *id;
  if (auto g = analytics.identity_path.lock()) **g = identity_file;

  auto queue_file = folder / "analytics-queue.json";
  std::vector<json> loaded = read_queue_file(queue_file);
  if (auto g = analytics.queue_path.lock()) **g = queue_file;
  if (auto queue = analytics.queue.lock()) {
    std::vector<json>& q = **queue;
    loaded.insert(loaded.end(), std::make_move_iterator(q.begin()), std::make_move_iterator(q.end()));
    q = std::move(loaded);
    analytics::save_analytics_queue(analytics, q);
  }
  return fresh;
}

void prepare_analytics(AppState& state, const std::filesystem::path& folder) {
  if (load_analytics_files(state, folder)) analytics::capture_event(state.analytics, "Application Installed", json::object());
}

void run_setup(Backend& backend) {
  host::Host& host = backend.host();
  AppState& state = *backend.state();
  const AppConfig& config = state.config;

  open_library(state);
  check_library_later(backend);
  // Before any take of this run can encode.
  if (auto folder = data_folder()) content::remove_encoder_leftovers(*folder);
  apply_saved_language(state);
  make_tray(backend);
  base::log::debug(base::log::kStartupTarget, "startup: tray made");
  check_identifier(host::host_config().identifier, config.app_id);
  apply_login_item_default([&host] { return host.set_autostart(true); }, host.capture_protection_supported());
  // The preferences were read by now (the step above reads them at least): one set aside is told once.
  if (store::preferences_set_aside()) state.start_notices.preferences_reset();
  start_background_tasks(backend);
  start_analytics(backend);
  base::log::debug(base::log::kStartupTarget, "startup: background tasks started");

  // The deep-link scheme follows the executable wherever it is now.
  if (auto r = host.register_url_scheme(config.app_id); !r)
    base::log::warn(host::log_targets::desktop_lib, "couldn't register {}://: {}", config.app_id, r.error().message);
  backend.install_deep_link_handler();
  base::log::debug(base::log::kStartupTarget, "startup: deep links registered");
  // A link that started the program opens as one a later launch hands over; the main page takes the route once
  // it listens.
  open_launch_link(backend);

  // Started at login: run from the tray (when there is a tray icon to come back through).
  const auto& args = backend.args();
  if (std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--background") != args.end() &&
      backend.tray_reachable()) {
    if (auto main = host.window("main")) (void)main->hide();
  }
}

}  // namespace brunq::app
