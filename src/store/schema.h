// The library's schema: its migrations, applied in order, each reaching the version of its position + 1.
// SQLite keeps each CREATE text (comments included) in its schema table, so these texts are exact.
#pragma once

#include <array>
#include <string_view>

namespace brunq::store {

extern const std::array<std::string_view, 4> kMigrations;

}  // namespace brunq::store
