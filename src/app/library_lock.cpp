#include "app/library_lock.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <string>
#include <thread>

#include "app/action_launch.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/config.h"
#include "host/log_targets.h"

namespace brunq::app {

namespace {

// How often a launch looks again for the holder's socket while it may still come to listen.
constexpr std::chrono::milliseconds kLookAgainEvery{20};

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

// Claims the single-instance socket and starts answering on it (launches are held until the host takes them). A
// copy already listening there (one on another library of this session) takes the launch: status 0.
void claim_instance(LibraryClaim& claim, const std::expected<std::filesystem::path, std::string>& socket,
                    const std::vector<std::string>& args, std::optional<uid_t> peer_uid) {
  if (!socket) {
    claim.instance.error = socket.error();
    return;
  }
  claim.instance = host::SingleInstance::claim(*socket, args, peer_uid);
  if (claim.instance.handed_over) {
    claim.exit_status = 0;
    return;
  }
  if (claim.instance.instance) claim.instance.instance->start();
}

}  // namespace

bool holder_may_answer(std::string_view note, const std::filesystem::path& socket) {
  const auto first = note.find('\n');
  if (first == std::string_view::npos) return true;  // not written yet
  const std::string_view id = note.substr(0, first);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), pid);
  if (ec != std::errc() || end != id.data() + id.size() || pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;  // an earlier run's note: the holder has not written yet
  note.remove_prefix(first + 1);
  const auto second = note.find('\n');
  if (second == std::string_view::npos) return true;  // the socket line is not there yet
  return note.substr(0, second) == socket.string();
}

LibraryClaim claim_library(const std::filesystem::path& folder, const std::vector<std::string>& args,
                           std::optional<uid_t> peer_uid, std::chrono::milliseconds wait) {
  LibraryClaim claim;
  const std::filesystem::path file = folder / kLibraryLockFileName;
  (void)base::create_private_folders(folder);
  const auto socket = host::SingleInstance::socket_path(core::app_config().app_id);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string why;
  bool waiting = false;
  for (;;) {
    auto lock = base::FileLock::try_lock(file);
    if (lock || !lock.error().held) {
      if (lock) {
        claim.lock = std::move(*lock);
      } else {
        base::log::warn(host::log_targets::desktop_lib,
                        "couldn't lock the library in {} ({}); running without the lock", folder.string(),
                        lock.error().code.message());
      }
      claim_instance(claim, socket, args, peer_uid);
      // What a later launch reads to know whether to wait for this copy: its process, then the socket it answers on
      // (an empty line: none).
      if (claim.lock && !claim.exit_status)
        claim.lock->write_note(std::to_string(::getpid()) + "\n" +
                               (claim.instance.instance ? socket->string() : std::string()) + "\n");
      return claim;
    }

    // Another copy runs on this library: it gets the launch when it listens in this session's runtime folder.
    if (!socket) {
      why = socket.error();
      break;
    }
    auto handed = host::SingleInstance::hand_over(*socket, args, peer_uid);
    if (handed) {
      claim.exit_status = 0;  // quietly, as a hand-over through the single-instance socket ends
      return claim;
    }
    why = handed.error().why;
    if (!handed.error().nobody_listens || std::chrono::steady_clock::now() >= deadline) break;
    // The holder took the lock a moment ago and claims its socket next, or lets it go to restart: look again.
    if (!holder_may_answer(base::read_file(file).value_or(std::string()), *socket)) break;
    if (!waiting) {
      base::log::debug(host::log_targets::desktop_lib, "the copy holding the library{} may still answer on {}; waiting",
                       holder_of(file), socket->string());
      waiting = true;
    }
    std::this_thread::sleep_for(kLookAgainEvery);
  }
  base::log::error(host::log_targets::desktop_lib,
                   "Brunq is already running on the library in {}{} and this launch cannot reach it ({}); this copy "
                   "ends without touching the library",
                   folder.string(), holder_of(file), why);
  claim.exit_status = kLibraryHeldStatus;
  return claim;
}

LibraryClaim claim_library(const std::vector<std::string>& args, std::optional<uid_t> peer_uid) {
  // An action goes to the running copy, or nowhere: it never claims the library nor starts a copy.
  if (auto status = hand_over_action(args, peer_uid)) {
    LibraryClaim claim;
    claim.exit_status = *status;
    return claim;
  }
  auto folder = base::app_data_dir();
  if (folder.empty() || !folder.is_absolute()) {
    LibraryClaim claim;
    claim_instance(claim, host::SingleInstance::socket_path(core::app_config().app_id), args, peer_uid);
    return claim;
  }
  return claim_library(folder, args, peer_uid);
}

}  // namespace brunq::app
