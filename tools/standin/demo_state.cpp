/*
 * Loads and saves the demo's state as one JSON file, turning failures into a line on standard
 * error.
 */
#include "standin/demo_state.h"

#include <cstdio>

#include "base/files.h"

namespace brunq::standin {

std::optional<nlohmann::json> load_demo_state(const std::filesystem::path& file) {
  // Tested first so that a first run, with no file yet, reports nothing.
  if (!base::exists_quietly(file)) return std::nullopt;
  auto bytes = base::read_file(file);
  if (!bytes) {
    std::fprintf(stderr, "brunq-standin: cannot read the demo state %s: %s\n", file.c_str(),
                 bytes.error().message().c_str());
    return std::nullopt;
  }
  // With exceptions off, bad syntax gives a discarded value, which the object test below also
  // catches.
  auto state = nlohmann::json::parse(*bytes, nullptr, false);
  if (!state.is_object()) {
    std::fprintf(stderr, "brunq-standin: the demo state %s is not a JSON object; starting afresh\n", file.c_str());
    return std::nullopt;
  }
  return state;
}

void save_demo_state(const std::filesystem::path& file, const nlohmann::json& state) {
  std::error_code ec;
  // `ec` goes unread: if the directory cannot be made, the write below fails and reports it.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  auto written = base::write_file_atomic(file, state.dump());
  if (!written)
    std::fprintf(stderr, "brunq-standin: cannot write the demo state %s: %s\n", file.c_str(),
                 written.error().message().c_str());
}

}  // namespace brunq::standin
