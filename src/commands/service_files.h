// Files for the pages without letting them reach the network: `open_api_file` saves a file the service serves
// in a private folder and opens it with the desktop's handler; `fetch_storage` hands back the bytes of a file
// on the storage service.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brunq::core {
class CommandRegistry;
}

namespace brunq::commands {

// Every storage address names a host ending in this (the leading dot keeps look-alike hosts out).
inline constexpr std::string_view kStorageHostSuffix = ".storage.brunq.io";

// The file name a Content-Disposition value gives: the text after the first "filename=" up to the next one,
// spaces, double quotes and semicolons stripped from both ends. None for a value with anything but visible
// ASCII and tabs, or without "filename=".
std::optional<std::string> disposition_file_name(std::string_view value);
// The text between the last two "/" of the path, query included.
std::string fallback_file_name(std::string_view api_path);
// The name's extension in ASCII lower case (the whole name when it has no "."), when it is one of the types
// that are opened; the error holds the lower-case extension otherwise.
std::expected<std::string, std::string> openable_extension(std::string_view file_name);

// The folder the opened files go to, made private to this user: "$XDG_RUNTIME_DIR/brunq-files", else
// "brunq-files-<uid>" in the temporary folder. Created 0700 when missing; refused when it is a symbolic link,
// not a folder, not ours, or open to others.
std::expected<std::filesystem::path, std::error_code> private_files_folder();
// Writes the bytes to `name` inside `folder` (0600, through a temporary file opened without following links,
// then renamed over the name).
std::expected<std::filesystem::path, std::error_code> write_private_file(const std::filesystem::path& folder,
                                                                         const std::string& name,
                                                                         std::string_view bytes);

// The address `fetch_storage` downloads: https, a plain ASCII host name ending in kStorageHostSuffix, read the
// same way by the URL parser and by the transfer library. None otherwise.
std::optional<std::string> storage_url(std::string_view url);

void register_service_file_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
