// URL parts (scheme, host, port, path, query, fragment) as the navigation guard and the deep-link handler
// need them, read with Boost.URL. Percent escapes are kept as they are, except in form_decode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brunq::app {

struct Url {
  std::string scheme;             // lower case
  std::optional<std::string> host;  // lower case for the web's schemes; none when the URL has no authority
  std::optional<std::string> port;
  std::string path;               // "/" at least for the web's schemes
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// None when `text` is no absolute URL (no scheme, or characters no URL has: controls, space, "\\").
std::optional<Url> parse_url(std::string_view text);

// "a=1&b=x+y%21" -> {("a","1"), ("b","x y!")}; "+" is a space, bad escapes are kept as they are.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

}  // namespace brunq::app
