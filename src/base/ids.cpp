#include "base/ids.h"

#include <openssl/rand.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cstdlib>

namespace brunq::base {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
  return out;
}

std::string new_uuid_v4() {
  // The generator reads the system's entropy source (getrandom); one per thread, as it is not thread-safe.
  // Like random_bytes, a failing source ends the process.
  try {
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
  } catch (const boost::uuids::entropy_error&) {
    std::abort();
  }
}

}  // namespace brunq::base
