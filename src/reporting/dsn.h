// The address of the error-reporting project: "<scheme>://<public key>@<host>[:port]/<project id>".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brunq::reporting {

struct Dsn {
  std::string scheme;      // "https" (or "http" for a loopback receiver in tests)
  std::string public_key;  // sent in the auth header; never a secret
  std::string host;        // host with an optional ":port"
  std::string project_id;  // digits

  // "<scheme>://<host>/api/<project id>/envelope/"
  std::string envelope_url() const;
  std::string to_string() const;
};

// Answers nullopt for anything that is not of the form above: an unknown scheme, an empty or non-alphanumeric
// key, a secret part after the key, an empty host, a project id that is not all digits, or a further path.
std::optional<Dsn> parse_dsn(std::string_view text);

}  // namespace brunq::reporting
