// Command-line actions: `brunq --action <name>` runs one of the panel shortcuts' actions in the running copy, so
// that a user can bind keys to them in the desktop's own keyboard settings where no key reaches the program.
// Such a launch is handed over as any later launch is, and never starts a copy of its own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace brunq::app {

inline constexpr std::string_view kActionArg = "--action";
// Exit statuses of an action launch: handed over (0), no running copy took it (1), not a known action (2).
inline constexpr int kActionNotRunStatus = 1;
inline constexpr int kActionUnknownStatus = 2;

// The action a launch names: exactly the program path, "--action" and a name; none for any other launch.
std::optional<std::string> launch_action(const std::vector<std::string>& args);

// For an action launch, hands it to the running copy and gives the status this process ends with (a refusal is
// logged with its reason); none for any other launch.
std::optional<int> hand_over_action(const std::vector<std::string>& args, std::optional<uid_t> peer_uid);

}  // namespace brunq::app
