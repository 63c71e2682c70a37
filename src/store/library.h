// Opening the library at start-up: a library SQLite finds damaged, or one whose schema contradicts a migration of
// this build, is set aside under a new name (with its SQLite side files) and a new one is created in its place. A
// library written by a newer build, or one only out of reach this time (locked by another process, a full disk,
// an I/O error), is left exactly where it is: the run goes on without it and the next start (of a build that
// knows it) opens it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/set_aside.h"
#include "store/store.h"

namespace brunq::store {

inline constexpr const char* kLibraryFileName = "brunq.sqlite";

// How the start's library came to be.
enum class LibraryOutcome {
  opened,       // the library, as it was
  set_aside,    // found damaged: moved to `set_aside_as`, and a new library opened in its place
  unavailable,  // none this run (`reason` says why); nothing was moved
  newer,        // none this run: the library belongs to a newer build; it is left untouched
  not_migrated,  // this build cannot migrate it: moved to `set_aside_as`, and a new library opened in its place
};

// Why a library is out of reach this time, in the terms the user is told.
enum class LibraryProblem {
  busy,       // busy or locked by another process
  disk_full,  // the disk (or the user's quota) is full
  io_error,   // the disk could not be read or written
  no_access,  // the file or its folder cannot be opened (permissions, read-only)
  other,
};

// The problem an open that answered `error` stands for: an I/O error with no space left counts as a full disk.
LibraryProblem library_problem(const StoreError& error);

struct LibraryOpening {
  std::shared_ptr<Store> store;  // null when unavailable
  LibraryOutcome outcome = LibraryOutcome::opened;
  std::filesystem::path set_aside_as;  // the damaged library's new name (also when no new one could be opened)
  std::string reason;                  // set_aside / unavailable: SQLite's answer
  LibraryProblem problem = LibraryProblem::other;  // unavailable: what `reason` comes to
  // Set-aside copies that may hold meetings, kept although the copies together are over
  // kSetAsideLibraryBytes (oldest first), and the size of every copy kept; the user is told.
  std::vector<std::filesystem::path> copies_over_limit;
  std::uintmax_t copies_bytes = 0;
};

// Whether an open that answered `error` means the file itself is unusable (not a database, corrupt, a
// `user_version` that is not a number), rather than out of reach for now (busy, locked, full disk, I/O error,
// no permission, cannot be created, a statement that failed) or of a newer build.
bool is_damaged_library_error(const StoreError& error);

// Opens "brunq.sqlite" in `folder` (creating the folder). A busy or locked library is tried again until
// `busy_wait` has passed. A damaged one, or one a migration cannot apply to, is logged, set aside and replaced by
// a new one; one of a schema above
// `known_version` (see open_store) is logged and left untouched; anything else logs the reason and answers no
// library (the run goes on without one). The folder is made 0700 and the library with its side files 0600: they
// hold the user's transcripts.
LibraryOpening open_library_for_start(const std::filesystem::path& folder,
                                      std::chrono::milliseconds busy_wait = kBusyWait,
                                      std::int64_t known_version = kSchemaVersion);
// open_library_for_start's store (null when there is none).
std::shared_ptr<Store> open_library(const std::filesystem::path& folder);
// The file beside the library that says it was found damaged: the next open_library sets the library aside.
std::filesystem::path damage_marker(const std::filesystem::path& library);

// SQLite's quick_check of the library, on a connection of its own (read-only, so the program's connection
// goes on meanwhile): nothing when it answers "ok", else its first finding. A lock held elsewhere is waited
// for up to `busy_wait`.
std::expected<void, StoreError> quick_check_library(const std::filesystem::path& library,
                                                    std::chrono::milliseconds busy_wait = kBusyWait);
// Whether `error` is SQLite's finding of a malformed file (corrupt, or not a database), as opposed to a check
// or statement that could not run (busy, locked, I/O error).
bool is_corruption_error(const StoreError& error);

// Makes `folder` 0700 and `library` (created empty when missing) and its side files 0600.
void make_library_private(const std::filesystem::path& folder, const std::filesystem::path& library);

// The size the set-aside copies of the library may take together before empty ones beyond the newest go.
inline constexpr std::uintmax_t kSetAsideLibraryBytes = std::uintmax_t{1} << 30;

// Renames `library` to "brunq-unreadable-{now_ms}.sqlite" in its folder, together with its "-wal", "-shm"
// and "-journal" files under the same new name plus their suffix, so the set-aside copy keeps its newest
// committed rows and the new library never picks up a stale log. A failed rename is ignored; when the
// library itself cannot be moved its side files stay with it. Answers the new name (empty when not moved).
// Then prunes the copies (see prune_set_aside): a copy that may hold meetings is never deleted; of the others
// the newest kSetAsideKept stay, fewer while all copies together take more than `max_bytes`. `pruned` (when
// given) gets what stays; copies kept over the limit are logged.
std::filesystem::path set_aside_library(const std::filesystem::path& library, std::int64_t now_ms,
                                        PruneResult* pruned = nullptr,
                                        std::uintmax_t max_bytes = kSetAsideLibraryBytes);
// Whether a set-aside copy may hold meetings, read on a read-only connection of its own: true when it holds at
// least one, and when that cannot be told (the copy or its meetings table cannot be read).
bool library_copy_may_hold_meetings(const std::filesystem::path& copy);

}  // namespace brunq::store
