#include "host/host_config.h"

#include "base/test_settings.h"

namespace brunq::host {

namespace {

// Deployment values of this build.
constexpr const char* kIdentifier = "io.brunq.desktop";
constexpr const char* kVersion = "0.3.0";
// The object-storage bucket hosts that serve meeting recordings to the pages.
constexpr const char* kMediaHosts = "https://*.storage.brunq.io";
// Base64 of the minisign public-key file whose key verifies release packages.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUQ2N0E5M0EzQTdCOURFNwpSV1RublhzNk9xbG43UVcyMzJQUmYxczhJ"
    "Q0NuWThuTERnb1FNa2R4QmZPak1PQ1BENFZsRUpsRQo=";

std::string connect_sources() {
  std::string sources = "ipc: http://ipc.localhost";
  if (std::string origin = base::dictation_origin(); !origin.empty()) sources += " " + origin;
  return sources;
}

HostConfig make() {
  HostConfig c;
  c.product_name = "Brunq";
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.package = PackageInfo{"Brunq", kVersion, {}, "Brunq for Windows and Linux", "brunq-desktop"};

  WindowOptions& w = c.main_window;
  w.label = "main";
  w.page = "index.html";
  w.title = "Brunq";
  w.width = 1100;
  w.height = 760;
  w.min_width = 760;
  w.min_height = 520;
  // No position: centred on the screen.
  w.visible = true;
  w.focused = true;
  w.focusable = true;
  w.resizable = true;
  w.decorations = true;
  w.transparent = false;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.shadow = true;

  c.csp = {
      {"default-src", "'self'"},
      {"img-src", "'self' data: blob: https:"},
      {"media-src", std::string("'self' blob: ") + kMediaHosts},
      {"style-src", "'self' 'unsafe-inline'"},
      {"font-src", "'self' data:"},
      // Commands travel over the script message handler, which needs no network source; the one network
      // source is the speech provider that dictation streams to.
      {"connect-src", connect_sources()},
  };
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  c.deep_link_config = {{"desktop", {{"schemes", {kIdentifier}}}}};
  c.updater_config = {{"endpoints", nlohmann::json::array()},
                      {"pubkey", kUpdaterPubkey},
                      {"windows", {{"installMode", "passive"}}}};
  return c;
}

}  // namespace

const HostConfig& host_config() {
  static const HostConfig config = make();
  return config;
}

}  // namespace brunq::host
