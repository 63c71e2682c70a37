#pragma once

#include <string>
#include <string_view>

namespace brunq::base {

// Names the calling thread; Linux keeps at most 15 bytes, so longer names are cut, keeping the prefix.
void set_current_thread_name(std::string_view name);
std::string current_thread_name();

}  // namespace brunq::base
