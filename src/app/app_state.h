// The shared application state: independent slots, each with its own guard. Created once by start-up and
// shared by the commands, the handlers, the background tasks and the recording threads.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/config.h"
#include "base/async_mutex.h"
#include "base/notify.h"
#include "base/poisonable.h"
#include "base/set_once.h"

namespace brunq::api {
class ApiClient;
}
namespace brunq::store {
class Store;
}
namespace brunq::native {
class CaptureHandle;
}
namespace brunq::recorder {
struct RecordingSession;
struct TakeWriters;
}

namespace brunq::app {

struct RecorderSlots {
  // The running audio take's track writers; shared with the audio-bridge thread.
  std::shared_ptr<base::Poisonable<std::shared_ptr<recorder::TakeWriters>>> take_writers =
      std::make_shared<base::Poisonable<std::shared_ptr<recorder::TakeWriters>>>();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> in_person = std::make_shared<std::atomic<bool>>(false);
  // Lock order: `session` before `take_writers`.
  base::AsyncMutex session_mutex;
  std::shared_ptr<recorder::RecordingSession> session;  // guarded by session_mutex; null while idle
};

struct DownloadedUpdate {
  nlohmann::json descriptor;
  std::vector<std::uint8_t> bytes;
};

// Meeting awareness: the prompt card shown now and what the detection keeps between passes.
struct CallsState {
  std::optional<nlohmann::json> prompt_card;
  nlohmann::json seen = nlohmann::json::object();  // app key -> last seen (ms)
  nlohmann::json memory = nlohmann::json::object();
};

struct NotebookState {
  std::optional<std::string> meeting_id;
  std::string text;
  std::string from;
  std::uint64_t revision = 0;
};

struct AnalyticsState {
  explicit AnalyticsState(std::optional<std::string> key) : project_key(std::move(key)) {}
  const std::optional<std::string> project_key;
  base::Poisonable<std::vector<nlohmann::json>> queue;
  base::Poisonable<std::optional<std::string>> language;
  base::Poisonable<std::optional<std::string>> distinct_id;
  base::Poisonable<std::optional<std::filesystem::path>> identity_path;
  base::Poisonable<std::optional<std::filesystem::path>> queue_path;
};

struct PendingSignIn {
  std::string code_verifier;
  std::string code_challenge;
};

class AppState {
 public:
  AppState(AppConfig config, std::shared_ptr<api::ApiClient> api_client, std::optional<std::string> analytics_key);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const AppConfig config;
  const std::shared_ptr<api::ApiClient> api_client;
  RecorderSlots recorder;
  base::AsyncMutex downloaded_update_mutex;
  std::optional<DownloadedUpdate> downloaded_update;  // guarded by downloaded_update_mutex
  base::Poisonable<CallsState> calls;  // the "calls lock"
  base::AsyncMutex notebook_mutex;
  NotebookState notebook;  // guarded by notebook_mutex
  base::SetOnce<std::shared_ptr<store::Store>> store;
  base::Notify uploads_wake;
  AnalyticsState analytics;
  base::Poisonable<std::optional<std::string>> signed_in_user_id;
  base::Poisonable<std::optional<std::string>> signed_in_email;
  base::Poisonable<std::optional<std::string>> signed_in_organization_id;
  base::Poisonable<std::set<std::string>> removed_meetings;
  base::Poisonable<std::optional<PendingSignIn>> pending_sign_in;
  base::Poisonable<std::optional<std::vector<std::shared_ptr<native::CaptureHandle>>>> level_meter;

  // The local library, or null when this run has none (setup has not run or could not open it).
  std::shared_ptr<store::Store> local_store() const {
    auto p = store.get();
    return p ? *p : nullptr;
  }
};

// The active user's id; none when signed out or when the slot's lock is poisoned.
std::optional<std::string> active_user_id(AppState& state);
// The active workspace id; none when unknown or when the slot's lock is poisoned.
std::optional<std::string> current_organization_id(AppState& state);

// The analytics project key of an environment: none in development.
std::optional<std::string> analytics_key_for(Environment env);

}  // namespace brunq::app
