#include "base/encoding.h"

#include <openssl/evp.h>

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <climits>

namespace brunq::base {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string encode_std(std::span<const std::uint8_t> in) {
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock ends the text with a NUL
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string encode_url(std::span<const std::uint8_t> in) {
  std::string out = encode_std(in);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// Decodes padded standard base64 with OpenSSL. OpenSSL's decoder is lenient (it trims surrounding
// whitespace, reads "=" anywhere as zero bits, ignores the bits after the last byte), so the caller
// accepts the result only when encoding it again gives back the text: only the canonical encoding passes.
std::optional<std::vector<std::uint8_t>> decode_block(std::string_view padded) {
  if (padded.size() % 4 != 0 || padded.size() > INT_MAX) return std::nullopt;
  std::vector<std::uint8_t> out(padded.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<int>(padded.size()));
  // The count includes the zero bytes the padding stands for.
  size_t pads = padded.ends_with("==") ? 2 : padded.ends_with('=') ? 1 : 0;
  if (n < 0 || static_cast<size_t>(n) < pads) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pads);
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode_std(bytes); }
std::string base64_encode(std::string_view bytes) { return encode_std(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto out = decode_block(text);
  if (!out || encode_std(*out) != text) return std::nullopt;
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode_url(bytes); }
std::string base64url_encode(std::string_view bytes) { return encode_url(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  for (char& c : padded) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  padded.append((4 - text.size() % 4) % 4, '=');
  auto out = decode_block(padded);
  if (!out || encode_url(*out) != text) return std::nullopt;
  return out;
}

std::string percent_encode_segment(std::string_view text) {
  // "." and ".." would be dot-segments that URL normalisation removes; escape them so they stay data.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string form_urlencode(std::string_view text) {
  static constexpr auto kKept = boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("*-._");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(text, kKept, opts);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace brunq::base
