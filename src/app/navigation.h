// The navigation guard: every view asks before it loads a URL (new-window requests too). Our own pages and
// their files load; in-app routes of the main window become route changes of the loaded page; web and mail
// links go to the system's handlers; everything else is refused.
#pragma once

#include <string_view>

#include "base/build_config.h"
#include "host/host.h"

namespace brunq::app {

// Whether pages on localhost ("localhost", "127.0.0.1") load like our own: only a development build's, whose
// pages may come from a development server. Elsewhere any page there is refused and opened nowhere.
enum class LocalPages { refused, development_server };
inline constexpr LocalPages kBuildLocalPages =
    base::build::kEnvironmentId == 0 ? LocalPages::development_server : LocalPages::refused;

// Main thread.
host::NavigationDecision on_navigation(host::Host& host, std::string_view window_label, std::string_view url,
                                       LocalPages local = kBuildLocalPages);

}  // namespace brunq::app
