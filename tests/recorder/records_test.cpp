// The JSON forms of the recorder's records: transcript lines as stored segments, channel lists, the
// system-audio mode.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "recorder/system_audio_mode.h"
#include "recorder/transcript_lines.h"

namespace brunq::recorder {
namespace {

// The case table compares exact integers, so kMax is the ceiling that a too-large time must stop
// at. Converting a NaN, negative or out-of-range double straight to an unsigned integer is
// undefined in C++, so these inputs have to be handled before the cast.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Times go in as seconds and are expected back as whole milliseconds. The name becomes the test's
// suffix, so it must be unique in the table and use only letters, digits and underscores.
struct LineCase {
  const char* name;
  double start;
  double end;
  std::uint64_t start_ms;
  std::uint64_t end_ms;
};

class SegmentRecordCase : public testing::TestWithParam<LineCase> {};

TEST_P(SegmentRecordCase, MillisecondsAreClampedTruncatedAndSaturated) {
  const auto& c = GetParam();
  TranscriptLine line{"6f1c2d3e-0000-4000-8000-000000000001", "hello there", std::nullopt, c.start, c.end,
                      ChannelKind::System};
  const SegmentRecord record = segment_record_from_line(line);
  EXPECT_EQ(record.start_ms, c.start_ms);
  EXPECT_EQ(record.end_ms, c.end_ms);
  // An end that falls before its start is raised to the start. In start_after_end, 2.9996 s gives
  // 2999 and 2.5 s gives 2500, which is lifted to 2999.
  EXPECT_GE(record.end_ms, record.start_ms);
  EXPECT_EQ(record.id, line.id);
  EXPECT_EQ(record.voice, std::nullopt);
  // nlohmann::json keeps object keys sorted, so the expected text lists them alphabetically. An
  // absent language is written as null and its key stays.
  const std::string expected = R"({"channel":"system","client_id":"6f1c2d3e-0000-4000-8000-000000000001","end_ms":)" +
                               std::to_string(c.end_ms) + R"(,"language":null,"start_ms":)" +
                               std::to_string(c.start_ms) + R"(,"text":"hello there"})";
  EXPECT_EQ(segment_json(record).dump(), expected);
}

// NaN counts as 0 before the end is raised to the start, so end_nan yields 1500 for both. In
// just_beyond_range the product is 2^64 as a double, one more than kMax, so it saturates.
INSTANTIATE_TEST_SUITE_P(
    Lines, SegmentRecordCase,
    testing::Values(LineCase{"start_after_end", 2.9996, 2.5, 2999, 2999},
                    LineCase{"truncated_not_rounded", 1.9999, 3.0007, 1999, 3000},
                    LineCase{"start_nan", kNaN, 4.25, 0, 4250},
                    LineCase{"end_nan", 1.5, kNaN, 1500, 1500},
                    LineCase{"both_nan", kNaN, kNaN, 0, 0},
                    LineCase{"negative", -3.0, -1.0, 0, 0},
                    LineCase{"negative_start", -0.5, 2.0005, 0, 2000},
                    LineCase{"huge", 1e300, kInf, kMax, kMax},
                    LineCase{"large_in_range", 1e15, 1e15, 1000000000000000000u, 1000000000000000000u},
                    LineCase{"just_beyond_range", 1e15, 18446744073709552.0, 1000000000000000000u, kMax}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(SegmentJson, HasExactlyItsSixKeysAndNeverTheVoice) {
  // The voice "s2" is set here so that its absence from the output proves something; in the cases
  // above it is empty anyway.
  SegmentRecord room{"id-1", "hallo", std::string("de"), std::string("s2"), 10, 20, ChannelKind::Room};
  EXPECT_EQ(segment_json(room).dump(),
            R"({"channel":"room","client_id":"id-1","end_ms":20,"language":"de","start_ms":10,"text":"hallo"})");
}

TEST(ChannelKinds, InAJsonListEveryValueButMicrophoneAndSystemIsRoom) {
  const std::vector<ChannelKind> channels{ChannelKind::Microphone, ChannelKind::System, ChannelKind::Room,
                                          static_cast<ChannelKind>(7)};
  EXPECT_EQ(transcription::channel_kinds_json(channels).dump(), R"(["microphone","system","room","room"])");
  // This goes through the enum's own JSON conversion instead of the list function. Without one,
  // the library would by default store the underlying integer.
  nlohmann::json single = ChannelKind::System;
  EXPECT_EQ(single, "system");
}

// The json field holds the raw serialized value, so mode names carry their quotes and null does
// not.
struct ModeCase {
  std::optional<native::SystemAudioMode> mode;
  const char* json;
};

class SystemAudioModeCase : public testing::TestWithParam<ModeCase> {};

TEST_P(SystemAudioModeCase, WritesTheKeyWithTheModeOrNull) {
  // ordered_json keeps insertion order, so the keys on either side show that the new key is
  // appended in place and its neighbours stay untouched.
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["before"] = 1;
  serialize_system_audio_mode(answer, "system_audio", GetParam().mode);
  answer["after"] = 2;
  EXPECT_EQ(answer.dump(), std::string(R"({"before":1,"system_audio":)") + GetParam().json + R"(,"after":2})");
}

INSTANTIATE_TEST_SUITE_P(Modes, SystemAudioModeCase,
                         testing::Values(ModeCase{native::SystemAudioMode::AllButBrunq, R"("all_but_brunq")"},
                                         ModeCase{native::SystemAudioMode::DefaultOutput, R"("default_output")"},
                                         ModeCase{std::nullopt, "null"}));

}  // namespace
}  // namespace brunq::recorder
