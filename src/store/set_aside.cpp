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
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), ms);
  if (ec != std::errc() || end == name.data()) return std::nullopt;
  name.remove_prefix(static_cast<std::size_t>(end - name.data()));
  if (!name.starts_with(suffix)) return std::nullopt;
  return ms;
}

}  // namespace

void prune_set_aside(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
                     std::size_t kept, const std::function<bool(const std::filesystem::path&)>& keep) {
  std::map<std::int64_t, std::vector<std::filesystem::path>, std::greater<>> copies;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto ms = copy_time(it->path().filename().string(), prefix, suffix)) copies[*ms].push_back(it->path());
  }
  std::size_t seen = 0;
  for (const auto& [ms, files] : copies) {
    if (++seen <= kept) continue;
    // The copy's own file is the one that ends with `suffix`; its side files go by what it holds.
    const auto own = std::find_if(files.begin(), files.end(),
                                  [&](const std::filesystem::path& f) { return f.filename().string().ends_with(suffix); });
    if (keep && own != files.end() && keep(*own)) continue;
    for (const auto& file : files) std::filesystem::remove(file, ec);
    // Side files that reading the copy made meanwhile go too.
    if (own == files.end()) continue;
    const std::string name = own->filename().string();
    std::vector<std::filesystem::path> made;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(name)) made.push_back(it->path());
    for (const auto& file : made) std::filesystem::remove(file, ec);
  }
}

}  // namespace brunq::store
