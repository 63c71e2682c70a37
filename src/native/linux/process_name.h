// The executable of a process, by its id, from /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brunq::native {

// The file name of /proc/<pid>/exe's target, without the " (deleted)" the kernel adds for a removed file, in
// full Unicode lower case ("chrome", "firefox-esr"); none when the link can't be read (no such process, or
// another user's).
std::optional<std::string> linux_process_executable_name(std::uint32_t pid);

// The lower-case text of a UTF-8 file name; invalid sequences become U+FFFD.
std::string lower_case_file_name(std::string_view name);

}  // namespace brunq::native
