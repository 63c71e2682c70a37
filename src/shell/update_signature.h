// Verification of a release package against its minisign signature (Ed25519; "ED" signs the BLAKE2b-512 of
// the package, the legacy "Ed" the package itself), with OpenSSL.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brunq::shell {

// `public_key`: base64 of a minisign public-key file; `signature`: base64 of the .minisig text. Checks the key
// ids, the package signature and the global signature over the signature and the trusted comment (whose
// wording is not checked). Succeeds only when every check passes; the failure says which one did not.
std::expected<void, std::string> verify_update_signature(std::span<const std::uint8_t> package,
                                                         std::string_view signature, std::string_view public_key);

}  // namespace brunq::shell
