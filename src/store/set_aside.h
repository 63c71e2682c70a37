// The copies of unreadable files that were set aside ("brunq-unreadable-{ms}.sqlite" with its side files,
// "preferences-unreadable-{ms}.json"): only the newest few of each kind stay.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace brunq::store {

inline constexpr std::size_t kSetAsideKept = 3;

// Removes all but the `kept` newest copies in `folder` named `prefix`, a millisecond time, `suffix`; newest by
// that time. An older copy for which `keep` (given the copy's own file) answers true stays too. A file named as a
// copy plus a further ending (a library's "-wal") goes with its copy. Failures are ignored: the next set-aside
// tries again.
void prune_set_aside(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
                     std::size_t kept = kSetAsideKept,
                     const std::function<bool(const std::filesystem::path&)>& keep = {});

}  // namespace brunq::store
