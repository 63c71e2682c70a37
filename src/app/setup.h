// The once-only setup, run on the main thread when the host's loop is ready: the local library, the saved
// language, the tray, the identifier check, the start-at-login default, the background tasks, analytics, the
// URL scheme, the deep-link handler and the start from login ("--background").
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "host/host.h"

namespace brunq::core {
class AppState;
}

namespace brunq::app {

class Backend;

// Throws when start-up cannot go on (the tray could not be made); the host then fails to start.
void run_setup(Backend& backend);

// The steps that stand on their own.

// Logs the error line when the host's identifier is not the application identifier; true when they match.
bool check_identifier(std::string_view host_identifier, std::string_view app_id);

// Once per installation: marks the default applied in "preferences.json", then calls `enable` (start at
// login on). Nothing happens when the flag is already set. Runs under the preferences load lock. The file it
// makes on a first start hides the panel from screen sharing only where `capture_protection_supported`.
void apply_login_item_default(const std::function<host::HostResult<void>()>& enable,
                              bool capture_protection_supported);

// Reads the anonymous id from "analytics.json" in `folder` (a new one is made and written when there is no
// usable one), loads "analytics-queue.json" in front of the events already queued and saves the queue.
// True when the id is new, i.e. this is a new installation.
bool load_analytics_files(core::AppState& state, const std::filesystem::path& folder);
// The analytics part of setup before the flush task: the files above, then "Application Installed" when the
// installation is new.
void prepare_analytics(core::AppState& state, const std::filesystem::path& folder);

}  // namespace brunq::app
