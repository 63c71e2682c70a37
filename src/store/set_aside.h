// The copies of unreadable files that were set aside ("brunq-unreadable-{ms}.sqlite" with its side files,
// "preferences-unreadable-{ms}.json"): only the newest few of each kind stay, and copies that may hold the user's
// data are never deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace brunq::store {

inline constexpr std::size_t kSetAsideKept = 3;

// What pruning the copies left.
struct PruneResult {
  std::uintmax_t bytes = 0;  // the size of every copy that stays, side files included
  // When `bytes` is over the limit: the copies `keep` held on to (oldest first), which the user is to be told
  // about, as nothing else may be deleted to come under the limit. Empty otherwise.
  std::vector<std::filesystem::path> over_limit;
};

// Prunes the copies in `folder` named `prefix`, a millisecond time, `suffix`; newest by that time. A copy for
// which `keep` (given the copy's own file) answers true is never deleted. Every other copy but the `kept` newest
// goes; then, while the copies together take more than `max_bytes`, the oldest others go too, all but the newest
// copy. A file named as a copy plus a further ending (a library's "-wal") goes with its copy. Failures are
// ignored: the next set-aside tries again.
PruneResult prune_set_aside(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
                            std::size_t kept = kSetAsideKept,
                            const std::function<bool(const std::filesystem::path&)>& keep = {},
                            std::uintmax_t max_bytes = std::numeric_limits<std::uintmax_t>::max());

}  // namespace brunq::store
