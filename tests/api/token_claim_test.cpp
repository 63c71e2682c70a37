/*
 * Checks how token_claim reads one text claim from the middle part of a dotted token. The cases
 * build tokens from encoded JSON and vary one thing at a time: the number of parts, the claim's
 * type, the base64 alphabet, the padding and the JSON itself. Whatever cannot be read gives
 * nullopt, while an empty text is still a value.
 */
#include "api/token_claim.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace brunq::api {
namespace {

std::string part(std::string_view json) { return base::base64url_encode(json); }

TEST(TokenClaim, Table) {
  const std::string claims = part(R"({"sub":"user_1","sid":"sess_9","n":42,"o":{"a":1},"nul":null})");
  // "{"sub":"ab"}" is 12 bytes: its base64 has no padding. 11 bytes give one "=", 10 bytes give two.
  const std::string one_pad = base::base64_encode(std::string_view(R"({"sub":"a"})"));
  const std::string two_pad = base::base64_encode(std::string_view(R"({"sub":""})"));
  // These checks guard the inputs: 11 bytes leave a rest of 2 after groups of three, 10 bytes a
  // rest of 1. Were a sample text changed to a multiple of three, the padding cases would pass
  // without testing padding.
  ASSERT_TRUE(one_pad.ends_with("=") && !one_pad.ends_with("=="));
  ASSERT_TRUE(two_pad.ends_with("=="));
  const std::string url_only = part(R"({"sub":"~~~~~~"})");  // "-" and "==" in its encoding
  // The same JSON appears below in both alphabets, accepted as URL-safe and refused as standard.
  // That pair means something only if the encoding contains a character in which the two differ.
  ASSERT_NE(url_only.find_first_of("-_"), std::string::npos);

  struct Case {
    std::string token;
    const char* claim;
    std::optional<std::string> want;
  } cases[] = {
      {"header." + claims + ".sig", "sub", "user_1"},
      {"header." + claims + ".sig", "sid", "sess_9"},
      {"header." + claims, "sub", "user_1"},        // no signature part
      {"header." + claims + ".sig.more", "sub", "user_1"},
      {"header." + claims + ".sig", "n", std::nullopt},    // a number is not a text claim
      {"header." + claims + ".sig", "o", std::nullopt},
      {"header." + claims + ".sig", "nul", std::nullopt},
      {"header." + claims + ".sig", "missing", std::nullopt},
      {"no-dots-at-all", "sub", std::nullopt},
      {"", "sub", std::nullopt},
      {"header.!!notbase64!!.sig", "sub", std::nullopt},
      {"header." + base::base64_encode(std::string_view(R"({"sub":"~~~~~~"})")) + ".sig", "sub", std::nullopt},  // "+" "/"
      {"header.a.sig", "sub", std::nullopt},  // impossible length
      {"header.=.sig", "sub", std::nullopt},
      {"header." + part("[1,2]") + ".sig", "sub", std::nullopt},
      {"header." + part("not json") + ".sig", "sub", std::nullopt},
      {"header.." + claims, "sub", std::nullopt},  // the claims must be the second part
      {"header." + one_pad + ".sig", "sub", "a"},  // trailing "=" dropped
      {"header." + two_pad + ".sig", "sub", ""},
      {"header." + url_only + ".sig", "sub", "~~~~~~"},
  };
  for (const auto& c : cases) EXPECT_EQ(token_claim(c.token, c.claim), c.want) << c.token << " / " << c.claim;
}

}  // namespace
}  // namespace brunq::api
