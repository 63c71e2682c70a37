#include "store/library.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "base/log.h"
#include "store/log_targets.h"
#include "store/set_aside.h"
#include "store/statement.h"
#include "store/store.h"

namespace brunq::store {

std::filesystem::path set_aside_library(const std::filesystem::path& library, std::int64_t now_ms,
                                        PruneResult* pruned, std::uintmax_t max_bytes) {
  // Never over an earlier set-aside library of the same millisecond.
  auto target = library.parent_path() / fmt::format("brunq-unreadable-{}.sqlite", now_ms);
  std::error_code ec;
  while (std::filesystem::exists(std::filesystem::symlink_status(target, ec)))
    target = library.parent_path() / fmt::format("brunq-unreadable-{}.sqlite", ++now_ms);
  std::filesystem::rename(library, target, ec);
  if (ec) return {};
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto from = library;
    from += suffix;
    auto to = target;
    to += suffix;
    std::error_code exists_ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, exists_ec))) continue;
    std::filesystem::rename(from, to, ec);
  }
  PruneResult result = prune_set_aside(library.parent_path(), "brunq-unreadable-", ".sqlite", kSetAsideKept,
                                       library_copy_may_hold_meetings, max_bytes);
  base::log::info(log_targets::store, "store: the unreadable library is kept as {} (the {} newest such copies stay)",
                  target.string(), kSetAsideKept);
  if (!result.over_limit.empty()) {
    std::string names;
    for (const auto& copy : result.over_limit) names += (names.empty() ? "" : ", ") + copy.filename().string();
    base::log::warn(log_targets::store,
                    "store: the set-aside libraries take {} MB, more than {} MB; these may hold meetings and are "
                    "kept: {}",
                    (result.bytes + (1 << 20) - 1) >> 20, max_bytes >> 20, names);
  }
  if (pruned) *pruned = std::move(result);
  return target;
}

bool library_copy_may_hold_meetings(const std::filesystem::path& copy) {
  // A read-only connection to a copy in WAL mode makes its "-wal" and "-shm" files and cannot remove them; those
  // made here hold nothing of the copy and go again.
  std::vector<std::filesystem::path> made;
  for (const char* suffix : {"-wal", "-shm"}) {
    auto side = copy;
    side += suffix;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(side, ec))) made.push_back(std::move(side));
  }
  sqlite3* db = nullptr;
  // Only a meetings table read to its end without a row tells that the copy holds none.
  bool may_hold = true;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM meetings LIMIT 1", -1, &st, nullptr) == SQLITE_OK)
      may_hold = sqlite3_step(st) != SQLITE_DONE;
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  std::error_code ec;
  for (const auto& side : made) std::filesystem::remove(side, ec);
  return may_hold;
}

void make_library_private(const std::filesystem::path& folder, const std::filesystem::path& library) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  // SQLite gives its "-wal" and "-shm" files the library's own mode, so the library exists, private, before
  // SQLite first opens it (an empty file is a new library to SQLite).
  int fd = ::open(library.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    auto file = library;
    file += suffix;
    if (fs::is_regular_file(fs::symlink_status(file, ec)))
      fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  }
}

std::filesystem::path damage_marker(const std::filesystem::path& library) {
  auto marker = library;
  marker += ".damaged";
  return marker;
}

std::expected<void, StoreError> quick_check_library(const std::filesystem::path& library,
                                                    std::chrono::milliseconds busy_wait) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(library.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::expected<void, StoreError> result;
  if (rc != SQLITE_OK) {
    result = std::unexpected(error_of(db, rc));
  } else {
    sqlite3_busy_timeout(db, static_cast<int>(busy_wait.count()));
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      std::string first = text ? reinterpret_cast<const char*>(text) : "";
      if (first != "ok") result = std::unexpected(StoreError{SQLITE_CORRUPT, first});
    } else {
      result = std::unexpected(error_of(db, rc));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return result;
}

bool is_corruption_error(const StoreError& error) { return is_corruption(error.code); }

bool is_damaged_library_error(const StoreError& error) {
  switch (error.code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
      return true;
    default:
      return error.code == kConversionError;
  }
}

LibraryProblem library_problem(const StoreError& error) {
  if (error.code < 0) return LibraryProblem::other;
  switch (error.code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return LibraryProblem::busy;
    case SQLITE_FULL:
      return LibraryProblem::disk_full;
    case SQLITE_IOERR:
      return error.system_errno == ENOSPC || error.system_errno == EDQUOT ? LibraryProblem::disk_full
                                                                          : LibraryProblem::io_error;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return LibraryProblem::no_access;
    default:
      return LibraryProblem::other;
  }
}

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// open_store, tried again while another connection holds the library, until `busy_wait` has passed.
std::expected<std::shared_ptr<Store>, StoreError> open_waiting(const std::filesystem::path& path,
                                                               std::chrono::milliseconds busy_wait,
                                                               std::int64_t known_version = kSchemaVersion) {
  const auto until = std::chrono::steady_clock::now() + busy_wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto opened = open_store(path, std::max(left, std::chrono::milliseconds(1)), known_version);
    if (opened || library_problem(opened.error()) != LibraryProblem::busy ||
        std::chrono::steady_clock::now() >= until)
      return opened;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
  }
}

// No library this run; `moved` is where a damaged one went first, if it was moved.
LibraryOpening unavailable(const StoreError& error, std::filesystem::path moved = {}) {
  base::log::error(log_targets::store, "store: no local library this run ({}); recording works without it",
                   error.text());
  return LibraryOpening{
      .outcome = LibraryOutcome::unavailable,
      .set_aside_as = std::move(moved),
      .reason = error.text(),
      .problem = library_problem(error)};
}

// Opens a new library in place of the one `opening` says was set aside; no library when that fails too.
// Sets the library aside for `opening`, which then says where it went and which copies were kept over the limit.
void set_aside_for(LibraryOpening& opening, const std::filesystem::path& library) {
  PruneResult pruned;
  opening.set_aside_as = set_aside_library(library, now_ms(), &pruned);
  opening.copies_over_limit = std::move(pruned.over_limit);
  opening.copies_bytes = pruned.bytes;
}

LibraryOpening open_in_its_place(LibraryOpening opening, const std::filesystem::path& folder,
                                 const std::filesystem::path& path, std::chrono::milliseconds busy_wait) {
  make_library_private(folder, path);
  auto fresh = open_waiting(path, busy_wait);
  if (!fresh) {
    LibraryOpening none = unavailable(fresh.error(), opening.set_aside_as);
    none.copies_over_limit = std::move(opening.copies_over_limit);
    none.copies_bytes = opening.copies_bytes;
    return none;
  }
  opening.store = *fresh;
  return opening;
}

}  // namespace

LibraryOpening open_library_for_start(const std::filesystem::path& folder, std::chrono::milliseconds busy_wait,
                                      std::int64_t known_version) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto path = folder / kLibraryFileName;
  // Found damaged in an earlier run: set aside as an unreadable one is, then opened new.
  if (std::filesystem::exists(damage_marker(path), ec)) {
    base::log::warn(log_targets::store, "store: the library was found damaged; moving it aside");
    LibraryOpening opening{.outcome = LibraryOutcome::set_aside, .reason = "found damaged by an earlier check"};
    set_aside_for(opening, path);
    std::filesystem::remove(damage_marker(path), ec);
    return open_in_its_place(std::move(opening), folder, path, busy_wait);
  }
  make_library_private(folder, path);
  auto first = open_waiting(path, busy_wait, known_version);
  if (first) return LibraryOpening{.store = *first};
  // A newer build's library is not damage: it stays as it is for that build, and this run goes without it.
  if (first.error().code == kNewerSchemaError) {
    base::log::error(log_targets::store,
                     "store: the library belongs to a newer version of Brunq; no local library this run, and it is "
                     "left as it is");
    return LibraryOpening{.outcome = LibraryOutcome::newer, .reason = first.error().text()};
  }
  // This build can never migrate it: kept as a damaged one is, so its meetings stay, and recording goes on in a
  // new library.
  const bool not_migrated = first.error().code == kMigrationError;
  // Locked, full, unreachable: the library stays as it is for the next start.
  if (!not_migrated && !is_damaged_library_error(first.error())) return unavailable(first.error());
  base::log::warn(log_targets::store, "store: couldn't {} the library ({}); moving it aside",
                  not_migrated ? "migrate" : "open", first.error().text());
  LibraryOpening opening{.outcome = not_migrated ? LibraryOutcome::not_migrated : LibraryOutcome::set_aside,
                         .reason = first.error().text()};
  set_aside_for(opening, path);
  return open_in_its_place(std::move(opening), folder, path, busy_wait);
}

std::shared_ptr<Store> open_library(const std::filesystem::path& folder) {
  return open_library_for_start(folder).store;
}

}  // namespace brunq::store
