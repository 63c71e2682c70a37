// brunq-portal-standin: the portal stand-in as a program, for scripts.
//   brunq-portal-standin --address BUS [--screenshot picture|cancelled|ended|none]
//                        [--interactive picture|cancelled|ended] [--pictures DIR]
// Serves until SIGTERM or SIGINT; prints "ready" once it owns the portal's name, and one line per answered call.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "portal/portal_standin.h"

namespace {

// Gives nullopt for an unlisted word, which sends main's chain on to its error branch. "none" is
// not in the list, so "--interactive none" exits with 2 while "--screenshot none" is caught before
// this is asked.
std::optional<brunq::portal::Answer> parse_answer(const std::string& s) {
  if (s == "picture") return brunq::portal::Answer::picture;
  if (s == "cancelled") return brunq::portal::Answer::cancelled;
  if (s == "ended") return brunq::portal::Answer::ended;
  return std::nullopt;
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  brunq::portal::PortalStandin::Options options;
  options.pictures = std::string(g_get_tmp_dir()) + "/brunq-portal-pictures";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--address") {
      options.bus_address = value;
    } else if (key == "--screenshot" && value == "none") {
      options.screenshot = false;
    } else if (key == "--screenshot" && parse_answer(value)) {
      options.non_interactive = *parse_answer(value);
    } else if (key == "--interactive" && parse_answer(value)) {
      options.interactive = *parse_answer(value);
    } else if (key == "--pictures") {
      options.pictures = value;
    } else {
      std::fprintf(stderr, "brunq-portal-standin: unknown option %s %s\n", key.c_str(), value.c_str());
      return 2;
    }
  }
  if (options.bus_address.empty()) {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) {
      std::fprintf(stderr, "brunq-portal-standin: no --address and no DBUS_SESSION_BUS_ADDRESS\n");
      return 2;
    }
    options.bus_address = address;
  }
  // The constructor returns once serving has started or failed, so ok() is already final on the
  // next line.
  brunq::portal::PortalStandin standin(options);
  if (!standin.ok()) {
    std::fprintf(stderr, "brunq-portal-standin: %s\n", standin.failure().c_str());
    return 1;
  }
  std::printf("ready\n");
  // Stdout into a pipe is fully buffered; without the flush a script waiting for "ready" would not
  // see it.
  std::fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // GLib runs quit from the loop as an ordinary callback, not inside the signal handler, so
  // calling into the loop is allowed there.
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  // How many calls have been printed. The list grows only at its end, so with told at 2 and three
  // calls, the next tick prints index 2 alone.
  std::size_t told = 0;
  g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* s = static_cast<std::pair<brunq::portal::PortalStandin*, std::size_t*>*>(data);
    auto calls = s->first->screenshot_calls();
    for (; *s->second < calls.size(); ++*s->second) {
      const auto& c = calls[*s->second];
      std::printf("screenshot interactive=%d response=%u uri=%s\n", c.interactive ? 1 : 0, c.response, c.uri.c_str());
    }
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
  }, new std::pair<brunq::portal::PortalStandin*, std::size_t*>(&standin, &told));
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
