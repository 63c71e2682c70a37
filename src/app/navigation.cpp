/*
 * Decides for each URL a view wants to load whether the view may load it. The URL is parsed first,
 * then sorted by scheme and host, and the order of those tests matters because the first match
 * decides. Own pages and permitted local ones go on to a path rule, which can turn a load into a
 * route change of the main window. A refusal can thus have a side effect: a route opened there, or
 * a link passed to the system.
 */
#include "app/navigation.h"

#include "host/log_targets.h"
#include "shell/main_window.h"
#include "app/url.h"
#include "base/log.h"

namespace brunq::app {

namespace {

using host::NavigationDecision;

// The scheme under which the host serves the embedded interface.
constexpr std::string_view kOwnScheme = "brunq-ui";

bool is_local_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1"; }

// Our pages, a development server's resources, and any file (a path with a dot).
bool allowed_path(std::string_view path) {
  // The dot may stand anywhere in the path, so "/notes/v1.2" counts as a file and loads instead of
  // becoming a route.
  return path == "/" || path == "/index.html" || path == "/panel.html" || path == "/prompt.html" ||
         path.starts_with("/@") || path.starts_with("/src/") || path.starts_with("/node_modules/") ||
         path.find('.') != std::string_view::npos;
}

// Only the main window has its routes turned into page changes; other windows load the path as it
// is. For "/notes" with the query "id=4", the main window is sent to "/notes?id=4" and the load
// itself is denied, so the page already there stays loaded.
NavigationDecision path_rule(host::Host& host, std::string_view window_label, const Url& url) {
  if (allowed_path(url.path)) return NavigationDecision::allow;
  if (window_label != "main") return NavigationDecision::allow;
  std::string route = url.query ? url.path + "?" + *url.query : url.path;
  shell::open_path_in_main(host, std::move(route));
  return NavigationDecision::deny;
}

}  // namespace

NavigationDecision on_navigation(host::Host& host, std::string_view window_label, std::string_view text,
                                 LocalPages local) {
  auto url = parse_url(text);
  if (!url) return NavigationDecision::deny;
  const std::string& scheme = url->scheme;

  if (scheme == "data" || scheme == "blob" || scheme == "asset" || scheme == "about") return NavigationDecision::allow;
  if (scheme == kOwnScheme) return path_rule(host, window_label, *url);
  // Tested before the general web schemes below, as otherwise a page on localhost would be handed
  // to the system's browser.
  if (url->host && is_local_host(*url->host)) {
    if (local == LocalPages::refused) return NavigationDecision::deny;
    if (scheme == "http" || scheme == "https") return path_rule(host, window_label, *url);
    return NavigationDecision::allow;
  }
  if (scheme == "http" || scheme == "https" || scheme == "mailto") {
    // The view is denied the load whether or not the system could open the link; a failure only
    // leaves a warning.
    if (auto r = host.open_url(text); !r)
      base::log::warn(host::log_targets::desktop_lib, "couldn't open {} in the browser: {}", scheme, r.error().message);
    return NavigationDecision::deny;
  }
  return NavigationDecision::deny;
}

}  // namespace brunq::app
