/*
 * Checks the text encodings by round trips and by tables of accepted and refused input. The
 * decoders are held to one spelling for each byte string, so the refused rows matter as much as
 * the accepted ones. The percent and form encoders are only tested one way, and new_uuid_v4 is
 * checked for its pattern and for repeats.
 */
#include "base/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "base/ids.h"
#include "support/uuid.h"

namespace brunq::base {
namespace {

std::string str(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Lengths 0 to 9 cover each remainder of a three-byte block several times. The bytes start at
// 0xf0, so code that treats char as signed would show up.
TEST(Base64Url, RoundTripsEveryLengthAroundABlock) {
  for (size_t n = 0; n < 10; ++n) {
    std::string in;
    for (size_t i = 0; i < n; ++i) in += static_cast<char>(0xf0 + i);
    auto enc = base64url_encode(in);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = base64url_decode(enc);
    ASSERT_TRUE(dec) << n;
    EXPECT_EQ(str(*dec), in);
  }
}

// Two characters carry 12 bits for one byte, so the last four must be zero. "QR" ends in 0001 and
// is refused, and a single character has too few bits for a byte.
TEST(Base64Url, RejectsWhatNoUnpaddedEncodingHas) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", true},          {"eyJ9", true},       {"eyJzdWIiOiJ1In0", true},
      {"eyJzdWIiOiJ1In0=", false},                // padding
      {"ab+/", false},                            // standard alphabet
      {"a", false},                               // impossible length
      {"ab c", false},                            // whitespace
      {"_-8", true},                              // URL alphabet
      {"QR", false},                              // non-zero trailing bits
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text).has_value(), c.ok) << c.text;
}

// 0xfb 0xff splits into the six-bit values 62, 63 and 60, which reach both characters that differ
// from the URL alphabet.
TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
  EXPECT_EQ(str(*base64_decode("+/8=")), "\xfb\xff");
  EXPECT_FALSE(base64_decode("+/8"));
}

// Only the canonical padded encoding decodes: no stray "=", whitespace, URL alphabet or leftover bits.
TEST(Base64, DecodesOnlyTheCanonicalForm) {
  // An empty optional means refused, while "" is an accepted empty result. In "Zm9=" the 9 is 61,
  // binary 111101, whose last two bits belong to no byte; the 8 in "Zm8=" is 60 and ends in 00.
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},           {"Zm9v", "foo"},       {"Zm8=", "fo"},         {"Zg==", "f"},
      {"Zm9=", {}},       // non-zero bits after the last byte
      {"Zh==", {}},       {"Z=9v", {}},          {"Zm9v====", {}},       {"A===", {}},
      {"-_8=", {}},       {" Zm9", {}},          {"Zm9v\n", {}},         {"Zm 9", {}},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(str(*got), *c.bytes) << c.text;
    }
  }
}

// Dots stay as they are inside an id, but "." and ".." alone are escaped, since a path would read
// them as steps.
TEST(PercentEncode, KeepsAnIdOneSegment) {
  EXPECT_EQ(percent_encode_segment("abc-_.~09"), "abc-_.~09");
  EXPECT_EQ(percent_encode_segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(percent_encode_segment(".."), "%2E%2E");
  EXPECT_EQ(percent_encode_segment("."), "%2E");
  EXPECT_EQ(percent_encode_segment("ü"), "%C3%BC");
}

TEST(Uuid, IsVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = new_uuid_v4();
    EXPECT_THAT(u, ::testing::MatchesRegex(test::kUuidV4Pattern));
    EXPECT_TRUE(seen.insert(u).second);
  }
}

// HTML forms' encoding: only letters, digits and * - . _ stay; a space is "+"; escapes are upper-case.
TEST(FormUrlencode, KeepsTheFormSetAndEscapesEverythingElse) {
  // std::string, not const char*, so that a row can hold a NUL byte. Unlike
  // percent_encode_segment, this encoding escapes "~".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b@c.d", "a+b%40c.d"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!+/?&=#%", "%7E%21%2B%2F%3F%26%3D%23%25"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
      {std::string("\0", 1), "%00"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brunq::base
