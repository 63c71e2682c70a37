#include "host/gtk/app_icon.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "host/log_targets.h"

namespace brunq::host::gtk {

namespace {

// The theme's index, so that a host looking the name up by the icon theme rules finds the scalable folder.
constexpr std::string_view kIndex =
    "[Icon Theme]\nName=Hicolor\nComment=Brunq\nDirectories=scalable/apps\n\n"
    "[scalable/apps]\nSize=256\nMinSize=16\nMaxSize=512\nType=Scalable\nContext=Applications\n";

// Writes `text` to `file` unless it already holds it: whole beside it, then renamed over the old one, so a host
// reading it never sees half an icon.
std::error_code write_file(const std::filesystem::path& file, std::string_view text) {
  {
    std::ifstream in(file, std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), {}) == text) return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return ec;
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.good()) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) std::filesystem::rename(temporary, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
  }
  return ec;
}

}  // namespace

std::optional<std::filesystem::path> install_app_icon(const std::filesystem::path& root, std::string_view name) {
  const std::string file_name = std::string(name) + ".svg";
  // The themed place, and a loose copy at the top for hosts that look only there.
  const std::pair<std::filesystem::path, std::string_view> files[] = {
      {root / "hicolor" / "index.theme", kIndex},
      {root / "hicolor" / "scalable" / "apps" / file_name, app_icon_svg()},
      {root / file_name, app_icon_svg()},
  };
  for (const auto& [file, text] : files) {
    if (auto ec = write_file(file, text)) {
      base::log::warn(log_targets::host, "host: the icon could not be written to {}: {}", file.string(), ec.message());
      return std::nullopt;
    }
  }
  return root;
}

}  // namespace brunq::host::gtk
