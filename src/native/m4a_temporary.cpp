#include "native/m4a_temporary.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace brunq::native {

namespace {
constexpr std::string_view kExtension = ".m4a";
constexpr std::size_t kRandomChars = 6;  // mkstemps' "XXXXXX"
}  // namespace

std::filesystem::path m4a_temporary_template(const std::filesystem::path& output) {
  const std::filesystem::path folder = output.has_parent_path() ? output.parent_path() : ".";
  // The random part goes before the output's extension: the muxer checks the name it writes to.
  return folder / ("." + output.stem().string() + ".XXXXXX" + output.extension().string());
}

bool is_m4a_temporary(std::string_view name) {
  // "." + a stem of at least one character + "." + six letters or digits + ".m4a"
  if (name.size() < 1 + 1 + 1 + kRandomChars + kExtension.size() || name.front() != '.' || !name.ends_with(kExtension))
    return false;
  name.remove_suffix(kExtension.size());
  const std::string_view random = name.substr(name.size() - kRandomChars);
  name.remove_suffix(kRandomChars);
  return name.back() == '.' &&
         std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

}  // namespace brunq::native
