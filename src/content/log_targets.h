// The log targets the content module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::content::log_targets {

inline constexpr std::string_view takes = "brunq_desktop_lib::takes";
inline constexpr std::string_view annotations = "brunq_desktop_lib::annotations";
inline constexpr std::string_view uploads = "brunq_desktop_lib::uploads";
inline constexpr std::string_view ask = "brunq_desktop_lib::ask";

}  // namespace brunq::content::log_targets
