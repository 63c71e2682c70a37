// Whole small files as text, for tests that set up or check files on disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brunq::test {

// The file's bytes; empty when it cannot be read.
std::string read_text(const std::filesystem::path& p);
// Writes the bytes as the whole file, creating its folders first.
void write_text(const std::filesystem::path& p, std::string_view text);

}  // namespace brunq::test
