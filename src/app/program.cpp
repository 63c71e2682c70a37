#include "app/program.h"

#include "api/credentials.h"
#include "app/backend.h"
#include "app/deep_links.h"
#include "core/config.h"
#include "app/error_reporting.h"
#include "app/library_lock.h"
#include "base/log.h"
#include "host/gtk/context.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/plugins.h"
#include "host/restart.h"
#include "host/update_install.h"

namespace brunq::app {

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  // 1. Logging.
  base::log::init(base::log::options_from_env());
  base::log::debug(base::log::kStartupTarget, "startup: logging ready");

  // One program per library: the data folder's lock is held from here until the process ends, and the
  // single-instance socket answers from here on (launches wait for the host). A copy that cannot take the lock
  // has handed its launch to the running one, or says why it cannot, and ends.
  LibraryClaim library = claim_library(args);
  if (library.exit_status) return *library.exit_status;

  // The stored session is read on a thread of its own while error reporting and the toolkit start; the back
  // end's service client takes that read.
  api::prefetch_session(api::CredentialEntry(core::app_config().app_id, "session"));

  // 2, 3. Error reporting, decided by the environment (off in development).
  {
    core::AppConfig config = core::app_config();
    init_error_reporting(config);
  }

  // 4. The host and its plugins, in order. The toolkit starts here (a display that cannot be opened is
  // reported by the build below).
  host::gtk::GtkHost host;
  program::add_plugins(host.plugins());
  auto* instance = host.plugins().find<host::gtk::SingleInstancePlugin>();
  if (instance) instance->adopt(std::move(library.instance));
  (void)host.open_display();

  // 5-8. The back end: service client, AppState, the handlers and the command dispatcher. An installed
  // update restarts into the file it replaced, with the same arguments, once pending error reports are out
  // and the single-instance socket is free for it.
  std::shared_ptr<host::Restarter> restarter;
  if (auto target = host::install_target()) {
    host::ExecRestarter::Hooks hooks;
    hooks.release = [instance] {
      flush_error_reporting(std::chrono::milliseconds(2000));
      if (instance) instance->release();
    };
    hooks.reclaim = [instance] {
      if (instance) instance->reclaim();
    };
    restarter = std::make_shared<host::ExecRestarter>(*target, restart_args(args, core::app_config().app_id),
                                                      std::move(hooks));
  }
  Backend backend(host, BackendOptions{.args = args, .restarter = restarter});
  host.set_handlers(backend.handlers());
  host.set_invoke_handler(backend.invoke_handler());
  base::log::debug(base::log::kStartupTarget, "startup: back end ready");

  // 9. The compiled-in host context, made on a thread with a large stack.
  host::gtk::HostContext context;
  program::run_on_context_thread([&] { context = host::gtk::generated_context(); });

  // 10. Build: plugins initialise in order, the main window opens, setup runs.
  program::build_or_stop(host, std::move(context), args);

  // 11. The event loop; its exit code is the process's.
  base::log::debug(base::log::kStartupTarget, "startup: main loop starts");
  int code = host.run();
  backend.shutdown();
  shutdown_error_reporting();
  return code;
}

}  // namespace brunq::app
