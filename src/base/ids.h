#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brunq::base {

// Bytes from the system's CSPRNG (OpenSSL); aborts the process if the generator fails.
std::vector<std::uint8_t> random_bytes(std::size_t n);
// A random version-4 UUID in lower-case canonical form.
std::string new_uuid_v4();

}  // namespace brunq::base
