/*
 * Checks a package against a minisign signature and a minisign public key, both given as base64 of
 * the whole text file. The files are first split into lines and their inner base64 is cut into
 * parts of fixed size. Ed25519 then runs twice with the same key: over the package or its hash,
 * and over the resulting signature followed by the trusted comment. The comment is handed out only
 * after the second check, so the file name read from it is covered by the key as well. Failures
 * come back as texts, and no state is kept between calls.
 */
#include "shell/update_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "base/encoding.h"

namespace brunq::shell {

namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

using Bytes = std::vector<std::uint8_t>;

// The lines of a minisign file, without line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // The lines are views, so the text must outlive them. A final line end adds no empty line:
  // "a\nb\n" gives two lines, because the loop stops once nothing is left.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decode_text(std::string_view base64) {
  auto bytes = base::base64_decode(base64);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

struct PublicKey {
  std::array<std::uint8_t, kKeyIdSize> key_id{};
  std::array<std::uint8_t, kPublicKeySize> key{};
};

std::expected<PublicKey, std::string> read_public_key(std::string_view encoded) {
  auto text = decode_text(encoded);
  if (!text) return std::unexpected("the update key is not base64");
  auto lines = lines_of(*text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected("the update key is not a minisign public key");
  auto raw = base::base64_decode(lines[1]);
  // The blob is 2 + 8 + 32 = 42 bytes: the letters "Ed", the key id and the key. The size is
  // tested first because the letter tests and the copies below index into it without further
  // checks.
  if (!raw || raw->size() != 2 + kKeyIdSize + kPublicKeySize || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("the update key is not a minisign public key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, kKeyIdSize, key.key_id.begin());
  std::copy_n(raw->begin() + 2 + kKeyIdSize, kPublicKeySize, key.key.begin());
  return key;
}

struct Signature {
  bool prehashed = false;  // "ED": the signed message is the BLAKE2b-512 of the package
  std::array<std::uint8_t, kKeyIdSize> key_id{};
  Bytes signature;         // 64 bytes
  std::string trusted_comment;
  Bytes global_signature;  // 64 bytes
};

std::expected<Signature, std::string> read_signature(std::string_view encoded) {
  auto text = decode_text(encoded);
  if (!text) return std::unexpected("the signature is not base64");
  auto lines = lines_of(*text);
  // The four lines are the untrusted comment, the signature blob, the trusted comment and the
  // global signature; further lines are ignored. The untrusted comment is known only by its
  // prefix, and its text enters neither signature check.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected("the signature is not a minisign signature");
  auto raw = base::base64_decode(lines[1]);
  // Here the blob is 2 + 8 + 64 = 74 bytes: the algorithm letters, the key id and the signature.
  if (!raw || raw->size() != 2 + kKeyIdSize + kSignatureSize || (*raw)[0] != 'E')
    return std::unexpected("the signature is not a minisign signature");
  Signature s;
  if ((*raw)[1] == 'D') s.prehashed = true;
  else if ((*raw)[1] != 'd') return std::unexpected("the signature's algorithm is not supported");
  std::copy_n(raw->begin() + 2, kKeyIdSize, s.key_id.begin());
  s.signature.assign(raw->begin() + 2 + kKeyIdSize, raw->end());
  // Only the prefix with its one space is cut. The rest must stay byte for byte, since the global
  // signature covers exactly these characters.
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base::base64_decode(lines[3]);
  if (!global || global->size() != kSignatureSize) return std::unexpected("the signature is not a minisign signature");
  s.global_signature = std::move(*global);
  return s;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 does its own hashing, so no digest may be named here, and OpenSSL offers it only
  // through the one-shot call below. That call can also return a negative value on an error, hence
  // the comparison with 1.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<Bytes> blake2b512(std::span<const std::uint8_t> data) {
  // The buffer starts at the largest digest size and is cut to the size OpenSSL reports, 64 bytes
  // for this hash.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  digest.resize(size);
  return digest;
}

}  // namespace

std::expected<std::string, std::string> verify_update_signature(std::span<const std::uint8_t> package,
                                                                std::string_view signature,
                                                                std::string_view public_key) {
  auto key = read_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = read_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  // The ids only tell which key was meant; the proof is in the checks below. Comparing them first
  // gives a signature from another key its own message.
  if (sig->key_id != key->key_id) return std::unexpected("the package was signed with another key");

  // Declared outside the branch because the message is only a view: the digest must still exist
  // when the signature is verified.
  std::optional<Bytes> digest;
  std::span<const std::uint8_t> message = package;
  if (sig->prehashed) {
    digest = blake2b512(package);
    if (!digest) return std::unexpected("the package could not be hashed");
    message = *digest;
  }
  if (!ed25519_verify(*key, sig->signature, message)) return std::unexpected("the package's signature is not valid");

  // The signed text is the 64 signature bytes followed by the comment, so a 30-character comment
  // makes 94 bytes. This ties the comment to this one signature: a comment taken from another
  // release fails even though the same key signed it.
  Bytes global_message(sig->signature);
  global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!ed25519_verify(*key, sig->global_signature, global_message))
    return std::unexpected("the signature's trusted comment is not valid");
  return std::move(sig->trusted_comment);
}

// Goes through the tab-separated fields and returns the first non-empty file name.
// "timestamp:5\tfile:a.bin\thashed" skips the first field and gives "a.bin"; a bare "file:" is
// passed over.
std::optional<std::string> signed_file_name(std::string_view trusted_comment) {
  constexpr std::string_view kFile = "file:";
  for (;;) {
    const auto tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kFile) && field.size() > kFile.size()) return std::string(field.substr(kFile.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

}  // namespace brunq::shell
