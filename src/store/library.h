// Opening the library at start-up: a library that cannot be opened is set aside under a new name (with
// its SQLite side files) and a new one is created in its place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "store/store.h"

namespace brunq::store {

inline constexpr const char* kLibraryFileName = "brunq.sqlite";

// Opens "brunq.sqlite" in `folder` (creating the folder). When that fails it logs the reason, sets the file
// aside and tries once more; null when the second attempt fails too (the run goes on without a library).
// The folder is made 0700 and the library with its side files 0600: they hold the user's transcripts.
std::shared_ptr<Store> open_library(const std::filesystem::path& folder);
// The file beside the library that says it was found damaged: the next open_library sets the library aside.
std::filesystem::path damage_marker(const std::filesystem::path& library);

// SQLite's quick_check of the library, on a connection of its own (read-only, so the program's connection
// goes on meanwhile): nothing when it answers "ok", else its first finding.
std::expected<void, StoreError> quick_check_library(const std::filesystem::path& library);

// Makes `folder` 0700 and `library` (created empty when missing) and its side files 0600.
void make_library_private(const std::filesystem::path& folder, const std::filesystem::path& library);

// Renames `library` to "brunq-unreadable-{now_ms}.sqlite" in its folder, together with its "-wal", "-shm"
// and "-journal" files under the same new name plus their suffix, so the set-aside copy keeps its newest
// committed rows and the new library never picks up a stale log. A failed rename is ignored; when the
// library itself cannot be moved its side files stay with it.
void set_aside_library(const std::filesystem::path& library, std::int64_t now_ms);

}  // namespace brunq::store
