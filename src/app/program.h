// The GTK program's run (`app::run`, what `main` calls) and the start-up steps it is made of: the host's
// plugins, the context thread, building the host and the fatal exits.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::host::gtk {
class GtkHost;
class PluginRegistry;
struct HostContext;
}

namespace brunq::app {

// The whole life of the process's main thread: logging, configuration, error reporting, the host with its
// plugins, the back end, the host context, the build and the event loop. Returns the process exit status.
int run(int argc, char** argv);

namespace program {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
// The exit status of every fatal start-up failure.
inline constexpr int kFatalStatus = 101;

// The launch arguments of the start-at-login entry.
std::vector<std::string> autostart_args();

// Registers the host's eight plugins in their order: single instance, deep link, opener, notification,
// updater, global shortcut, start at login, navigation guard.
void add_plugins(host::gtk::PluginRegistry& plugins);

// Runs `fn` on a dedicated thread named "host-context" with `stack_size` bytes of stack and waits for it.
// A thread that can't be created is fatal ("unable to create thread with 8MiB stack: <system error>");
// so is `fn` ending with an exception ("the generated context failed during its creation: <what>").
void run_on_context_thread(const std::function<void()>& fn, std::size_t stack_size = kContextStackSize);

// Builds the host from the context; a failure is fatal ("error while running Brunq: <the host's error>").
void build_or_stop(host::gtk::GtkHost& host, host::gtk::HostContext context, const std::vector<std::string>& args);

// Ends start-up: the message as one line on standard error (and as an error report when reporting is on),
// then exit with kFatalStatus.
[[noreturn]] void fatal(std::string_view message);

}  // namespace program

}  // namespace brunq::app
