// The log targets the app module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::app::log_targets {

inline constexpr std::string_view preferences = "brunq_desktop_lib::preferences";
inline constexpr std::string_view headless = "brunq_desktop_lib::headless";
inline constexpr std::string_view native = "brunq_desktop_lib::native";

}  // namespace brunq::app::log_targets
