#include "app/url.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include <cctype>

namespace brunq::app {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters RFC 3986 allows somewhere in a URL (a "%" only as the start of an escape).
bool is_url_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The text with every byte that RFC 3986 does not allow where it stands written as a percent escape, and for
// each byte of it the offset of the byte it came from. Boost.URL reads RFC 3986 strictly, while the URLs we
// are handed follow the looser web form ("|", "{", "^", brackets in a path, a "#" inside the fragment, a "%"
// that starts no escape, non-ASCII bytes...); escaping them lets Boost.URL find the parts, and the offsets
// give each part back as it was written.
struct Escaped {
  std::string text;
  std::vector<size_t> origin;  // one more entry than `text`: the end maps to the end

  std::string original(std::string_view source, std::string_view part) const {
    if (part.empty()) return {};
    size_t begin = static_cast<size_t>(part.data() - text.data());
    size_t from = origin[begin];
    return std::string(source.substr(from, origin[begin + part.size()] - from));
  }
};

enum class Part { url, query };

Escaped escape_loose(std::string_view s, Part part) {
  constexpr size_t npos = std::string_view::npos;
  // The authority ("//user@host:port") may hold "[" "]" around an IP literal, and one "@" (the last).
  size_t auth_begin = npos, auth_end = npos, last_at = npos;
  if (part == Part::url) {
    auto colon = s.find(':');
    if (colon != npos && s.substr(colon + 1).starts_with("//")) {
      auth_begin = colon + 3;
      auth_end = s.find_first_of("/?#", auth_begin);
      if (auth_end == npos) auth_end = s.size();
      auto at = s.substr(auth_begin, auth_end - auth_begin).rfind('@');
      if (at != npos) last_at = auth_begin + at;
    }
  }
  bool in_fragment = part == Part::query;  // a query holds no fragment of its own: any "#" is data
  Escaped out;
  out.text.reserve(s.size());
  out.origin.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool in_authority = auth_begin != npos && i >= auth_begin && i < auth_end;
    bool keep;
    if (c == '%') {
      keep = i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
    } else if (c == '#') {
      keep = !in_fragment;
      in_fragment = true;
    } else if (c == '[' || c == ']') {
      keep = in_authority;
    } else if (c == '@') {
      keep = !in_authority || i == last_at;
    } else {
      keep = is_url_char(c);
    }
    if (keep) {
      out.text += c;
      out.origin.push_back(i);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      auto b = static_cast<unsigned char>(c);
      out.text += {'%', kHex[b >> 4], kHex[b & 15]};
      out.origin.insert(out.origin.end(), 3, i);
    }
  }
  out.origin.push_back(s.size());
  return out;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  Escaped escaped = escape_loose(text, Part::url);
  auto parsed = boost::urls::parse_uri(escaped.text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;

  Url url;
  url.scheme = lower(u.scheme());
  if (u.has_authority()) {
    // Hosts of the web's schemes are case-insensitive; other schemes keep theirs as written.
    bool special = url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss" ||
                   url.scheme == "ftp" || url.scheme == "file";
    std::string host = escaped.original(text, u.encoded_host());
    url.host = special ? lower(host) : host;
    if (u.has_port()) url.port = escaped.original(text, u.port());
    url.path = escaped.original(text, u.encoded_path());
    // After an authority the path is empty or starts with "/" (Boost.URL 1.81 lets "http://x:port/"
    // through as port "" and path "port/").
    if (!url.path.empty() && url.path[0] != '/') return std::nullopt;
    if (url.path.empty() && special) url.path.push_back('/');
  } else {
    url.path = escaped.original(text, u.encoded_path());
  }
  if (u.has_query()) url.query = escaped.original(text, u.encoded_query());
  if (u.has_fragment()) url.fragment = escaped.original(text, u.encoded_fragment());
  return url;
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  Escaped escaped = escape_loose(query, Part::query);
  if (!boost::urls::parse_query(escaped.text)) return out;  // the constructor below would throw
  boost::urls::params_view params(escaped.text, boost::urls::encoding_opts(/*space_as_plus=*/true));
  for (auto param : params) {
    if (param.key.empty() && !param.has_value) continue;  // "&&"
    out.emplace_back(std::move(param.key), std::move(param.value));
  }
  return out;
}

}  // namespace brunq::app
