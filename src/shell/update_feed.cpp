/*
 * Decides whether a release feed's answer offers something newer than the running version and, if
 * so, picks out the package for one platform. The answer passes through the status, the JSON
 * shape, the version comparison and then the package entry, and the first failure ends it. Since
 * versions are compared before platforms are looked at, a feed that is not newer means up to date
 * even when it has no entry for this platform. The functions share no state; the parser's
 * strictness is what the comparison builds on.
 */
#include "shell/update_feed.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <tuple>

namespace brunq::shell {

namespace {

using json = nlohmann::json;

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<unsigned long long> numeric(std::string_view s) {
  // No leading zeros in numeric identifiers.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long value = 0;
  // A number too large for the type is reported as an error instead of wrapping, so
  // 18446744073709551616 gives none where the type has 64 bits.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. That is
// how stray dots reach the callers' checks and are refused. The parts are views into the text
// passed in.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool is_identifier(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
                           std::string_view::npos;
}

// A text member: absent or null gives the empty text; another type fails.
std::optional<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata is cut off before the search for a dash because it may hold one itself: in
  // "1.0.0+a-b" the dash does not start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      // "rc.1" passes and "rc.01" fails, while "0a" passes because it is not all digits. This
      // check also guarantees that each all-digit part kept here has a numeric value, which
      // compare_semver depends on.
      if (!is_identifier(part) || (all_digits(part) && !numeric(part))) return std::nullopt;
      v.pre.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    // Numbers compare by value, so "rc.9" is below "rc.10", which a text comparison would turn
    // round. The results are used without a test, so both versions must come from parse_semver.
    if (an && bn) c = *numeric(a.pre[i]) <=> *numeric(b.pre[i]);
    else if (an != bn) c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    else c = a.pre[i] <=> b.pre[i];
    if (c != 0) return c;
  }
  // When the shared parts are equal the longer list wins: 1.0.0-rc is below 1.0.0-rc.1.
  return a.pre.size() <=> b.pre.size();
}

std::string update_platform_key(bool appimage) { return appimage ? "linux-x86_64-appimage" : "linux-x86_64"; }

bool is_https_url(std::string_view url) {
  // The absolute form has no fragment, so a URL with a "#" part is refused too.
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed && parsed->scheme_id() == boost::urls::scheme::https && parsed->has_authority() &&
         !parsed->host().empty();
}

std::string served_file_name(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->segments().empty()) return {};
  // A path and query such as "/d/a%2Bb.bin?x=1" give "a+b.bin"; a path that ends in a slash gives
  // the empty text.
  return parsed->segments().back();
}

std::expected<std::optional<UpdateRecord>, std::string> read_release_feed(long status, std::string_view body,
                                                                          std::string_view running_version,
                                                                          std::string_view platform) {
  if (status == 204) return std::nullopt;
  if (status < 200 || status > 299) return std::unexpected(fmt::format("the release feed answered {}", status));
  // With exceptions off, unreadable JSON comes back as a discarded value. That is not an object,
  // so the next check catches it as well.
  auto feed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  const std::string bad_shape = "the release feed is not readable";
  if (!feed.is_object()) return std::unexpected(bad_shape);
  auto version = feed.find("version");
  if (version == feed.end() || !version->is_string()) return std::unexpected(bad_shape);
  auto offered = parse_semver(version->get_ref<const std::string&>());
  auto running = parse_semver(running_version);
  if (!offered || !running)
    return std::unexpected(fmt::format("not a version: {}", offered ? running_version : version->get_ref<const std::string&>()));
  // Equal counts as up to date, and so does a feed that differs only in build metadata, such as
  // 1.2.0+5 against 1.2.0.
  if (compare_semver(*offered, *running) <= 0) return std::nullopt;

  auto notes = optional_text(feed, "notes");
  auto pub_date = optional_text(feed, "pub_date");
  auto platforms = feed.find("platforms");
  if (!notes || !pub_date || platforms == feed.end() || !platforms->is_object()) return std::unexpected(bad_shape);
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end()) return std::unexpected(fmt::format("the release feed has no package for {}", platform));
  if (!entry->is_object()) return std::unexpected(bad_shape);
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::unexpected(bad_shape);
  if (!is_https_url(url->get_ref<const std::string&>()))
    return std::unexpected("the package URL is not https");
  // The version is kept as the feed wrote it, so a leading "v" may remain and users of the record
  // have to allow for it.
  return UpdateRecord{version->get<std::string>(), std::move(*notes), std::move(*pub_date), url->get<std::string>(),
                      signature->get<std::string>()};
}

}  // namespace brunq::shell
