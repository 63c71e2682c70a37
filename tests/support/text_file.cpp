/*
 * Reads and writes whole files in binary mode, so line endings stay as they are; stream errors are
 * not reported to the caller.
 */
#include "support/text_file.h"

#include <fstream>
#include <sstream>

namespace brunq::test {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace brunq::test
