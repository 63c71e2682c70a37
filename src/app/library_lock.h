// One program per library. A run holds an exclusive lock on its data folder ("brunq.lock" beside the library)
// from before it reads anything there until it ends, so a second copy whose single-instance socket lives
// elsewhere (another login session, another runtime folder) never opens the library, finishes a meeting or sends
// a take of the copy that runs. The copy that takes the lock listens on the single-instance socket at once, before
// its slow start-up, and holds the launches handed to it until its host can act on them; a copy that finds the
// lock taken by one that is still starting waits for it to listen.
//
//   auto library = app::claim_library(args);
//   if (library.exit_status) return *library.exit_status;   // handed over, or refused with one error line
//   ... start up; `library.lock` lives until the process ends; `library.instance` goes to the host ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.h"
#include "host/single_instance.h"

namespace brunq::app {

inline constexpr std::string_view kLibraryLockFileName = "brunq.lock";
// The exit status of a copy that ends because another one holds its library and cannot be reached.
inline constexpr int kLibraryHeldStatus = 1;
// How long a launch waits for the copy that holds the library to answer on the socket while that copy may
// still come to listen there (it is starting, or restarting into an update).
inline constexpr std::chrono::seconds kHolderAnswerWait{10};

struct LibraryClaim {
  std::optional<base::FileLock> lock;  // held: keep it for the whole run
  std::optional<int> exit_status;      // set: this copy ends now, with that status
  // This copy's single-instance socket: listening (and holding launches until told where they go), or why not.
  host::SingleInstance::Claim instance;
};

// Takes the lock in `folder` (made when missing), claims the single-instance socket of this session's runtime
// folder and notes in the lock file this process's id and the socket it listens on. When another copy holds the
// lock, the launch's arguments go to that copy through the socket (status 0), waiting up to `wait` while the
// holder may still come to listen there; when it cannot be reached, one error line says which copy holds the
// library (status kLibraryHeldStatus). A lock that cannot be taken for another reason (a folder that cannot be
// written, a file system without locks) is logged as a warning and the run goes on without it, as it would
// without a library. `peer_uid`: the user id the other copy must have (the real one unless a test names another).
LibraryClaim claim_library(const std::filesystem::path& folder, const std::vector<std::string>& args,
                           std::optional<uid_t> peer_uid = std::nullopt,
                           std::chrono::milliseconds wait = kHolderAnswerWait);
// The same on the application data folder; with no folder to lock (it does not resolve), only the socket. An action
// launch (app/action_launch.h) only hands itself over: it ends with the status of hand_over_action.
LibraryClaim claim_library(const std::vector<std::string>& args, std::optional<uid_t> peer_uid = std::nullopt);

// Whether the copy whose lock file holds `note` may still answer on `socket`: it has not noted what it listens on
// yet (it is starting; a note whose process has ended was left by an earlier run), or it listens there.
bool holder_may_answer(std::string_view note, const std::filesystem::path& socket);

}  // namespace brunq::app
