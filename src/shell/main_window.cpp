#include "shell/main_window.h"

#include <nlohmann/json.hpp>

#include "host/host.h"

namespace brunq::shell {

void show_main_window(host::Host& host) {
  host.post([&host] {
    if (auto w = host.window("main")) {
      (void)w->show();
      (void)w->unminimize();
      (void)w->set_focus();
    }
  });
}

void open_path_in_main(host::Host& host, std::string route) {
  // Checked and registered on the main thread, where listeners change, so the first listener is not missed.
  host.post([&host, route = std::move(route)] {
    if (host.is_listening("main", kOpenPathEvent)) {
      host.emit_to("main", kOpenPathEvent, nlohmann::json(route));
      return;
    }
    host.once_listening("main", kOpenPathEvent, [&host, route] { host.emit_to("main", kOpenPathEvent, nlohmann::json(route)); });
  });
}

}  // namespace brunq::shell
