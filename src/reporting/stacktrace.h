// The calling thread's stack: captured cheaply as raw return addresses, turned into frames later (on the
// reporting thread), so capturing never waits on symbol lookups.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

namespace brunq::reporting {

struct RawStack {
  std::vector<void*> addresses;  // innermost first
};

// Captures up to 64 return addresses of the calling thread, leaving out the innermost `skip` frames.
RawStack capture_stack(int skip = 0);

// The frames in the ingest format: outermost first, each with "instruction_addr" and, where the symbol
// tables know them, "function" (demangled) and "package" (the binary).
nlohmann::json stack_frames(const RawStack& stack);

// The loaded binaries ("debug_meta" images): file, load address, size and build id, so the ingest side
// can symbolicate the frames' addresses.
nlohmann::json loaded_images();

// Loads what backtrace() needs the first time, so a later capture does no loading.
void warm_up_stack_capture();

}  // namespace brunq::reporting
