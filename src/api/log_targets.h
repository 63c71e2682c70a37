// The log targets the api module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::api::log_targets {

inline constexpr std::string_view api = "brunq_desktop_lib::api";
inline constexpr std::string_view api_http = "brunq_desktop_lib::api::http";
inline constexpr std::string_view auth = "brunq_desktop_lib::auth";
inline constexpr std::string_view accounts = "brunq_desktop_lib::accounts";
inline constexpr std::string_view device = "brunq_desktop_lib::device";

}  // namespace brunq::api::log_targets
