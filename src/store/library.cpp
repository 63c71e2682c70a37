#include "store/library.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/log.h"
#include "store/store.h"

namespace brunq::store {

void set_aside_library(const std::filesystem::path& library, std::int64_t now_ms) {
  auto target = library.parent_path() / fmt::format("brunq-unreadable-{}.sqlite", now_ms);
  std::error_code ec;
  std::filesystem::rename(library, target, ec);
  if (ec) return;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto from = library;
    from += suffix;
    auto to = target;
    to += suffix;
    std::error_code exists_ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(from, exists_ec))) continue;
    std::filesystem::rename(from, to, ec);
  }
}

std::shared_ptr<Store> open_library(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto path = folder / kLibraryFileName;
  auto first = open_store(path);
  if (first) return *first;
  base::log::warn(kLogTarget, "store: couldn't open the library ({}); moving it aside", first.error().text());
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  set_aside_library(path, now_ms);
  auto second = open_store(path);
  if (second) return *second;
  base::log::error(kLogTarget, "store: no local library this run ({}); recording works without it",
                   second.error().text());
  return nullptr;
}

}  // namespace brunq::store
