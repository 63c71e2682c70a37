// The host configuration compiled into the executable: identity, the window declared up front, the pages'
// content security policy and the configuration handed to plugins. Every value lives in host_config.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"

namespace brunq::host {

struct PackageInfo {
  std::string name;
  std::string version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct HostConfig {
  std::string product_name;
  std::string version;
  // The application identifier: the deep-link scheme, the data folder's name, the credential-store service.
  // Must equal AppConfig::app_id (setup reports a mismatch).
  std::string identifier;
  PackageInfo package;
  WindowOptions main_window;  // the one window created at start-up
  // Content security policy of every page: (directive, sources) in order, joined with "; ".
  std::vector<std::pair<std::string, std::string>> csp;
  std::string dev_url;        // a development server; this build always serves the embedded assets
  std::string frontend_dist;  // the web build folder, relative to the host project
  nlohmann::json deep_link_config;
  nlohmann::json updater_config;
};

// The compiled-in configuration (built once, on first use).
const HostConfig& host_config();

// The pages' media sources: the app's own, blob: and the object-storage hosts; where the build accepts a service
// address from the environment (development and test builds), also the origin of `api_url`, whose stand-in serves
// recordings itself. A production build admits only its own sources, whatever `api_url` says.
std::string media_sources(bool accepts_overrides, std::string_view api_url);
// The pages' network sources: the command channel's, the one origin dictation streams to (when any) and, by the same
// rule as media, the service's origin, from which the waveform reads the recordings.
std::string connect_sources(bool accepts_overrides, std::string_view api_url, std::string_view dictation_origin);

}  // namespace brunq::host
