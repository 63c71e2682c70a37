/*
 * Groups the files of a folder into copies by the time in their names, then deletes old copies by
 * count and by total size. prune_set_aside scans the folder once, asks `keep` about each copy that
 * has its own file, and only then starts deleting. Both deleting passes walk the same newest-first
 * list, and the running byte total decides when the second one stops.
 */
#include "store/set_aside.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

namespace brunq::store {

namespace {

// The copy's time when `name` is `prefix`, digits, `suffix` and maybe more; none otherwise.
std::optional<std::int64_t> copy_time(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // With prefix "brunq-unreadable-" and suffix ".sqlite", both "brunq-unreadable-1700.sqlite" and
  // "brunq-unreadable-1700.sqlite-wal" give 1700, which puts them in one copy. Missing digits or a
  // number too large for 64 bits give none.
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), ms);
  if (ec != std::errc() || end == name.data()) return std::nullopt;
  name.remove_prefix(static_cast<std::size_t>(end - name.data()));
  if (!name.starts_with(suffix)) return std::nullopt;
  return ms;
}

struct Copy {
  std::vector<std::filesystem::path> files;
  std::optional<std::filesystem::path> own;  // the file that ends with the suffix
  std::uintmax_t bytes = 0;
  bool kept = false;  // `keep` holds on to it
  bool gone = false;
};

void remove_copy(const std::filesystem::path& folder, Copy& copy) {
  std::error_code ec;
  for (const auto& file : copy.files) std::filesystem::remove(file, ec);
  copy.gone = true;
  // Side files that reading the copy made meanwhile go too.
  if (!copy.own) return;
  const std::string name = copy.own->filename().string();
  // Names are collected first and removed afterwards, because deleting entries during a directory
  // walk leaves it unspecified whether the iterator notices.
  std::vector<std::filesystem::path> made;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(name)) made.push_back(it->path());
  for (const auto& file : made) std::filesystem::remove(file, ec);
}

}  // namespace

PruneResult prune_set_aside(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
                            std::size_t kept, const std::function<bool(const std::filesystem::path&)>& keep,
                            std::uintmax_t max_bytes) {
  std::map<std::int64_t, Copy, std::greater<>> by_time;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    auto ms = copy_time(it->path().filename().string(), prefix, suffix);
    if (!ms) continue;
    Copy& copy = by_time[*ms];
    copy.files.push_back(it->path());
    std::error_code size_ec;
    const auto size = std::filesystem::file_size(it->path(), size_ec);
    if (!size_ec) copy.bytes += size;
    if (it->path().filename().string().ends_with(suffix)) copy.own = it->path();
  }
  std::vector<Copy*> copies;  // newest first
  PruneResult result;
  for (auto& [ms, copy] : by_time) {
    // A copy with side files alone has no own file, so `keep` is not asked and it may be deleted.
    // This also means a kept copy has `own` set, which the over_limit list relies on.
    copy.kept = keep && copy.own && keep(*copy.own);
    copies.push_back(&copy);
    result.bytes += copy.bytes;
  }
  // Held copies count towards the `kept` newest: with `kept` 3 and five copies, indexes 3 and 4
  // are considered, whoever holds the first three.
  for (std::size_t i = kept; i < copies.size(); ++i) {
    if (copies[i]->kept) continue;
    remove_copy(folder, *copies[i]);
    result.bytes -= copies[i]->bytes;
  }
  // Over the limit: the oldest copies that may go, go, but never the newest.
  for (std::size_t i = copies.size(); i > 1 && result.bytes > max_bytes; --i) {
    // With three free copies of 50 bytes and a limit of 100, the oldest goes, the total falls from
    // 150 to 100 and the loop ends.
    Copy& copy = *copies[i - 1];
    // Copies removed by the first pass were already subtracted; counting them twice could wrap the
    // unsigned total.
    if (copy.kept || copy.gone) continue;
    remove_copy(folder, copy);
    result.bytes -= copy.bytes;
  }
  if (result.bytes > max_bytes) {
    for (auto it = copies.rbegin(); it != copies.rend(); ++it)
      if ((*it)->kept) result.over_limit.push_back(*(*it)->own);
  }
  return result;
}

}  // namespace brunq::store
