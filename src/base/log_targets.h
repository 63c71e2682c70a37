// The log targets the base module logs under; a module above it includes this to log under one of them.
// Each is named after its text past "brunq_desktop_lib::", with `_` for `::`; log filters and tests match the text.
// The start-up trace's target stays beside the logger (log::kStartupTarget).
#pragma once

#include <string_view>

namespace brunq::base::log_targets {

inline constexpr std::string_view runtime = "brunq_desktop_lib::runtime";

}  // namespace brunq::base::log_targets
