// The Meet page analysis, played over sequences of polls from fixtures (tests/native/fixtures/meet): each poll
// is a snapshot and the analysis expected from it, with one state kept across the polls of a file.
#include "native/speakers/meet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace brunq::native::speakers {
namespace {

using nlohmann::json;

ElementSnapshot snapshot_from(const json& j) {
  ElementSnapshot s;
  s.control_type = j.value("type", "");
  s.name = j.value("name", "");
  s.class_name = j.value("class", "");
  for (const json& child : j.value("children", json::array())) s.children.push_back(snapshot_from(child));
  return s;
}

MeetAnalysis analysis_from(const json& j) {
  MeetAnalysis a;
  a.participants = j.at("participants").get<std::vector<std::string>>();
  if (!j.at("self_name").is_null()) a.self_name = j.at("self_name").get<std::string>();
  for (const json& t : j.at("talking")) a.talking.insert(t.get<std::string>());
  a.marker_read = j.at("marker_read").get<bool>();
  return a;
}

std::string describe(const MeetAnalysis& a) {
  json j;
  j["participants"] = a.participants;
  j["self_name"] = a.self_name ? json(*a.self_name) : json(nullptr);
  j["talking"] = a.talking;
  j["marker_read"] = a.marker_read;
  return j.dump();
}

class MeetFixture : public testing::TestWithParam<const char*> {};

TEST_P(MeetFixture, PollsGiveTheExpectedAnalyses) {
  const std::string path = std::string(BRUNQ_NATIVE_FIXTURES) + "/meet/" + GetParam() + ".json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const json fixture = json::parse(in);
  MeetState state;
  // A result from an earlier call must be overwritten whole.
  MeetAnalysis out{{"stale"}, "stale", {"stale"}, true};
  int n = 0;
  for (const json& poll : fixture.at("polls")) {
    ++n;
    analyze_meet_snapshot(out, state, snapshot_from(poll.at("snapshot")));
    const MeetAnalysis expected = analysis_from(poll.at("expect"));
    EXPECT_EQ(out, expected) << "poll " << n << " (" << poll.at("note").get<std::string>() << ")\n  got      "
                             << describe(out) << "\n  expected " << describe(expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Meet, MeetFixture,
                         testing::Values("labels", "groups", "same_name", "self_name", "learned_marker",
                                         "known_marker"));

TEST(MeetFlatten, PreOrderWithSubtreeEndsAndClassWords) {
  const ElementSnapshot root{
      "Group", "main", "", {
        {"Group", "", " a\u00a0\u00a0b\tc\u3000", {{"Text", "x", "", {}}, {"Image", "", "", {}}}},
        {"Text", "y", "d", {}},
      }};
  std::vector<FlatElement> flat;
  EXPECT_EQ(flatten_snapshot(root, std::nullopt, flat), 0u);
  ASSERT_EQ(flat.size(), 5u);
  const std::vector<std::optional<std::size_t>> parents{std::nullopt, 0, 1, 1, 0};
  const std::vector<std::size_t> ends{5, 4, 3, 4, 5};
  for (std::size_t i = 0; i < flat.size(); ++i) {
    EXPECT_EQ(flat[i].parent, parents[i]) << i;
    EXPECT_EQ(flat[i].end, ends[i]) << i;
  }
  EXPECT_EQ(flat[1].classes, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(flat[0].classes.empty());
  EXPECT_EQ(flat[3].control_type, "Image");
}

TEST(MeetFingerprint, SipHashOneThreeWithZeroKeysChainedForRepeatedNames) {
  // Labels directly below the root are their own tiles: each fingerprint hashes "Text", 0xFF and the
  // subtree size 1 as 8 little-endian bytes; a repeated name first feeds the earlier fingerprint.
  constexpr std::uint64_t kOne = 5868428380798287005ull;
  constexpr std::uint64_t kChained = 16636995349501512848ull;
  MeetState state;
  MeetAnalysis out;
  analyze_meet_snapshot(out, state, {"Group", "", "", {{"Text", "Ann", "", {}}}});
  EXPECT_EQ(state.previous_fingerprints.at("Ann"), kOne);
  analyze_meet_snapshot(out, state, {"Group", "", "", {{"Text", "Ann", "", {}}, {"Text", "Ann", "", {}}}});
  EXPECT_EQ(state.previous_fingerprints.at("Ann"), kChained);
  // The same names with a changed structure count one change.
  EXPECT_EQ(state.structure_changes, 1u);
}

TEST(MeetLearner, EligibilityNeedsTwoNamesAndFewSharedPolls) {
  const auto tile = [](const char* name, const char* cls) {
    return ElementSnapshot{"Group", "", cls, {{"Text", name, "", {}}, {"Button", std::string("Pin ") + name, "", {}}}};
  };
  const ElementSnapshot page{"Group", "", "", {tile("Ann", "tile aaa"), tile("Ben", "tile zzz")}};
  MeetState state;
  // "mmm" has the most changes but was only ever distinctive for one name; "zzz" was shared too often (this
  // poll makes 0.1 × 9 < 1); "aaa" just qualifies (0.1 × 10 ≥ 1).
  state.class_stats["mmm"] = {{"Ann"}, 50, 1, 0};
  state.class_stats["zzz"] = {{"Ann", "Ben"}, 9, 8, 1};
  state.class_stats["aaa"] = {{"Ann", "Ben"}, 6, 9, 1};
  MeetAnalysis out;
  analyze_meet_snapshot(out, state, page);  // the first poll is never stable
  EXPECT_FALSE(out.marker_read);
  analyze_meet_snapshot(out, state, page);
  EXPECT_EQ(state.marker_class, "aaa");
  EXPECT_EQ(out.talking, (std::set<std::string>{"Ann"}));
  EXPECT_TRUE(out.marker_read);
  EXPECT_EQ(state.class_stats.at("zzz"), (ClassStats{{"Ann", "Ben"}, 9, 9, 1}));
}

}  // namespace
}  // namespace brunq::native::speakers
