// The values that name the operating system this build runs on, kept in one place.
#pragma once

#include <string_view>

namespace brunq::base::platform {

// Lower-case name used in user agents, feed paths, tags and the `os` of app_info.
constexpr std::string_view os() { return "linux"; }
// Title-case name used where a display name is wanted (analytics `$os`).
constexpr std::string_view os_title() { return "Linux"; }
constexpr std::string_view arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace brunq::base::platform
