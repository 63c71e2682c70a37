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

}  // namespace brunq::base
