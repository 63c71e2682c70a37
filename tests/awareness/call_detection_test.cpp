// Call detection's decisions pass by pass: candidates and keys, offers and their expiry, the calls not offered
// again, and the recorded call's countdown. The prompt window's part of each update is played on the state.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "awareness/call_detection.h"

namespace brunq::awareness {
namespace {

using native::DetectedCall;
using native::MeetingApp;

// Feeds invented microphone users and times through decide_pass, then checks the card update it
// returns and the CallsState it leaves behind. Passes holds one state across calls, builds each
// PassInput from its own flags and applies the returned update to the card fields, so that the
// next pass starts from the card now on screen. Times are plain seconds from kT0 and have to rise
// from pass to pass, since offers, releases and countdowns are measured against the time handed
// in. No clock, thread or platform takes part.
constexpr double kT0 = 1'000'000;

// The values are executable, window title, pid, whether it runs in a browser, and app. A native
// call is keyed by its executable, so this one is remembered as "zoom" and teams_app as
// "teams-for-linux".
DetectedCall zoom_app() { return {"zoom", "Zoom Meeting", 101, false, MeetingApp::Zoom}; }
DetectedCall teams_app() { return {"teams-for-linux", "Meeting | Microsoft Teams", 102, false, MeetingApp::Teams}; }
// The default title yields the key "page:abc-defg-hij". Without a title the key falls back to the
// service name, "page:Google Meet".
DetectedCall meet_tab(std::optional<std::string> title = "Meet \xE2\x80\x93 abc-defg-hij") {
  return {"chrome", std::move(title), 201, true, MeetingApp::Meet};
}
DetectedCall teams_tab() { return {"firefox", "Call | Microsoft Teams", 202, true, MeetingApp::Teams}; }
// Such a user is no candidate for an offer, but its executable still counts as being on the
// microphone, which matters for pruning and for a recorded browser call.
DetectedCall other(std::string executable = "arecord") { return {executable, std::nullopt, 301, false, MeetingApp::Other}; }

std::vector<std::string> executables_of(const std::vector<DetectedCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.executable);
  return out;
}

// The calls state across passes, with the card updates carried out as the prompt window does.
struct Passes {
  CallsState state;
  bool signed_in = true;
  bool recording = false;
  // Has an effect only together with recording: both set means a note is being recorded, recording
  // alone means a meeting.
  bool voice_note = false;
  bool stop_when_call_ends = true;
  std::vector<std::string> ignored;
  std::vector<std::string> log;

  CardUpdate pass(double at, const std::vector<DetectedCall>& calls,
                  std::optional<std::vector<std::string>> executables = std::nullopt) {
    PassInput in;
    in.calls = calls;
    // Unless a test passes its own list, everyone in calls is also on the microphone, including
    // the "other" users.
    in.executables = executables ? *executables : executables_of(calls);
    in.ignored_call_apps = ignored;
    in.recording = recording;
    in.meeting_recording = recording && !voice_note;
    in.signed_in = signed_in;
    in.stop_when_call_ends = stop_when_call_ends;
    in.now = at;
    PassOutcome out = decide_pass(state, in);
    log.insert(log.end(), out.log_lines.begin(), out.log_lines.end());
    // For a shown card only current_card is filled in here, because decide_pass has already put
    // the deadline into card_state. HideCard and EndMeeting both clear the two fields, and
    // KeepCard leaves them alone.
    if (const auto* show = std::get_if<ShowCard>(&out.update)) {
      state.current_card = show->card;
    } else if (!std::holds_alternative<KeepCard>(out.update)) {
      state.current_card.reset();
      state.card_state = CardIdle{};
    }
    return out.update;
  }
  // The answers "not_now" and "keep" as the prompt card applies them.
  void not_now(double at) {
    // The exchange empties current_call while reading it, so a second answer finds no call and
    // records nothing. The stored time is where the 600 s wait of a browser call begins.
    if (auto call = std::exchange(state.current_call, std::nullopt)) state.seen_calls[call->key] = at;
    state.current_card.reset();
    state.card_state = CardIdle{};
  }
  void keep() {
    // The same flag is set when a countdown runs out, so either way this recording gets no further
    // one. The recorded call itself stays in the state.
    state.countdown_done = true;
    state.current_card.reset();
    state.card_state = CardIdle{};
  }
};

bool is_keep(const CardUpdate& u) { return std::holds_alternative<KeepCard>(u); }
bool is_hide(const CardUpdate& u) { return std::holds_alternative<HideCard>(u); }
bool is_end(const CardUpdate& u) { return std::holds_alternative<EndMeeting>(u); }
// Gives nothing both for an update that shows no card and for a card that is not an offer. The
// check on the 45 seconds runs for every offer read through here.
std::optional<std::string> offered(const CardUpdate& u) {
  const auto* show = std::get_if<ShowCard>(&u);
  if (!show) return std::nullopt;
  const auto* offer = std::get_if<OfferCard>(&show->card);
  if (!offer) return std::nullopt;
  EXPECT_EQ(offer->seconds, 45);
  return offer->service;
}
bool is_ended_card(const CardUpdate& u) {
  const auto* show = std::get_if<ShowCard>(&u);
  return show && show->card == PromptCard{EndedCard{20}};
}

struct CandidateCase {
  const char* name;
  std::vector<DetectedCall> calls;
  // Empty when the case expects no offer; the fields after it are then not looked at.
  std::optional<std::string> key;
  std::string service;
  std::string call_app;
  std::optional<std::string> platform;
};

TEST(CallDetectionPass, CandidatesTheirKeysAndTheirOffers) {
  // A native app wins over a browser call even when listed second, and between two browser calls
  // the first listed wins. A page key takes the code from the title if it is lower case, has three
  // parts and stands apart from other letters; otherwise it uses the service name, so
  // "abc-defg-hij-klm" gives "page:Google Meet". The accented title is split into two literals
  // because a hex escape would otherwise swallow the "abc" that follows as further hex digits.
  const std::vector<CandidateCase> cases = {
      {"zoom beside a meet tab", {meet_tab(), zoom_app()}, "zoom", "Zoom", "zoom_app", "zoom"},
      {"two browser calls", {teams_tab(), meet_tab()}, "page:Microsoft Teams", "Microsoft Teams", "teams_web",
       "teams"},
      {"code after a dash and a space", {meet_tab(), teams_tab()}, "page:abc-defg-hij", "Google Meet", "google_meet",
       "google_meet"},
      {"only other users", {other(), other("pacat")}, std::nullopt, "", "", std::nullopt},
      {"a code in capitals", {meet_tab("ABC-DEFG-HIJ")}, "page:Google Meet", "Google Meet", "google_meet",
       "google_meet"},
      {"four parts", {meet_tab("abc-defg-hij-klm")}, "page:Google Meet", "Google Meet", "google_meet", "google_meet"},
      {"non-ASCII bytes separate", {meet_tab("r\xC3\xA9union\xC3\xA9" "abc-defg-hij\xE2\x80\x94x")},
       "page:abc-defg-hij", "Google Meet", "google_meet", "google_meet"},
      {"no title", {meet_tab(std::nullopt)}, "page:Google Meet", "Google Meet", "google_meet", "google_meet"},
      {"other first, then a native app", {other(), teams_app()}, "teams-for-linux", "Microsoft Teams", "teams_app",
       "teams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case, or a key seen in one could suppress the offer in the next.
    Passes p;
    const CardUpdate first = p.pass(kT0, c.calls);
    if (!c.key) {
      EXPECT_TRUE(is_keep(first));
      EXPECT_FALSE(p.state.current_call);
      EXPECT_TRUE(is_keep(p.pass(kT0 + 2, c.calls)));
      continue;
    }
    EXPECT_EQ(offered(first), c.service);
    ASSERT_TRUE(p.state.current_call);
    EXPECT_EQ(p.state.current_call->key, *c.key);
    EXPECT_EQ(p.state.card_state, (CardState{CardOffer{*c.key, kT0 + 45}}));
    EXPECT_EQ(p.state.offered_call_app, c.call_app);
    EXPECT_EQ(p.state.offered_platform, c.platform);
    EXPECT_EQ(p.log, (std::vector<std::string>{"calls: offering to take notes: " + c.service}));
    // The same call next pass: the offer stays.
    EXPECT_TRUE(is_keep(p.pass(kT0 + 2, c.calls)));
    // Only "other" users left: the offer goes, and an idle card stays idle.
    EXPECT_TRUE(is_hide(p.pass(kT0 + 4, {other()})));
    EXPECT_TRUE(is_keep(p.pass(kT0 + 6, {other()})));
  }
}

TEST(CallDetectionPass, AnUnansweredOfferGoesAt45sUntilZoomLeavesTheMicrophone) {
  Passes p;
  EXPECT_EQ(offered(p.pass(kT0, {zoom_app()})), "Zoom");
  // The limit is inclusive: at 44.9 s the card stays, at exactly 45 s it goes.
  EXPECT_TRUE(is_keep(p.pass(kT0 + 44.9, {zoom_app()})));
  EXPECT_TRUE(is_hide(p.pass(kT0 + 45, {zoom_app()})));
  // Running out of time is remembered just like an answer of "not now".
  EXPECT_EQ(p.state.seen_calls.count("zoom"), 1u);
  // Long after, Zoom still holds the microphone: never offered again.
  for (double t = kT0 + 47; t < kT0 + 1000; t += 50) EXPECT_TRUE(is_keep(p.pass(t, {zoom_app()})));
  // Zoom lets go (another program records): its key is pruned, and the next Zoom call is offered.
  EXPECT_TRUE(is_keep(p.pass(kT0 + 1001, {other()})));
  // A native key goes as soon as its executable is missing from the microphone list, whatever its
  // age.
  EXPECT_TRUE(p.state.seen_calls.empty());
  EXPECT_EQ(offered(p.pass(kT0 + 1003, {zoom_app()})), "Zoom");
}

TEST(CallDetectionPass, ABrowserCallAnsweredNotNowWaits600sAfterItWasLastSeen) {
  Passes p;
  EXPECT_EQ(offered(p.pass(kT0, {meet_tab()})), "Google Meet");
  p.not_now(kT0 + 1);
  EXPECT_TRUE(is_keep(p.pass(kT0 + 2, {meet_tab()})));
  EXPECT_TRUE(is_keep(p.pass(kT0 + 10, {meet_tab()})));  // last seen here
  // The sighting at kT0 + 10 renewed the stored time, so the loop ends at an age of 598 s and the
  // pass at kT0 + 610 reaches exactly 600. Counted from the answer at kT0 + 1, the key would have
  // been gone by kT0 + 602.
  for (double t = kT0 + 12; t <= kT0 + 608; t += 2) p.pass(t, {});
  EXPECT_EQ(p.state.seen_calls.count("page:abc-defg-hij"), 1u);
  EXPECT_TRUE(is_keep(p.pass(kT0 + 610, {})));
  EXPECT_TRUE(p.state.seen_calls.empty());
  EXPECT_EQ(offered(p.pass(kT0 + 612, {meet_tab()})), "Google Meet");
}

TEST(CallDetectionPass, ABrowserCallSeenAgainBefore600sStaysRemembered) {
  Passes p;
  p.pass(kT0, {meet_tab()});
  p.not_now(kT0);
  p.pass(kT0 + 2, {});
  // At 599 s the key is still held and its time is renewed, so at kT0 + 1100 it is 501 s old.
  // Without the renewal it would be 1100 s old and the call would be offered.
  EXPECT_TRUE(is_keep(p.pass(kT0 + 599, {meet_tab()})));
  EXPECT_TRUE(is_keep(p.pass(kT0 + 1100, {meet_tab()})));
  EXPECT_FALSE(p.state.current_call);
}

TEST(CallDetectionPass, ADifferentCallReplacesAnOfferAtOnceWithAFresh45s) {
  Passes p;
  EXPECT_EQ(offered(p.pass(kT0, {zoom_app()})), "Zoom");
  EXPECT_EQ(offered(p.pass(kT0 + 30, {teams_app()})), "Microsoft Teams");
  // The new deadline is 30 + 45 = 75. The pass at kT0 + 74 lies well beyond the first offer's kT0
  // + 45 and still keeps the card.
  EXPECT_EQ(p.state.card_state, (CardState{CardOffer{"teams-for-linux", kT0 + 75}}));
  EXPECT_EQ(p.state.offered_call_app, "teams_app");
  EXPECT_TRUE(is_keep(p.pass(kT0 + 74, {teams_app()})));
}

TEST(CallDetectionPass, SigningOutOrRecordingHidesTheOfferAndOffersNothing) {
  for (const bool by_recording : {false, true}) {
    SCOPED_TRACE(by_recording ? "recording" : "signed out");
    Passes p;
    EXPECT_TRUE(offered(p.pass(kT0, {zoom_app()})));
    if (by_recording) {
      p.recording = true;
      // Made a voice note so that the recording alone hides the offer, without the handling of a
      // recorded meeting call coming into play.
      p.voice_note = true;
    } else {
      p.signed_in = false;
    }
    EXPECT_TRUE(is_hide(p.pass(kT0 + 2, {zoom_app()})));
    EXPECT_TRUE(is_keep(p.pass(kT0 + 4, {zoom_app()})));
    EXPECT_TRUE(is_keep(p.pass(kT0 + 6, {teams_app()})));
  }
}

TEST(CallDetectionPass, IgnoredAppsAreLeftOutOnlyWhileNothingRecords) {
  Passes p;
  p.ignored = {"zoom"};
  EXPECT_TRUE(is_keep(p.pass(kT0, {zoom_app()})));
  EXPECT_FALSE(p.state.current_call);
  // Another app still is offered, even beside the ignored one.
  EXPECT_EQ(offered(p.pass(kT0 + 2, {zoom_app(), meet_tab()})), "Google Meet");
  // Takes the Meet call out of the state, so the recording below starts with no offer open.
  p.not_now(kT0 + 3);

  // A meeting records: Zoom is the recorded call all the same.
  p.recording = true;
  // Filtering Zoom here as well would leave the meeting without a recorded call whose end could be
  // noticed.
  p.pass(kT0 + 4, {zoom_app()});
  EXPECT_EQ(p.state.recorded_executables, (std::vector<std::string>{"zoom"}));
  EXPECT_EQ(p.state.recorded_call_app, "zoom_app");
  // The list is compared exactly.
  Passes q;
  // Neither a different case nor the name used in offered_call_app matches the executable "zoom".
  q.ignored = {"Zoom", "zoom_app"};
  EXPECT_EQ(offered(q.pass(kT0, {zoom_app()})), "Zoom");
}

TEST(CallDetectionPass, ARecordedZoomCallLettingGoCountsDownThenEndsTheMeeting) {
  Passes p;
  p.recording = true;
  EXPECT_TRUE(is_keep(p.pass(kT0, {zoom_app()})));
  EXPECT_TRUE(p.state.recorded_call_seen);
  EXPECT_EQ(p.state.recorded_call_app, "zoom_app");
  // The first pass that misses Zoom starts the release; the one a second later shows the ended card.
  EXPECT_TRUE(is_keep(p.pass(kT0 + 1, {})));
  // The release dates from the first pass that misses the call, not from the last one that saw it
  // at kT0.
  EXPECT_EQ(p.state.release_started_at, kT0 + 1);
  // Only 0.9 s have passed since the release, and arecord does not stand in for the recorded Zoom.
  EXPECT_TRUE(is_keep(p.pass(kT0 + 1.9, {other()})));
  EXPECT_TRUE(is_ended_card(p.pass(kT0 + 2, {})));
  // The 20 s run from the moment the card is shown, 2 + 20 = 22, and not from the release at kT0 +
  // 1.
  EXPECT_EQ(p.state.card_state, (CardState{CardEnded{kT0 + 22}}));
  EXPECT_EQ(p.log.back(), "calls: the recorded call let go of the microphone \xE2\x80\x94 counting down");
  EXPECT_TRUE(is_keep(p.pass(kT0 + 21.9, {})));
  EXPECT_TRUE(is_end(p.pass(kT0 + 22, {})));
  EXPECT_EQ(p.log.back(), "calls: the call ended and the countdown ran out \xE2\x80\x94 stopping");
  // Without this flag the continued absence of Zoom would start a second countdown.
  EXPECT_TRUE(p.state.countdown_done);
  // Once per recording.
  for (double t = kT0 + 23; t < kT0 + 60; t += 1) EXPECT_TRUE(is_keep(p.pass(t, {})));
}

TEST(CallDetectionPass, ZoomTakingTheMicrophoneAgainCancelsTheCountdown) {
  Passes p;
  p.recording = true;
  p.pass(kT0, {zoom_app()});
  p.pass(kT0 + 1, {});
  ASSERT_TRUE(is_ended_card(p.pass(kT0 + 2, {})));
  EXPECT_TRUE(is_hide(p.pass(kT0 + 10, {zoom_app()})));
  // With the start time cleared, a later absence has to last its full second again before a card
  // appears.
  EXPECT_FALSE(p.state.release_started_at);
  // Past the old deadline of kT0 + 22, so a countdown that was merely hidden would have ended the
  // meeting by now.
  EXPECT_TRUE(is_keep(p.pass(kT0 + 30, {zoom_app()})));
}

TEST(CallDetectionPass, NoCountdownWhenSwitchedOffOrAfterKeep) {
  Passes off;
  off.recording = true;
  off.stop_when_call_ends = false;
  off.pass(kT0, {zoom_app()});
  // An absence of 39 s, longer than the 1 s release and the 20 s countdown together.
  for (double t = kT0 + 1; t < kT0 + 40; t += 1) EXPECT_TRUE(is_keep(off.pass(t, {})));

  Passes kept;
  kept.recording = true;
  kept.pass(kT0, {zoom_app()});
  kept.pass(kT0 + 1, {});
  ASSERT_TRUE(is_ended_card(kept.pass(kT0 + 2, {})));
  kept.keep();
  // Zoom returns and leaves once more, which would normally begin a new release; the answer "keep"
  // holds for the rest of the recording.
  kept.pass(kT0 + 3, {zoom_app()});
  for (double t = kT0 + 4; t < kT0 + 40; t += 1) EXPECT_TRUE(is_keep(kept.pass(t, {})));
}

TEST(CallDetectionPass, ARecordedBrowserCallIsPresentWhileAnyBrowserRecords) {
  Passes p;
  p.recording = true;
  p.pass(kT0, {meet_tab()});
  EXPECT_EQ(p.state.recorded_call_app, "google_meet");
  ASSERT_TRUE(p.state.recorded_executables);
  // The recorded list holds known browser names, Windows and Linux ones alike, and not just the
  // "chrome" that was seen. Presence is then judged by name, so a Firefox process classed as
  // "other" keeps the call alive.
  for (const char* b : {"chrome.exe", "msedge.exe", "firefox.exe", "brave.exe", "arc.exe", "opera.exe", "vivaldi.exe",
                        "chrome", "chromium", "firefox", "firefox-esr"})
    EXPECT_NE(std::find(p.state.recorded_executables->begin(), p.state.recorded_executables->end(), b),
              p.state.recorded_executables->end())
        << b;
  // The tab has gone; another browser records something that is no meeting.
  for (double t = kT0 + 1; t < kT0 + 10; t += 1) EXPECT_TRUE(is_keep(p.pass(t, {other("firefox")})));
  // pacat is no browser, so the release starts here and the ended card follows one second later.
  EXPECT_TRUE(is_keep(p.pass(kT0 + 10, {other("pacat")})));
  EXPECT_TRUE(is_ended_card(p.pass(kT0 + 11, {})));
}

TEST(CallDetectionPass, AFinishedRecordingsCallIsNotOfferedAfterwards) {
  Passes p;
  p.recording = true;
  p.pass(kT0, {zoom_app()});
  p.pass(kT0 + 1, {zoom_app()});
  p.recording = false;
  // The recorded call counts as already seen once the recording stops; otherwise this pass would
  // offer Zoom.
  EXPECT_TRUE(is_keep(p.pass(kT0 + 2, {zoom_app()})));
  EXPECT_FALSE(p.state.recorded_executables);
  EXPECT_FALSE(p.state.recorded_call_app);
  EXPECT_FALSE(p.state.recorded_call_seen);
  // Zoom has not left the microphone, so its key is not pruned however long this lasts.
  EXPECT_TRUE(is_keep(p.pass(kT0 + 100, {zoom_app()})));
  // A different call is.
  EXPECT_EQ(offered(p.pass(kT0 + 102, {meet_tab()})), "Google Meet");
}

TEST(CallDetectionPass, AVoiceNoteOffersNothingCountsNothingDownAndReportsNothing) {
  Passes p;
  p.recording = true;
  p.voice_note = true;
  p.ignored = {"zoom"};
  for (double t = kT0; t < kT0 + 5; t += 1) EXPECT_TRUE(is_keep(p.pass(t, {zoom_app()})));
  // Not filtered while the note records.
  ASSERT_TRUE(p.state.current_call);
  // The call is tracked as current although no card was shown for it.
  EXPECT_EQ(p.state.current_call->key, "zoom");
  // For a meeting these 35 s without Zoom would be enough to show the ended card and run out its
  // countdown.
  for (double t = kT0 + 5; t < kT0 + 40; t += 1) EXPECT_TRUE(is_keep(p.pass(t, {})));
  EXPECT_FALSE(p.state.recorded_executables);
  EXPECT_FALSE(p.state.recorded_call_app);
  EXPECT_TRUE(p.log.empty());
  // Not remembered either: once the note ends, the call is offered.
  p.recording = false;
  p.ignored.clear();
  EXPECT_EQ(offered(p.pass(kT0 + 41, {zoom_app()})), "Zoom");
}

TEST(PruneSeenCalls, PageKeysBy600sNativeKeysByTheMicrophone) {
  // The page key aged exactly 600 s goes and the one aged 599.5 s stays. Of the native keys,
  // "zoom" stays after 5000 s because it is on the microphone, while "slack" goes at age 0 because
  // it is not.
  std::map<std::string, double> seen = {
      {"page:abc-defg-hij", kT0 - 600}, {"page:Zoom", kT0 - 599.5}, {"zoom", kT0 - 5000}, {"slack", kT0}};
  const std::vector<std::string> executables = {"zoom", "page:Zoom"};
  prune_seen_calls(seen, kT0, executables);
  EXPECT_EQ(seen, (std::map<std::string, double>{{"page:Zoom", kT0 - 599.5}, {"zoom", kT0 - 5000}}));
}

}  // namespace
}  // namespace brunq::awareness
