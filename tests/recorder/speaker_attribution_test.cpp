// Speaker attribution over small timelines: who the local participant is, the live pass with its changes, and
// the final pass with its penalties.
#include "recorder/speaker_attribution.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brunq::recorder {
namespace {

using native::speakers::Span;

TranscriptLine line(std::string id, ChannelKind channel, double start, double end) {
  return TranscriptLine{std::move(id), "words", std::nullopt, start, end, channel};
}

// A microphone line alone at 0-10 s and a system line alone at 20-30 s.
std::vector<TranscriptLine> both_channels() {
  // The two lines do not overlap, so each channel has a stretch with speech on it alone, which is
  // what scoring measures.
  return {line("m1", ChannelKind::Microphone, 0, 10), line("s1", ChannelKind::System, 20, 30)};
}

struct LocalCase {
  const char* name;
  SpeakerTimeline timeline;
  std::optional<std::string> account;
  std::vector<TranscriptLine> lines;
  std::optional<std::string> previous;
  std::set<std::string> expected;
};

// Ann talks 2.5 s while only the microphone has speech and 1 s while only the system channel has it.
SpeakerTimeline scored(std::vector<Span> bob_talking) {
  // Bob's spans decide whether Ann's lead counts. With {{22, 26}} he has 4 s inside s1 and none
  // inside m1, which confirms her. {{22, 22.8}} leaves him 0.8 s, and {{21, 26}, {3, 9}} gives him
  // 5 s in s1 against 6 s in m1, so both of those refuse her.
  SpeakerTimeline t;
  t.names = {"Ann", "Bob"};
  t.talking["Ann"] = {{0, 2.5}, {20, 21}};
  t.talking["Bob"] = std::move(bob_talking);
  return t;
}

SpeakerTimeline named(std::vector<std::string> names, std::optional<std::string> self = std::nullopt) {
  SpeakerTimeline t;
  t.names = std::move(names);
  t.self_name = std::move(self);
  return t;
}

// The rules rank as own name, account name, previous name, scoring. Several cases also satisfy a
// lower rule with another answer, so a change of order shows up. A previous name that is no longer
// listed ends the search with nobody, although the same talking would score Ann.
TEST(LocalSpeakerSet, TheFirstRuleThatAnswersWins) {
  const std::vector<LocalCase> cases = {
      {"own name before a matching account", named({"zoe  berg", "Ann Lee"}, "Ann Lee"), "Zoë Berg", {}, "zoe  berg",
       {"Ann Lee"}},
      {"account with accents and doubled spaces, spelled as listed", named({"Ann Lee", "zoe  berg"}), "Zoë  BERG",
       {}, std::nullopt, {"zoe  berg"}},
      {"account matched before a previous name", named({"Ann Lee", "Zoe Berg"}), "zoë berg", {}, "Ann Lee",
       {"Zoe Berg"}},
      {"two account matches leave it to the previous name", named({"Zoe Berg", "zoe berg", "Ann"}), "Zoë Berg", {},
       "Ann", {"Ann"}},
      {"two account matches leave it to scoring",
       [] {
         SpeakerTimeline t = scored({{22, 26}});
         t.names.push_back("bob");
         return t;
       }(),
       "BOB", both_channels(), std::nullopt, {"Ann"}},
      {"a blank account name matches nobody", named({" ", "Ann"}), " \t", {}, std::nullopt, {}},
      {"a previous name still listed", named({"Ann", "Bob"}), std::nullopt, {}, "Bob", {"Bob"}},
      {"a previous name no longer listed stops scoring", scored({{22, 26}}), std::nullopt, both_channels(), "Cleo",
       {}},
      {"scoring confirmed by another name", scored({{22, 26}}), std::nullopt, both_channels(), std::nullopt, {"Ann"}},
      {"scoring refused: the other name talked under 1 s alone on the system channel", scored({{22, 22.8}}),
       std::nullopt, both_channels(), std::nullopt, {}},
      {"scoring refused: the other name talked more on the microphone", scored({{21, 26}, {3, 9}}), std::nullopt,
       both_channels(), std::nullopt, {}},
      {"no scoring without a system line", scored({{22, 26}}), std::nullopt,
       {line("m1", ChannelKind::Microphone, 0, 10)}, std::nullopt, {}},
      {"no scoring with one name", [] {
         SpeakerTimeline t;
         t.names = {"Ann"};
         t.talking["Ann"] = {{0, 5}};
         return t;
       }(),
       std::nullopt, both_channels(), std::nullopt, {}},
      {"an empty timeline", SpeakerTimeline{}, "Zoë Berg", both_channels(), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_speaker_set(c.timeline, c.account, c.lines, c.previous), c.expected) << c.name;
  }
}

TEST(LocalSpeakerSet, TwoCandidatesGiveNobody) {
  // Both talk alone on the microphone for 3 s; Cleo confirms either of them.
  SpeakerTimeline t;
  t.names = {"Ann", "Bob", "Cleo"};
  t.talking["Ann"] = {{0, 3}};
  t.talking["Bob"] = {{5, 8}};
  t.talking["Cleo"] = {{22, 26}};
  EXPECT_EQ(local_speaker_set(t, std::nullopt, both_channels(), std::nullopt), std::set<std::string>{});
  // Bob stays in names and loses only his talking, so it is talking on the microphone that makes a
  // candidate, not being listed.
  t.talking.erase("Bob");
  EXPECT_EQ(local_speaker_set(t, std::nullopt, both_channels(), std::nullopt), std::set<std::string>{"Ann"});
}

// Line a ends at 3, before its start at 4, so its span becomes the empty {4, 4} instead of running
// backwards. The result keeps the order of the lines and is not sorted by time, and the microphone
// line b is left out.
TEST(ChannelSpans, UseTheEffectiveEndInLineOrder) {
  const std::vector<TranscriptLine> lines = {line("a", ChannelKind::System, 4, 3), line("b", ChannelKind::Microphone, 0, 1),
                                             line("c", ChannelKind::System, 1, 2)};
  EXPECT_EQ(channel_spans(lines, ChannelKind::System), (SpanList{{4, 4}, {1, 2}}));
}

// GoogleTest builds a new fixture for each test, so state_ starts empty and then carries the local
// name and the assigned names from one pass to the next.
class LivePass : public testing::Test {
 protected:
  // The id is that of the line that has just arrived, and the result holds changes only. No
  // account name is passed, which leaves self_name, the name held in state_ and scoring to find
  // the local participant.
  std::vector<SpeakerChange> pass(const std::string& id) {
    return live_attribution(timeline_, std::nullopt, lines_, id, state_);
  }
  // The lock result is dereferenced unchecked, so call this before poison(). The guard ends with
  // the return statement, which lets pass() take the lock afterwards.
  SpeakerTimeline& timeline() { return **timeline_.lock(); }

  base::Poisonable<SpeakerTimeline> timeline_;
  std::vector<TranscriptLine> lines_;
  SpeakerAttribution state_;
};

TEST_F(LivePass, ANewLineIsNamedWithTheLocalParticipantLeftOut) {
  timeline() = named({"Me", "Ann"}, "Me");
  // Me covers the line for 3 s and Ann for 2 s, so Ann gets it only because Me is taken out before
  // the comparison.
  timeline().talking["Me"] = {{0, 3}};
  timeline().talking["Ann"] = {{0, 2}};
  lines_ = {line("s1", ChannelKind::System, 0, 3)};
  EXPECT_EQ(pass("s1"), (std::vector<SpeakerChange>{{"s1", "Ann"}}));
  EXPECT_EQ(state_.local_name, "Me");
  EXPECT_EQ(state_.assigned_speakers, (std::map<std::string, std::string>{{"s1", "Ann"}}));
  // The same answer again changes nothing.
  EXPECT_EQ(pass("s1"), std::vector<SpeakerChange>{});
}

TEST_F(LivePass, AnUnchangedLocalNameNamesOnlyTheNewLine) {
  timeline() = named({"Me", "Ann", "Bob"}, "Me");
  timeline().talking["Ann"] = {{0, 3}};
  lines_ = {line("s1", ChannelKind::System, 0, 3)};
  ASSERT_EQ(pass("s1"), (std::vector<SpeakerChange>{{"s1", "Ann"}}));
  // Bob now appears to have talked over s1 too, but only s2 is looked at.
  timeline().talking["Bob"] = {{0, 3}, {10, 12}};
  lines_.push_back(line("s2", ChannelKind::System, 10, 12));
  EXPECT_EQ(pass("s2"), (std::vector<SpeakerChange>{{"s2", "Bob"}}));
  EXPECT_EQ(state_.assigned_speakers, (std::map<std::string, std::string>{{"s1", "Ann"}, {"s2", "Bob"}}));
}

TEST_F(LivePass, ALocalNameLeavingTheRosterRedoesEveryLine) {
  timeline() = named({"Me", "Ann"});
  timeline().talking["Ann"] = {{0, 3}};
  // There is no self_name and no account, so this held name is what makes Me the local participant
  // while Me is still listed.
  state_.local_name = "Me";
  lines_ = {line("s1", ChannelKind::System, 0, 3), line("m1", ChannelKind::Microphone, 4, 5)};
  ASSERT_EQ(pass("s1"), (std::vector<SpeakerChange>{{"s1", "Ann"}}));

  // "Me" is gone: nobody is left out, and without a muted microphone nobody is named.
  timeline().names = {"Ann", "Bob"};
  lines_.push_back(line("s2", ChannelKind::System, 10, 12));
  // A lost name is reported as a change without a value. s2 never had a name and m1 is a
  // microphone line, so neither is reported.
  EXPECT_EQ(pass("s2"), (std::vector<SpeakerChange>{{"s1", std::nullopt}}));
  EXPECT_EQ(state_.local_name, std::nullopt);
  EXPECT_TRUE(state_.assigned_speakers.empty());
}

TEST_F(LivePass, ANewLocalNameRedoesEveryLine) {
  timeline() = named({"Ann", "Bob"});
  timeline().talking["Ann"] = {{0, 3}};
  lines_ = {line("s1", ChannelKind::System, 0, 3)};
  EXPECT_EQ(pass("s1"), std::vector<SpeakerChange>{});  // nobody left out, microphone not muted
  timeline().self_name = "Bob";
  lines_.push_back(line("s2", ChannelKind::System, 10, 12));
  // s1 goes to Ann by her talking, s2 to the one name left.
  EXPECT_EQ(pass("s2"), (std::vector<SpeakerChange>{{"s1", "Ann"}, {"s2", "Ann"}}));
  EXPECT_EQ(state_.local_name, "Bob");
}

TEST_F(LivePass, ABrokenLockAttributesNothing) {
  timeline() = named({"Me", "Ann"}, "Me");
  lines_ = {line("s1", ChannelKind::System, 0, 3)};
  // Poisoned after the scene is set: with Me left out, Ann would be the one name left for s1, so
  // the empty result comes from the lock. The state must stay untouched as well.
  timeline_.poison();
  EXPECT_EQ(pass("s1"), std::vector<SpeakerChange>{});
  EXPECT_EQ(state_.local_name, std::nullopt);
  EXPECT_TRUE(state_.assigned_speakers.empty());
}

// A penalty is the share of a name's listed time outside system speech during which it talks. It
// is given when that listed time passes a limit between 29.9 s and 30.1 s and the share is at
// least 0.5. Partial has 110.5 - 10.5 = 100 s outside and talks for 60 s of it, which gives 0.6;
// its talking at 5-10 s lies inside and does not count. The microphone line excludes nothing.
TEST(FinalPenalties, ListedTimeOutsideSystemSpeechDecides) {
  // System speech 0-10 s, widened to -0.5..10.5.
  const std::vector<TranscriptLine> lines = {line("s1", ChannelKind::System, 0, 10),
                                             line("m1", ChannelKind::Microphone, 50, 60)};
  SpeakerTimeline t;
  t.names = {"Me", "Under", "Over", "Partial", "Half", "Low", "Absent", "Unlisted"};
  t.self_name = "Me";
  t.present["Me"] = {{0, 200}};
  // Me would reach 1.0 by these spans and is missing from the result only because it is passed in
  // the local set.
  t.talking["Me"] = {{0, 200}};
  t.present["Under"] = {{0, 40.4}};  // 29.9 s outside
  t.talking["Under"] = {{10.5, 40.4}};
  t.present["Over"] = {{0, 40.6}};  // 30.1 s outside, all of it talking
  t.talking["Over"] = {{0, 40.6}};
  t.present["Partial"] = {{0, 110.5}};  // 100 s outside, 60 s of it talking
  t.talking["Partial"] = {{5, 10}, {20, 80}};
  t.present["Half"] = {{10.5, 50.5}};  // 40 s outside, talking 20 s
  t.talking["Half"] = {{10.5, 30.5}};
  t.present["Low"] = {{10.5, 50.5}};  // 40 s outside, talking 19 s
  t.talking["Low"] = {{10.5, 29.5}};
  t.present["Absent"] = {};
  // Talking without a presence entry gives no listed time to measure, so no penalty follows.
  t.talking["Unlisted"] = {{0, 100}};
  const auto penalties = final_penalties(t, {"Me"}, lines);
  ASSERT_EQ(penalties.size(), 3u);
  EXPECT_DOUBLE_EQ(penalties.at("Over"), 1.0);
  EXPECT_NEAR(penalties.at("Partial"), 0.6, 1e-9);
  // 20 / 40 is just enough, while Low with 19 / 40 = 0.475 gets no entry at all.
  EXPECT_DOUBLE_EQ(penalties.at("Half"), 0.5);
}

TEST(FinalAttribution, APenaltyLetsTheRealSpeakerWin) {
  // Bob's indicator is lit the whole time; Ann talks over most of the second line.
  const std::vector<TranscriptLine> lines = {line("s1", ChannelKind::System, 0, 10),
                                             line("s2", ChannelKind::System, 100, 110)};
  base::Poisonable<SpeakerTimeline> timeline;
  {
    auto t = timeline.lock();
    **t = named({"Me", "Ann", "Bob"}, "Me");
    (**t).present["Bob"] = {{0, 200}};
    (**t).talking["Bob"] = {{0, 200}};
    (**t).present["Ann"] = {{100, 110}};
    (**t).talking["Ann"] = {{100, 108}};
  }
  // Bob is listed for 178.5 s outside the widened lines and talks throughout, a penalty of 1.0.
  // That lets Ann's 8 s beat his 10 s on s2, yet he keeps s1, where nobody else talks.
  const auto speakers = final_attribution(timeline, std::nullopt, lines, std::nullopt);
  EXPECT_EQ(speakers, (std::map<std::string, std::string>{{"s1", "Bob"}, {"s2", "Ann"}}));

  // Without the penalty the second line is a tie the live pass leaves unnamed.
  SpeakerAttribution state;
  // The fresh state has no local name, so finding Me redoes each line, and s1 is reported though
  // the pass is for s2.
  EXPECT_EQ(live_attribution(timeline, std::nullopt, lines, "s2", state), (std::vector<SpeakerChange>{{"s1", "Bob"}}));
  EXPECT_FALSE(state.assigned_speakers.contains("s2"));
}

TEST(FinalAttribution, AnEmptyTimelineOrABrokenLockNamesNobody) {
  const std::vector<TranscriptLine> lines = {line("s1", ChannelKind::System, 0, 10),
                                             line("m1", ChannelKind::Microphone, 0, 10)};
  base::Poisonable<SpeakerTimeline> empty;
  EXPECT_TRUE(final_attribution(empty, "Zoë Berg", lines, std::nullopt).empty());

  base::Poisonable<SpeakerTimeline> broken;
  **broken.lock() = named({"Me", "Ann"}, "Me");
  broken.poison();
  EXPECT_TRUE(final_attribution(broken, std::nullopt, lines, "Me").empty());
}

}  // namespace
}  // namespace brunq::recorder
