// What the demo stand-in keeps across runs: its users (one id per e-mail), their sessions, the meetings they
// recorded with their segments, and the notebooks. `make run` names a file under its build folder, so a crash
// and a new start find the same user, a valid sign-in and the meeting left behind.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace brunq::standin {

// The state as one JSON object: {"users", "accounts", "access_tokens", "refresh_tokens", "meetings",
// "notebooks"}, each an object keyed as the stand-in keys it, and "verified", the users whose e-mail address is
// verified. Missing members read as empty. The files of the meetings' tracks lie beside it, in "standin-tracks".
// None when the file does not exist; a file that cannot be read or parsed is reported on standard error and
// read as none, so a damaged state starts the demo afresh instead of stopping it.
std::optional<nlohmann::json> load_demo_state(const std::filesystem::path& file);

// Writes the state whole to a temporary file beside `file`, then renames it over `file`. Failures are reported
// on standard error; the stand-in goes on serving.
void save_demo_state(const std::filesystem::path& file, const nlohmann::json& state);

}  // namespace brunq::standin
