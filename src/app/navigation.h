// The navigation guard: every view asks before it loads a URL (new-window requests too). Our own pages and
// their files load; in-app routes of the main window become route changes of the loaded page; web and mail
// links go to the system's handlers; everything else is refused.
#pragma once

#include <string_view>

#include "host/host.h"

namespace brunq::app {

// Main thread.
host::NavigationDecision on_navigation(host::Host& host, std::string_view window_label, std::string_view url);

}  // namespace brunq::app
