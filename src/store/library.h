// Opening the library at start-up: a library that cannot be opened is set aside under a new name (with
// its SQLite side files) and a new one is created in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace brunq::store {

class Store;

inline constexpr const char* kLibraryFileName = "brunq.sqlite";

// Opens "brunq.sqlite" in `folder` (creating the folder). When that fails it logs the reason, sets the file
// aside and tries once more; null when the second attempt fails too (the run goes on without a library).
std::shared_ptr<Store> open_library(const std::filesystem::path& folder);

// Renames `library` to "brunq-unreadable-{now_ms}.sqlite" in its folder, together with its "-wal", "-shm"
// and "-journal" files under the same new name plus their suffix, so the set-aside copy keeps its newest
// committed rows and the new library never picks up a stale log. A failed rename is ignored; when the
// library itself cannot be moved its side files stay with it.
void set_aside_library(const std::filesystem::path& library, std::int64_t now_ms);

}  // namespace brunq::store
