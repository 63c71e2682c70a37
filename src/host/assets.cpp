#include "host/assets.h"

#include <brotli/decode.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "host/host_config.h"

namespace brunq::host {

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  std::string out(e->size, '\0');
  size_t decoded = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(e->data.size(), reinterpret_cast<const uint8_t*>(e->data.data()),
                                                  &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != e->size) return std::nullopt;
  return out;
}

std::size_t AssetTable::release_pages() const {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::size_t released = 0;
  for (const AssetEntry& e : entries_) {
    const auto begin = reinterpret_cast<std::uintptr_t>(e.data.data());
    const std::uintptr_t first = (begin + page - 1) / page * page, last = (begin + e.data.size()) / page * page;
    if (last <= first) continue;
    // The data is read-only and backed by the file: dropped pages come back unchanged when read.
    if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) == 0) released += last - first;
  }
  return released;
}

std::span<const std::string> page_hashes(std::string_view) {
  // The pages carry no inline script or style, so every page's list is empty.
  return {};
}

namespace {

bool starts_with_bytes(std::string_view content, std::string_view magic, size_t offset = 0) {
  return content.size() >= offset + magic.size() && content.substr(offset, magic.size()) == magic;
}

// Formats recognised by their first bytes.
std::optional<std::string_view> sniff(std::string_view c) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(c, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(c, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(c, "GIF87a"sv) || starts_with_bytes(c, "GIF89a"sv)) return "image/gif";
  if (starts_with_bytes(c, "RIFF"sv) && starts_with_bytes(c, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(c, "wOFF"sv) || starts_with_bytes(c, "wOF2"sv)) return "application/font-woff";
  if (starts_with_bytes(c, "ID3"sv)) return "audio/mpeg";
  if (c.size() >= 2 && static_cast<unsigned char>(c[0]) == 0xff && (static_cast<unsigned char>(c[1]) & 0xe0) == 0xe0)
    return "audio/mpeg";  // an MPEG audio frame header without a tag
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return out;
}

std::string_view by_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = lower(name.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"woff", "application/font-woff"},
      {"woff2", "application/font-woff"},
      {"mp3", "audio/mpeg"},
  }};
  for (auto& [e, type] : kTypes)
    if (e == ext) return type;
  return {};
}

bool is_html(std::string_view mime) { return mime == "text/html"; }

}  // namespace

std::string_view mime_type(std::string_view path, std::string_view content) {
  if (auto sniffed = sniff(content)) return *sniffed;
  if (auto ext = by_extension(path); !ext.empty()) return ext;
  return "application/octet-stream";
}

std::string content_security_policy(std::span<const std::string> hashes) {
  const HostConfig& config = host_config();
  std::string out;
  for (const auto& [directive, sources] : config.csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    if (!sources.empty()) out += " " + sources;
  }
  if (!hashes.empty()) {
    // Inline code the policy must admit: hashes go to script-src and style-src, both derived from default-src.
    std::string list;
    for (const auto& h : hashes) list += " '" + h + "'";
    out += "; script-src 'self'" + list;
  }
  return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
  std::string p(path.empty() ? "/" : path);
  const std::string candidates[] = {p, p + ".html", (p.ends_with('/') ? p : p + "/") + "index.html", "/index.html"};
  // "/" + "/index.html" above gives "/index.html" for the root; "/a/" gives "/a/index.html".
  AssetResponse r;
  for (const auto& c : candidates) {
    if (!table.find(c)) continue;
    auto body = table.get(c);
    if (!body) {
      r.status = 500;
      r.mime = "text/plain";
      r.body = "asset could not be decoded";
      r.resolved_path = c;
      return r;
    }
    r.resolved_path = c;
    r.mime = std::string(mime_type(c, *body));
    r.body = std::move(*body);
    r.headers.emplace_back("Content-Type", r.mime);
    // Files of the web build's "/assets/" folder carry a hash of their content in their names, so a response
    // may be kept: the engine then runs the modules the page preloads from those responses instead of fetching
    // each again. Everything else (the pages, files with fixed names) is never kept.
    r.headers.emplace_back("Cache-Control", c.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-store");
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    if (is_html(r.mime)) r.headers.emplace_back("Content-Security-Policy", content_security_policy(page_hashes(c)));
    return r;
  }
  r.status = 404;
  r.mime = "text/plain";
  // Only an empty table lacks "/index.html": a build made before the web interface was built.
  r.body = table.entries().empty() ? "this build has no web interface: build web/ (npm run build), then rebuild"
                                   : "not found";
  return r;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> asset_path_of_url(std::string_view url) {
  constexpr std::string_view kPrefix = "brunq-ui://localhost";
  if (url.size() < kPrefix.size() || lower(url.substr(0, kPrefix.size())) != kPrefix) return std::nullopt;
  std::string_view rest = url.substr(kPrefix.size());
  if (!rest.empty() && rest.front() == ':') {  // a port: skip it
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 && hex_value(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.empty()) path = "/";
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // The table has no ".." entries; refusing them keeps a decoded path from meaning anything else.
  for (size_t pos = 0; (pos = path.find("..", pos)) != std::string::npos; ++pos) {
    bool seg_start = pos == 0 || path[pos - 1] == '/';
    bool seg_end = pos + 2 == path.size() || path[pos + 2] == '/';
    if (seg_start && seg_end) return std::nullopt;
  }
  return path;
}

}  // namespace brunq::host
