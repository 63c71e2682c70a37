// The embedded web interface: a sorted table of Brotli-compressed files and the rules by which the asset
// scheme answers a request from it. No GTK here, so the rules are tested without a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brunq::host {

// One packed file: its path from the root of the web build with a leading "/", and one Brotli stream.
struct AssetEntry {
  std::string_view path;
  std::string_view data;
  std::size_t size = 0;  // decompressed
};

// The table, sorted by path (bytewise), as tools/assetpack writes it.
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}

  std::span<const AssetEntry> entries() const { return entries_; }
  const AssetEntry* find(std::string_view path) const;
  // The decompressed bytes of `path`, decompressed anew on each call; none when absent or corrupt.
  std::optional<std::string> get(std::string_view path) const;
  // Lets the system take back the memory pages that hold the packed files (those that lie wholly inside
  // them); a later request reads them again from the executable's file. Only for a table packed into the
  // executable (read-only data backed by its file). Answers the bytes so released.
  std::size_t release_pages() const;

 private:
  std::span<const AssetEntry> entries_;
};

// The web build packed into the executable (generated at build time).
AssetTable embedded_assets();

// For each page, the hashes of inline scripts and styles its policy must allow (none: the pages have no
// inline code). Keyed by page path.
std::span<const std::string> page_hashes(std::string_view page_path);

// Media type of a file: by content for the formats that carry a signature (images, fonts, sound), else by
// extension, else "application/octet-stream".
std::string_view mime_type(std::string_view path, std::string_view content);

// The content security policy of a page: the fixed directives, each script-src/style-src extended by the
// page's inline hashes when it has any.
std::string content_security_policy(std::span<const std::string> hashes);

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string resolved_path;  // the table path that answered
};

// Answers a request for `path` (the URL path: percent-decoded by the caller, query and fragment removed):
// the path itself, then path + ".html", then path + "/index.html", then "/index.html". Answers 404 only when
// even "/index.html" is missing (an empty table) and 500 when a stored stream does not decode.
AssetResponse serve_asset(const AssetTable& table, std::string_view path);

// The path part of a "brunq-ui://localhost/..." URL, percent-decoded, without query or fragment; "/" when
// empty. None when the text is not a URL of the scheme or decodes to something unsafe (NUL, "..").
std::optional<std::string> asset_path_of_url(std::string_view url);

}  // namespace brunq::host
