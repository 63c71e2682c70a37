/*
 * Recognizes a launch that carries an action and passes its arguments to the running instance over
 * that instance's socket. An empty result means an ordinary launch; otherwise the number tells how
 * the hand-over went, with 0 for success.
 */
#include "app/action_launch.h"

#include "base/log.h"
#include "core/config.h"
#include "host/log_targets.h"
#include "host/single_instance.h"
#include "shell/shortcuts.h"

namespace brunq::app {

std::optional<std::string> launch_action(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != kActionArg) return std::nullopt;
  // With exactly one word after the flag, that word is returned; with none or several, an empty
  // text still marks an action launch.
  return args.size() == 3 ? args[2] : std::string();
}

std::optional<int> hand_over_action(const std::vector<std::string>& args, std::optional<uid_t> peer_uid) {
  auto action = launch_action(args);
  if (!action) return std::nullopt;
  // The count is tested again so that a malformed launch is refused whatever the table holds.
  if (args.size() != 3 || !shell::shortcut_entry_named(*action)) {
    std::string names;
    for (const auto& entry : shell::kShortcutTable) names += (names.empty() ? "" : ", ") + std::string(entry.name);
    base::log::error(host::log_targets::desktop_lib, "--action takes one of: {}", names);
    return kActionUnknownStatus;
  }
  const auto socket = host::SingleInstance::socket_path(core::app_config().app_id);
  if (!socket) {
    base::log::error(host::log_targets::desktop_lib, "--action {}: {}", *action, socket.error());
    return kActionNotRunStatus;
  }
  auto handed = host::SingleInstance::hand_over(*socket, args, peer_uid);
  if (!handed) {
    base::log::error(host::log_targets::desktop_lib, "--action {}: Brunq is not running ({})", *action,
                     handed.error().why);
    return kActionNotRunStatus;
  }
  return 0;
}

}  // namespace brunq::app
