// Bringing the main window forward and sending it to a route.
#pragma once

#include <string>
#include <string_view>

namespace brunq::host {
class Host;
}

namespace brunq::shell {

inline constexpr std::string_view kOpenPathEvent = "brunq://open-path";

// Shows, unminimises and focuses "main", in that order; failures are ignored. Any thread.
void show_main_window(host::Host& host);

// Emits "brunq://open-path" with `route` to the main window's page; when the page does not listen yet, the
// event waits for its first listener. Any thread.
void open_path_in_main(host::Host& host, std::string route);

}  // namespace brunq::shell
