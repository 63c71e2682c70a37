// The log targets base's code logs under; other modules include this to log under one of them.
// Each is named after its path below the crate name, with `_` for `::`; filters and tests match the text.
// The start-up trace's target stays beside the logger (log::kStartupTarget).
#pragma once

#include <string_view>

namespace brunq::base::log_targets {

inline constexpr std::string_view runtime = "brunq_desktop_lib::runtime";

}  // namespace brunq::base::log_targets
