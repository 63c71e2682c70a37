// Toolkit state shared by the windows of one GtkHost (internal to this folder).
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "host/assets.h"

namespace brunq::host::gtk {

inline constexpr const char* kScheme = "brunq-ui";
inline constexpr const char* kOriginUrl = "brunq-ui://localhost/";
inline constexpr const char* kMessageHandler = "brunq";
// The host's own script world: its probe is invisible to the pages.
inline constexpr const char* kHostWorld = "brunq-host";
inline constexpr const char* kHostHandler = "brunqHost";

struct WebState {
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* data_manager = nullptr;
  AssetTable assets;
  std::string data_dir;

  ~WebState();
};

// Creates the web context with persistent data under `data_dir` and the asset scheme.
void init_web_state(WebState& state, const AssetTable& assets, const std::string& data_dir);

}  // namespace brunq::host::gtk
