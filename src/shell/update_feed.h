// The release feed: {"version", "notes", "pub_date", "platforms": {"<platform>": {"url", "signature"}}},
// served over https. A 204 answer, or a version not newer than the running one, means up to date.
#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::shell {

// A release newer than the running one, as the feed describes it.
struct UpdateRecord {
  std::string version;
  std::string notes;     // empty when the feed has none
  std::string pub_date;  // as the feed wrote it; empty when absent
  std::string url;       // the package, https
  std::string signature; // base64 of the .minisig text
  bool operator==(const UpdateRecord&) const = default;
};

// A semantic version (MAJOR.MINOR.PATCH, optional "-pre.release" and "+build"); an optional leading "v".
struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // empty: a release
};
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence of semantic versioning: build metadata ignored, a pre-release below its release.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

// The feed's platform key: "linux-x86_64", or "linux-x86_64-appimage" when running as an AppImage.
std::string update_platform_key(bool appimage);

// True when `url` is an absolute https URL.
bool is_https_url(std::string_view url);

// The name of the file a package URL serves: the last segment of its path, decoded; empty when it has none.
std::string served_file_name(std::string_view url);

// The answer of the feed request: none when up to date, else the release for `platform`. Fails with a text
// for another status, a body that is not the feed's shape, a version that is not semantic, a missing entry
// for the platform, or a package URL that is not https.
std::expected<std::optional<UpdateRecord>, std::string> read_release_feed(long status, std::string_view body,
                                                                          std::string_view running_version,
                                                                          std::string_view platform);

}  // namespace brunq::shell
