// The application configuration: compiled in, immutable after start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brunq::core {

enum class Environment : std::uint8_t { development = 0, staging = 1, production = 2 };

std::string_view environment_name(Environment env);

struct AppConfig {
  Environment environment;
  std::string api_base_url;  // no trailing "/"
  std::string web_app_url;
  std::string app_id;
  std::optional<std::string> update_feed;
  std::string analytics_host;  // no trailing "/"; batches go to "<host>/batch/"
  std::string dictation_origin;  // the speech provider the pages may stream to; empty: none

  bool operator==(const AppConfig&) const = default;
};

// Builds the configuration of this build. Development and test builds let BRUNQ_API_URL replace the API base
// URL (and BRUNQ_WEB_APP_URL, BRUNQ_RELEASE_HOST the other two); production ignores them. Only test builds let
// BRUNQ_ANALYTICS_URL replace the analytics host.
AppConfig app_config();

// Removes every trailing "/".
std::string strip_trailing_slashes(std::string_view url);
// "<release host>/releases/<platform>/latest.json" with no doubled slash.
std::string release_feed_url(std::string_view release_host, std::string_view platform);

}  // namespace brunq::core
