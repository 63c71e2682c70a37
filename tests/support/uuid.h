#pragma once

namespace brunq::test {

// The text form of a version-4 UUID: lower-case hex in 8-4-4-4-12 groups, version 4, RFC 4122 variant.
// For ::testing::MatchesRegex.
inline constexpr const char* kUuidV4Pattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

}  // namespace brunq::test
