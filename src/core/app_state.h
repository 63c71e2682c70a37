// The shared application state: each subsystem's own state type, aggregated. Created once by the composition
// root and shared by the commands, the handlers, the background tasks and the recording threads.
//
// The states of api and analytics are held by value. The recorder and the subsystems above core own their state
// types in their own folders; AppState holds each through a pointer to a declared type, which the composition
// root makes, so core includes none of them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics_state.h"
#include "api/sign_in_state.h"
#include "base/poisonable.h"
#include "base/set_once.h"
#include "base/wake_signal.h"
#include "core/config.h"
#include "core/start_notices.h"
#include "native/platform.h"

namespace brunq::api {
class ApiClient;
}
namespace brunq::store {
class Store;
}
namespace brunq::recorder {
struct Recorder;
}
namespace brunq::content {
struct ContentState;
}
namespace brunq::awareness {
struct AwarenessState;
}
namespace brunq::shell {
struct ShellState;
}

namespace brunq::core {

class AppState {
 public:
  AppState(AppConfig config, std::shared_ptr<api::ApiClient> api_client, std::optional<std::string> analytics_key);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const AppConfig config;
  const std::shared_ptr<api::ApiClient> api_client;
  base::SetOnce<std::shared_ptr<store::Store>> store;
  api::SignInState sign_in;
  analytics::AnalyticsState analytics;
  // The native facilities of this run, shared by the recorder and the commands; made by the composition root
  // before the first command runs (members whose back end is not built stay empty).
  native::Platform platform;
  // The level meter's captures while one runs: the microphone's first, the system audio's second when it
  // started; empty (none) while no meter runs. Declared after `platform`, so the captures stop first.
  base::Poisonable<std::optional<std::vector<native::CaptureHandle>>> level_meter;
  // Made by the composition root before the first command runs.
  std::shared_ptr<recorder::Recorder> recorder;
  std::shared_ptr<content::ContentState> content;
  std::shared_ptr<awareness::AwarenessState> awareness;
  std::shared_ptr<shell::ShellState> shell;
  // Names the error-reporting client's user (none: no user); set by the composition root before the first
  // command runs, a no-op while error reporting is off.
  std::function<void(const std::optional<std::string>&)> error_reporting_user;
  // Raised when the active account changes, so the background upload task looks again at what is pending.
  base::WakeSignal uploads_wake;
  // What this start tells the user once in the main window.
  StartNotices start_notices;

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

// The analytics project key of an environment: none in development. Test builds take BRUNQ_TEST_ANALYTICS_KEY
// instead when it is set.
std::optional<std::string> analytics_key_for(Environment env);

}  // namespace brunq::core
