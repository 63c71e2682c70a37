#include "app/library_lock.h"

#include <unistd.h>

#include <cctype>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/config.h"
#include "host/log_targets.h"
#include "host/single_instance.h"

namespace brunq::app {

namespace {

// " (process <id>)" from the holder's note; empty when the note is missing or not a process id.
std::string holder_of(const std::filesystem::path& lock_file) {
  auto note = base::read_file(lock_file);
  if (!note) return {};
  std::string id;
  for (char c : *note) {
    if (c == '\n') break;
    if (!std::isdigit(static_cast<unsigned char>(c)) || id.size() >= 10) return {};
    id += c;
  }
  return id.empty() ? std::string() : " (process " + id + ")";
}

}  // namespace

LibraryClaim claim_library(const std::filesystem::path& folder, const std::vector<std::string>& args,
                           std::optional<uid_t> peer_uid) {
  LibraryClaim claim;
  const std::filesystem::path file = folder / kLibraryLockFileName;
  (void)base::create_private_folders(folder);
  auto lock = base::FileLock::try_lock(file);
  if (lock) {
    lock->write_note(std::to_string(::getpid()) + "\n");
    claim.lock = std::move(*lock);
    return claim;
  }
  if (!lock.error().held) {
    base::log::warn(host::log_targets::desktop_lib, "couldn't lock the library in {} ({}); running without the lock",
                    folder.string(), lock.error().code.message());
    return claim;
  }

  // Another copy runs on this library: it gets the launch when it listens in this session's runtime folder.
  std::string why;
  if (auto socket = host::SingleInstance::socket_path(core::app_config().app_id); !socket) {
    why = socket.error();
  } else if (auto handed = host::SingleInstance::hand_over(*socket, args, peer_uid); !handed) {
    why = handed.error();
  } else {
    claim.exit_status = 0;  // quietly, as a hand-over through the single-instance socket ends
    return claim;
  }
  base::log::error(host::log_targets::desktop_lib,
                   "Brunq is already running on the library in {}{} and this launch cannot reach it ({}); this copy "
                   "ends without touching the library",
                   folder.string(), holder_of(file), why);
  claim.exit_status = kLibraryHeldStatus;
  return claim;
}

LibraryClaim claim_library(const std::vector<std::string>& args, std::optional<uid_t> peer_uid) {
  auto folder = base::app_data_dir();
  if (folder.empty() || !folder.is_absolute()) return {};
  return claim_library(folder, args, peer_uid);
}

}  // namespace brunq::app
