#include "host/host_config.h"

#include <cstdlib>

#include "base/build_config.h"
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

// "scheme://authority" of an http(s) address; empty for anything else.
std::string media_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return {};
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  std::string_view origin = url.substr(0, authority_end);
  if (origin.size() == scheme_end + 3) return {};
  // A policy source is one token: an address holding a blank or a quote cannot name one.
  if (origin.find_first_of(" \t;,'\"") != std::string_view::npos) return {};
  return std::string(origin);
}

std::string_view api_url_override() {
  const char* url = std::getenv("BRUNQ_API_URL");
  return url ? url : "";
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
      {"media-src", media_sources(base::build::kAcceptsUrlOverrides, api_url_override())},
      {"style-src", "'self' 'unsafe-inline'"},
      {"font-src", "'self' data:"},
      // Commands travel over the script message handler, which needs no network source; the network sources
      // are the speech provider that dictation streams to and, in a development build, the service's recordings.
      {"connect-src", connect_sources(base::build::kAcceptsUrlOverrides, api_url_override(), base::dictation_origin())},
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

std::string media_sources(bool accepts_overrides, std::string_view api_url) {
  std::string sources = std::string("'self' blob: ") + kMediaHosts;
  if (!accepts_overrides) return sources;
  if (std::string origin = media_origin(api_url); !origin.empty()) sources += " " + origin;
  return sources;
}

std::string connect_sources(bool accepts_overrides, std::string_view api_url, std::string_view dictation_origin) {
  std::string sources = "ipc: http://ipc.localhost";
  if (!dictation_origin.empty()) sources += " " + std::string(dictation_origin);
  if (!accepts_overrides) return sources;
  if (std::string origin = media_origin(api_url); !origin.empty()) sources += " " + origin;
  return sources;
}

const HostConfig& host_config() {
  static const HostConfig config = make();
  return config;
}

}  // namespace brunq::host
