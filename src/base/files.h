#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace brunq::base {

// Writes the bytes to a temporary file in the same folder, flushes it to disk and renames it over the
// target, so readers see either the old file or the new one, never a torn one.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// Removes the temporary files that write_file_atomic leaves behind when the process dies between writing
// and renaming ("<name>.json.tmp-<id>" in `folder`). Only for start-up, before anything writes.
void remove_stale_temporaries(const std::filesystem::path& folder);
// Removes a file when it is there; a failure is ignored (the caller tries again later or does not care).
void remove_quietly(const std::filesystem::path& path);
// Whether the path exists; false also when it cannot be told.
bool exists_quietly(const std::filesystem::path& path);

// Whether the id can name a folder of its own: not empty, not "." or "..", and free of "/", "\",
// NUL and other control characters.
bool is_plain_folder_name(std::string_view id);

}  // namespace brunq::base
