// Where a file the page downloads is saved: a plain name inside the download folder that no file has yet.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brunq::host {

// The name a page suggests, kept to a single file name: path separators and control characters become "_",
// and an empty name, "." or ".." becomes "download".
std::string safe_download_name(std::string_view suggested);

// `folder`/name for the first of "name.ext", "name (2).ext", "name (3).ext" … that does not exist and that
// `reserved` (downloads still under way) does not hold.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view suggested,
                                           const std::function<bool(const std::filesystem::path&)>& reserved = {});

}  // namespace brunq::host
