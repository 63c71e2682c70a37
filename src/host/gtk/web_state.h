// Toolkit state shared by the windows of one GtkHost (internal to this folder).
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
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
  // Test builds under BRUNQ_TEST_AUTOMATION: the view a WebDriver session drives (the main window's), or null.
  WebKitWebView* automation_view = nullptr;
  // GL here is drawn by the CPU, so the opaque views paint without compositing (gl_is_software).
  bool software_gl = false;

  ~WebState();
};

// Whether GL on this machine would be drawn by the CPU: no DRM render node ("renderD<n>") under `dri_dir`, or
// Mesa told to use its software driver by LIBGL_ALWAYS_SOFTWARE (`always_software`, null when unset).
bool gl_is_software(const std::filesystem::path& dri_dir, const char* always_software);

// Creates the web context with persistent data under `data_dir` and the asset scheme.
void init_web_state(WebState& state, const AssetTable& assets, const std::string& data_dir);

// Whether the views of this process are made for a WebDriver session (test builds only).
bool automation_accepted();

// Whether the views offer the web inspector ("Inspect Element" in their context menu): in development and test
// builds only, never in a staging or production build made without tests.
bool developer_extras_on(int environment_id, bool test_build);
// Hands `view` (made with is-controlled-by-automation) to the WebDriver sessions of `state`'s context.
void set_automation_view(WebState& state, WebKitWebView* view);

}  // namespace brunq::host::gtk
