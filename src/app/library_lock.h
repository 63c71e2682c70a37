// One program per library. A run holds an exclusive lock on its data folder ("brunq.lock" beside the library)
// from before it reads anything there until it ends, so a second copy whose single-instance socket lives
// elsewhere (another login session, another runtime folder) never opens the library, finishes a meeting or sends
// a take of the copy that runs.
//
//   auto library = app::claim_library(args);
//   if (library.exit_status) return *library.exit_status;   // handed over, or refused with one error line
//   ... start up; `library.lock` lives until the process ends ...
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.h"

namespace brunq::app {

inline constexpr std::string_view kLibraryLockFileName = "brunq.lock";
// The exit status of a copy that ends because another one holds its library and cannot be reached.
inline constexpr int kLibraryHeldStatus = 1;

struct LibraryClaim {
  std::optional<base::FileLock> lock;  // held: keep it for the whole run
  std::optional<int> exit_status;      // set: this copy ends now, with that status
};

// Takes the lock in `folder` (made when missing) and notes this process's id in it. When another copy holds it,
// the launch's arguments go to that copy through the single-instance socket of this session's runtime folder
// (status 0); when no copy takes them there, one error line says which copy holds the library (status
// kLibraryHeldStatus). A lock that cannot be taken for another reason (a folder that cannot be written, a file
// system without locks) is logged as a warning and the run goes on without it, as it would without a library.
// `peer_uid`: the user id the running copy must have (the real one unless a test names another).
LibraryClaim claim_library(const std::filesystem::path& folder, const std::vector<std::string>& args,
                           std::optional<uid_t> peer_uid = std::nullopt);
// The same on the application data folder; nothing to lock (and no status) when that does not resolve.
LibraryClaim claim_library(const std::vector<std::string>& args, std::optional<uid_t> peer_uid = std::nullopt);

}  // namespace brunq::app
