// The log targets app's code logs under; other modules include this to log under one of them.
// Each is named after its path below the crate name, with `_` for `::`; filters and tests match the text.
#pragma once

#include <string_view>

namespace brunq::app::log_targets {

inline constexpr std::string_view preferences = "brunq_desktop_lib::preferences";
inline constexpr std::string_view headless = "brunq_desktop_lib::headless";
inline constexpr std::string_view native = "brunq_desktop_lib::native";

}  // namespace brunq::app::log_targets
