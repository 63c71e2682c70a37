/*
 * Assembles the application's configuration from build constants, with environment variables
 * replacing some of them where the build permits. The API, web app and release addresses pass
 * through override_or and then lose their trailing slashes, so a path can be appended directly.
 */
#include "core/config.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/build_config.h"
#include "base/platform.h"
#include "base/test_settings.h"

namespace brunq::core {

namespace build = base::build;

std::string_view environment_name(Environment env) {
  switch (env) {
    case Environment::development: return "development";
    case Environment::staging: return "staging";
    case Environment::production: return "production";
  }
  return "production";
}

std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string release_feed_url(std::string_view release_host, std::string_view platform) {
  // A host of "h//" and platform "p" give "h/releases/p/latest.json".
  return fmt::format("{}/releases/{}/latest.json", strip_trailing_slashes(release_host), platform);
}

namespace {
std::string_view override_or(const char* var, std::string_view compiled) {
  // Decided at compile time: a build that refuses overrides never reads the environment here.
  if constexpr (build::kAcceptsUrlOverrides) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset. The returned view points into the environment, so callers
    // copy it at once.
    if (v && *v) return v;
  }
  return compiled;
}
}  // namespace

AppConfig app_config() {
  AppConfig c;
  c.api_base_url = strip_trailing_slashes(override_or("BRUNQ_API_URL", build::kApiBaseUrl));
  c.app_id = std::string(build::kAppId);
  c.web_app_url = strip_trailing_slashes(override_or("BRUNQ_WEB_APP_URL", build::kWebAppUrl));
  // No release host (a distribution package, updated by its package manager): no feed.
  if (auto host = override_or("BRUNQ_RELEASE_HOST", build::kReleaseHost); !host.empty())
    c.update_feed = release_feed_url(host, base::platform::os());
  // The build constant has to use the enum's own numbers, 0 to 2, since the cast checks nothing.
  c.environment = static_cast<Environment>(build::kEnvironmentId);
  c.analytics_host =
      strip_trailing_slashes(base::test_setting("BRUNQ_ANALYTICS_URL").value_or(std::string(build::kAnalyticsHost)));
  c.dictation_origin = base::dictation_origin();
  return c;
}

}  // namespace brunq::core
