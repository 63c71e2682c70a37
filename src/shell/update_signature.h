// Verification of a release package against its minisign signature (Ed25519; "ED" signs the BLAKE2b-512 of
// the package, the legacy "Ed" the package itself), with OpenSSL.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brunq::shell {

// `public_key`: base64 of a minisign public-key file; `signature`: base64 of the .minisig text. Checks the key
// ids, the package signature and the global signature over the signature and the trusted comment. Succeeds,
// with the trusted comment, only when every check passes; the failure says which one did not.
std::expected<std::string, std::string> verify_update_signature(std::span<const std::uint8_t> package,
                                                                std::string_view signature,
                                                                std::string_view public_key);

// The file name in a trusted comment as minisign writes it ("timestamp:<n>\tfile:<name>", "\thashed" after it for
// a prehashed signature); none when the comment names no file.
std::optional<std::string> signed_file_name(std::string_view trusted_comment);

}  // namespace brunq::shell
