// The program's start-up steps that stand on their own: the plugin list, the context thread and the fatal exits.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "app/error_reporting.h"
#include "app/program.h"
#include "base/thread_name.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/plugins.h"
#include "host/log_targets.h"
#include "reporting/client.h"

namespace brunq::app {

namespace program {

// run_setup looks for this same argument to hide the main window, so the two must stay equal.
std::vector<std::string> autostart_args() { return {"--background"}; }

// Registration order is the order in which the plugins initialise during the build, so moving a
// line changes start-up. run looks up the single-instance plugin right after this call to give it
// the socket claimed earlier.
void add_plugins(host::gtk::PluginRegistry& plugins) {
  using namespace host::gtk;
  plugins.add(std::make_unique<SingleInstancePlugin>());
  plugins.add(std::make_unique<DeepLinkPlugin>());
  plugins.add(std::make_unique<OpenerPlugin>());
  plugins.add(std::make_unique<NotificationPlugin>());
  plugins.add(std::make_unique<UpdaterPlugin>());
  plugins.add(std::make_unique<GlobalShortcutPlugin>());
  plugins.add(std::make_unique<AutostartPlugin>(autostart_args()));
  plugins.add(std::make_unique<NavigationGuardPlugin>());
}

// The report is captured before reporting shuts down, since nothing could be sent afterwards.
// Without a client, the line on standard error is the only trace.
void fatal(std::string_view message) {
  if (auto client = reporting::global_client()) {
    reporting::EventDraft def;
    def.level = "error";
    def.message = std::string(message);
    def.logger = std::string(host::log_targets::desktop_lib);
    client->capture_event(std::move(def));
  }
  shutdown_error_reporting();
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  // Ends the process without running static destructors or exit handlers, which is why standard
  // error is flushed by hand above.
  std::_Exit(kFatalStatus);
}

namespace {

// Shared between the starting thread and the context thread. It lives on the starter's stack,
// which holds because the starter joins the thread before it returns.
struct ContextThread {
  const std::function<void()>* fn;
  std::optional<std::string> failure;
};

void* context_thread_main(void* data) {
  auto* t = static_cast<ContextThread*>(data);
  base::set_current_thread_name("host-context");
  // An exception that left a thread's entry function would terminate the process, so it is kept as
  // text for the starter to report after the join.
  try {
    (*t->fn)();
  } catch (const std::exception& e) {
    t->failure = e.what();
  } catch (...) {
    t->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

void run_on_context_thread(const std::function<void()>& fn, std::size_t stack_size) {
  ContextThread t{&fn, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The pthread calls return their error code instead of setting errno, so rc carries the first
  // failure on to the message below. A refused stack size skips the creation and ends in the same
  // fatal exit.
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &t);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  // Read only after the join, so no lock is needed. This exit prints its own line and captures no
  // error event, unlike fatal.
  if (t.failure) {
    std::fprintf(stderr, "the generated context failed during its creation: %s\n", t.failure->c_str());
    std::fflush(stderr);
    shutdown_error_reporting();
    std::_Exit(kFatalStatus);
  }
}

// Returns only when the build succeeded, so run can enter the event loop without a check of its
// own.
void build_or_stop(host::gtk::GtkHost& host, host::gtk::HostContext context, const std::vector<std::string>& args) {
  if (auto built = host.build(std::move(context), args); !built) fatal("error while running Brunq: " + built.error().message);
}

}  // namespace program

}  // namespace brunq::app
