/*
 * Turns a suggested file name into an unused path in a folder: separators are replaced first, then
 * numbers are tried until a name is free. Nothing is created here; paths still being written are
 * reported through `reserved`.
 */
#include "host/downloads.h"

#include <string>
#include <system_error>
#include <utility>

namespace brunq::host {

std::string safe_download_name(std::string_view suggested) {
  std::string name;
  name.reserve(suggested.size());
  for (char c : suggested) {
    // Without the cast, UTF-8 bytes above 0x7f could be negative and pass for control characters.
    auto u = static_cast<unsigned char>(c);
    name += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view suggested,
                                           const std::function<bool(const std::filesystem::path&)>& reserved) {
  const std::filesystem::path name = safe_download_name(suggested);
  auto free = [&](const std::filesystem::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as taken.
    return !std::filesystem::exists(std::filesystem::symlink_status(p, ec)) && !(reserved && reserved(p));
  };
  std::filesystem::path candidate = folder / name;
  if (free(candidate)) return candidate;
  // "archive.tar.gz" numbers as "archive.tar (2).gz"; a leading-dot name has no extension.
  const std::string stem = name.stem().string();
  const std::string extension = name.extension().string();
  for (int n = 2;; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (free(candidate)) return candidate;
  }
}

}  // namespace brunq::host
