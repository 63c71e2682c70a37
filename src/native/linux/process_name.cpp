/*
 * Turns a process id into a lower-case executable name through the /proc link; a failed lookup
 * gives no name, not an error.
 */
#include "native/linux/process_name.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <system_error>

namespace brunq::native {

std::string lower_case_file_name(std::string_view name) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless i.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<std::string> linux_process_executable_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  // "chrome (deleted)" has 16 characters; dropping the 10 of the suffix leaves "chrome".
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  if (name.empty()) return std::nullopt;
  return lower_case_file_name(name);
}

}  // namespace brunq::native
