// Carrying out transcript actions against a real library file and a recording event sink: the payloads of
// "brunq://transcript" and "brunq://transcript-remove", the rows, the room voices and the live queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/event_sink.h"
#include "recorder/transcript_actions.h"
#include "store/store.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

// Hands batches of transcript actions to apply_transcript_actions and reads back what each batch
// left behind. A test builds lines, turns them into show, persist, retract or delete actions, and
// applies them with an optional room voice. The results then show in several places: events caught
// by the sink callback, rows read from the library, the map from line id to voice, the live queue
// and the removed ids. Queue and removed ids carry over from one batch to the next within a test,
// as do events until they are taken. Other tests call the naming and payload functions directly.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::string_view kMeeting = "m1";
// The ids are std::string so that tests can join them to raw literals with +; two character
// pointers cannot be added.
const std::string kId1 = "0a6f6c1e-8b0e-4a57-9d6c-000000000001";
const std::string kId2 = "0a6f6c1e-8b0e-4a57-9d6c-000000000002";

// The defaulted comparison lets a test compare a whole list of events at once, which checks their
// number and order as well as their text.
struct Emitted {
  std::string event;
  std::string payload;  // as written, so key order shows
  bool operator==(const Emitted&) const = default;
};
// Found by argument lookup in this namespace, so a failed comparison prints the event and its
// JSON.
std::ostream& operator<<(std::ostream& os, const Emitted& e) { return os << e.event << " " << e.payload; }

// Each test gets its own library, locks, queue and event list, so a lock poisoned or a queue
// filled in one test does not reach another.
class TranscriptActionsTest : public testing::Test {
 protected:
  // A fatal assertion needs a function returning void, which a constructor is not. When the
  // library does not open, the failure here also keeps the test body from running on a null
  // store_.
  void SetUp() override {
    auto opened = store::open_store(dir_ / "brunq.sqlite");
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    // The meeting has to exist before any line is persisted: the library refuses a row whose
    // meeting it does not hold.
    store_->upsert_meeting(kMeeting, "u1", std::nullopt, "2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00.000Z",
                           true);
    context_.room_speakers = std::make_shared<RoomSpeakers>();
    context_.voices = std::make_shared<LineVoices>();
    context_.store = store_;
    context_.meeting_id = std::string(kMeeting);
    // The payload is turned into text inside the callback. An ordered_json keeps its keys as they
    // were inserted, so the text shows the order the sender chose.
    context_.events = std::make_shared<host::EventSink>(
        [this](std::string_view, std::string_view event, const nlohmann::ordered_json& payload) {
          std::lock_guard lock(mutex_);
          emitted_.push_back({std::string(event), payload.dump()});
        });
  }

  // One voice applies to the whole batch, so lines of different voices need separate calls. queue_
  // and removed_ are changed in place and keep what earlier calls put there.
  void apply(std::vector<TranscriptAction> actions, std::optional<std::string> voice = std::nullopt) {
    apply_transcript_actions(context_, std::move(actions), voice, queue_, removed_);
  }

  // Empties the list as it returns it, so a second call sees just the events sent since the first.
  std::vector<Emitted> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(emitted_, {});
  }

  // Reads through store_, not context_.store, so it still works when a test takes the library away
  // from the context. A failed read marks the test failed and gives an empty list.
  std::vector<store::StoredSegment> rows() {
    auto rows = store_->meeting_segments(kMeeting);
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<store::StoredSegment>{};
  }

  // Returns a copy of the map. The result of lock() is used unchecked here and in name_voice, so
  // neither may be called once its lock is poisoned.
  std::map<std::string, std::string> voices() { return **context_.voices->lock(); }

  void name_voice(const std::string& voice, const std::string& name) {
    (**context_.room_speakers->lock())[voice] = name;
  }

  // Declared before the store pointers: members are destroyed in reverse order, so the library is
  // released before its folder goes.
  test::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  TranscriptContext context_;
  LiveQueue queue_;
  RemovedIds removed_;
  std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

// Times are in seconds here and in events, but in milliseconds in rows: a start of 2.0 is stored
// as 2000.
TranscriptLine line(const std::string& id, ChannelKind channel, std::string text, double start, double end,
                    std::optional<std::string> language = std::nullopt) {
  return TranscriptLine{id, std::move(text), std::move(language), start, end, channel};
}

// The Show and Persist of an accepted final line.
std::vector<TranscriptAction> accepted(const TranscriptLine& l, std::optional<std::string> speaker = std::nullopt) {
  // The persist action holds the line alone, without a speaker. A system line's stored name
  // therefore comes from a show with the same id.
  return {ShowAction{l.channel, true, l.start, l.end, l.id, std::move(speaker), l.text}, PersistAction{l}};
}

TEST_F(TranscriptActionsTest, InterimAndEmptyFinalLinesAreShownWithoutIdAndNeverStored) {
  // No persist action goes with these, so neither the rows nor the queue may change, even for the
  // final one. The absent id and speaker are left out of the payload, not written as null.
  apply({ShowAction{ChannelKind::Microphone, false, 1.5, 2.25, std::nullopt, std::nullopt, "good mor"},
         ShowAction{ChannelKind::System, true, 3.0, 4.0, std::nullopt, std::nullopt, ""}});
  EXPECT_EQ(take_events(),
            (std::vector<Emitted>{
                {"brunq://transcript",
                 R"({"channel":"microphone","end":2.25,"is_final":false,"start":1.5,"text":"good mor"})"},
                {"brunq://transcript", R"({"channel":"system","end":4.0,"is_final":true,"start":3.0,"text":""})"}}));
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(queue_.empty());
}

TEST_F(TranscriptActionsTest, AFullPayloadIsWrittenWithItsKeysInByteOrder) {
  // Every optional field is set, so all eight keys appear. "id" sorts before "is_final" and
  // "speaker" before "start", each decided at the second letter.
  const ShowAction show{ChannelKind::Room, true, 0.5, 1.25, kId1, "Dana", "hello"};
  EXPECT_EQ(transcript_event(show, std::string("Dana"), std::string("s2")).dump(),
            R"({"channel":"room","end":1.25,"id":")" + kId1 +
                R"(","is_final":true,"speaker":"Dana","start":0.5,"text":"hello","voice":"s2"})");
}

TEST_F(TranscriptActionsTest, ASystemLineCarriesTheSpeakerOfItsShowIntoItsRow) {
  const auto sys = line(kId1, ChannelKind::System, "the numbers are in", 2.0, 3.5, "en");
  const auto mic = line(kId2, ChannelKind::Microphone, "great", 4.0, 4.5);
  // The batch runs show, persist, show for this id, so the name that must be stored comes after
  // the persist action. Writing the row with just the names seen so far would store "Early Name".
  auto actions = accepted(sys, "Early Name");
  // A later Show of the same id decides the stored speaker.
  actions.push_back(ShowAction{ChannelKind::System, true, 2.0, 3.5, kId1, "Ada Lovelace", sys.text});
  for (auto& a : accepted(mic)) actions.push_back(std::move(a));
  apply(std::move(actions));

  const auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (store::StoredSegment{kId1, 2000, 3500, "the numbers are in", "system", "en", "Ada Lovelace",
                                          std::nullopt}));
  EXPECT_EQ(got[1], (store::StoredSegment{kId2, 4000, 4500, "great", "microphone", std::nullopt, std::nullopt,
                                          std::nullopt}));
  const auto events = take_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[0].payload.find(R"("speaker":"Early Name")"), std::string::npos);
  EXPECT_EQ(events[2].payload.find("speaker"), std::string::npos) << "a microphone line has no speaker";
  ASSERT_EQ(queue_.size(), 2u);
  // Equal to the record made from the line alone: the name given by the show does not enter the
  // queue.
  EXPECT_EQ(queue_[0], segment_record_from_line(sys));
  EXPECT_EQ(queue_[1], segment_record_from_line(mic));
  EXPECT_TRUE(voices().empty());
}

TEST_F(TranscriptActionsTest, RoomLinesAreNamedFromTheirVoiceAndANameGivenLaterAppliesToLaterLines) {
  const auto first = line(kId1, ChannelKind::Room, "shall we start", 1.0, 2.0);
  apply(accepted(first), "s2");
  // Named between the two batches. The first row keeps "Speaker 2" afterwards, so naming a voice
  // does not rewrite lines already stored.
  name_voice("s2", "Dana");
  const auto second = line(kId2, ChannelKind::Room, "yes please", 2.5, 3.0);
  apply(accepted(second), "s2");

  const auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload,
            R"({"channel":"room","end":2.0,"id":")" + kId1 +
                R"(","is_final":true,"speaker":"Speaker 2","start":1.0,"text":"shall we start","voice":"s2"})");
  EXPECT_NE(events[1].payload.find(R"("speaker":"Dana")"), std::string::npos);
  EXPECT_NE(events[1].payload.find(R"("voice":"s2")"), std::string::npos);

  const auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].speaker_name, "Speaker 2");
  EXPECT_EQ(got[0].voice, "s2");
  EXPECT_EQ(got[1].speaker_name, "Dana");
  EXPECT_EQ(got[1].voice, "s2");
  EXPECT_EQ(voices(), (std::map<std::string, std::string>{{kId1, "s2"}, {kId2, "s2"}}));
  ASSERT_EQ(queue_.size(), 2u);
  EXPECT_EQ(queue_[0].voice, "s2");
}

TEST_F(TranscriptActionsTest, ARoomLineWithoutVoiceHasNoSpeakerAndAVoiceIsKeptForRoomLinesOnly) {
  apply(accepted(line(kId1, ChannelKind::Room, "anyone there", 1.0, 2.0)));
  // A voice given with a system line is not a room voice.
  apply(accepted(line(kId2, ChannelKind::System, "hello", 3.0, 4.0)), "s1");

  const auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    // Searching the whole payload is enough, since neither line's text contains "speaker" or
    // "voice".
    EXPECT_EQ(e.payload.find("speaker"), std::string::npos) << e;
    EXPECT_EQ(e.payload.find("voice"), std::string::npos) << e;
  }
  for (const auto& row : rows()) {
    EXPECT_EQ(row.speaker_name, std::nullopt) << row.id;
    EXPECT_EQ(row.voice, std::nullopt) << row.id;
  }
  EXPECT_TRUE(voices().empty());
  ASSERT_EQ(queue_.size(), 2u);
  EXPECT_EQ(queue_[1].voice, std::nullopt);
}

TEST_F(TranscriptActionsTest, BrokenLocksFallBackToDefaultNamesAndLeaveTheVoiceOutOfTheMap) {
  // Named before the lock is poisoned, so "Speaker 3" below shows that the stored name could not
  // be read, not that there was none.
  name_voice("s3", "Dana");
  context_.room_speakers->poison();
  context_.voices->poison();
  apply(accepted(line(kId1, ChannelKind::Room, "over here", 1.0, 2.0)), "s3");

  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].payload.find(R"("speaker":"Speaker 3")"), std::string::npos);
  EXPECT_NE(events[0].payload.find(R"("voice":"s3")"), std::string::npos);
  const auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].speaker_name, "Speaker 3");
  // Row and queue still get the voice, because it comes with the batch and does not depend on the
  // poisoned map.
  EXPECT_EQ(got[0].voice, "s3");
  ASSERT_EQ(queue_.size(), 1u);
  EXPECT_EQ(queue_[0].voice, "s3");
}

TEST(RoomSpeakerName, NamedLabelsWinAndOthersDropTheirLeadingS) {
  RoomSpeakers speakers;
  (**speakers.lock())["s1"] = "Dana";
  struct Case {
    const char* voice;
    const char* name;
  };
  // Lowercase s is dropped from the front as often as it occurs, so "ss7" gives 7, while "S1" and
  // "3s" stay whole. With nothing left, the name ends in its space.
  for (const Case& c : {Case{"s1", "Dana"}, Case{"S1", "Speaker S1"}, Case{"s12", "Speaker 12"},
                        Case{"ss7", "Speaker 7"}, Case{"v3", "Speaker v3"}, Case{"3s", "Speaker 3s"},
                        Case{"s", "Speaker "}, Case{"", "Speaker "}}) {
    EXPECT_EQ(room_speaker_name(speakers, c.voice), c.name) << c.voice;
  }
}

TEST_F(TranscriptActionsTest, NonFiniteTimesAreNullInTheEventAndSaturateInTheRow) {
  const auto nan_start = line(kId1, ChannelKind::Microphone, "hm", kNaN, 1.75);
  const auto endless = line(kId2, ChannelKind::System, "on and on", 2.0, kInf);
  auto actions = accepted(nan_start);
  for (auto& a : accepted(endless)) actions.push_back(std::move(a));
  apply(std::move(actions));

  const auto events = take_events();
  ASSERT_EQ(events.size(), 2u);
  // JSON has no NaN, so the key stays with a null value, unlike an optional field that is absent.
  EXPECT_EQ(events[0].payload, R"({"channel":"microphone","end":1.75,"id":")" + kId1 +
                                   R"(","is_final":true,"start":null,"text":"hm"})");
  EXPECT_NE(events[1].payload.find(R"("end":null)"), std::string::npos);

  const auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  // NaN becomes 0, while the finite end of 1.75 s converts as usual to 1750.
  EXPECT_EQ(got[0].start_ms, 0);
  EXPECT_EQ(got[0].end_ms, 1750);
  // An end beyond every millisecond count is the largest one the library holds, never a wrapped negative.
  EXPECT_EQ(got[1].start_ms, 2000);
  EXPECT_EQ(got[1].end_ms, std::numeric_limits<std::int64_t>::max());
  // The queue counts in unsigned 64 bits, so its limit is higher than the row's. Cast straight to
  // the signed column, this value would become -1.
  EXPECT_EQ(queue_[1].end_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(TranscriptActionsTest, ALineDeletedBeforeItsPushNeverReachesTheServiceAndOneAfterIsReportedOnce) {
  const auto early = line(kId1, ChannelKind::Microphone, "first", 1.0, 2.0);
  const auto late = line(kId2, ChannelKind::Microphone, "second", 3.0, 4.0);
  auto actions = accepted(early);
  for (auto& a : accepted(late)) actions.push_back(std::move(a));
  apply(std::move(actions));
  // Drops the two show events, so the comparison below sees the removal alone.
  take_events();

  // Retracted while still queued: it leaves the queue and no id is kept.
  apply({RetractAction{kId1}, DeleteAction{kId1}});
  ASSERT_EQ(queue_.size(), 1u);
  EXPECT_EQ(queue_[0].id, kId2);
  EXPECT_TRUE(removed_.empty());
  // Retract and delete for the same id together give one removal event, not two.
  EXPECT_EQ(take_events(), (std::vector<Emitted>{{"brunq://transcript-remove", R"({"id":")" + kId1 + R"("})"}}));

  // Retracted after a push took it: its id waits for the next push, once.
  queue_.clear();
  apply({RetractAction{kId2}, DeleteAction{kId2}});
  EXPECT_EQ(removed_, (RemovedIds{kId2}));
  EXPECT_TRUE(queue_.empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(TranscriptActionsTest, WithoutALibraryEventsAndQueueAreTheSame) {
  // Only the context loses its library; store_ stays open, so rows() can show that nothing was
  // written.
  context_.store = nullptr;
  const auto l = line(kId1, ChannelKind::Room, "no library today", 1.0, 2.0, "en");
  apply(accepted(l), "s1");
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].payload.find(R"("speaker":"Speaker 1")"), std::string::npos);
  ASSERT_EQ(queue_.size(), 1u);
  auto want = segment_record_from_line(l);
  // The line itself carries no voice; applying the batch adds it to the queued record.
  want.voice = "s1";
  EXPECT_EQ(queue_[0], want);
  EXPECT_TRUE(rows().empty());

  queue_.clear();
  apply({DeleteAction{kId1}});
  EXPECT_EQ(removed_, (RemovedIds{kId1}));
}

TEST_F(TranscriptActionsTest, AFailedRowIsLoggedAndTheLineStillShownAndQueued) {
  test::LogCapture logs;
  context_.meeting_id = "no-such-meeting";  // the row refers to a meeting the library does not hold
  apply(accepted(line(kId1, ChannelKind::Microphone, "still here", 1.0, 2.0)));
  EXPECT_EQ(take_events().size(), 1u);
  EXPECT_EQ(queue_.size(), 1u);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warn brunq_desktop_lib::store store: ")) << lines[0];
  // A refusal that cannot pass is given up, not run again.
  EXPECT_TRUE(write_unwritten_rows(context_));
}

// Final lines whose rows a full disk refuses ("database or disk is full") are kept, in order, and reach the
// library once there is room, as a control run with room writes them at once; a line withdrawn meanwhile stays
// out.
TEST_F(TranscriptActionsTest, RowsAFullDiskRefusedReachTheLibraryOnceThereIsRoom) {
  test::SmallDisk disk(1 << 20);
  ASSERT_EQ(disk.error(), "");
  auto opened = store::open_store(disk / "brunq.sqlite");
  ASSERT_TRUE(opened) << opened.error().text();
  store_ = *opened;
  context_.store = store_;
  // This library replaces the one from SetUp and starts without meetings, so the meeting is added
  // again, while there is still room.
  store_->upsert_meeting(kMeeting, "u1", std::nullopt, "2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00.000Z",
                         true);
  std::vector<std::string> ids;
  for (int i = 1; i <= 5; ++i) ids.push_back("0a6f6c1e-8b0e-4a57-9d6c-00000000010" + std::to_string(i));
  auto say = [&](int i) {
    apply(accepted(line(ids[i], ChannelKind::Microphone, "line " + std::to_string(i), i, i + 0.5)));
  };

  ASSERT_TRUE(disk.fill());
  {
    test::LogCapture logs;
    for (int i = 0; i < 5; ++i) say(i);
    apply({DeleteAction{ids[2]}});
    // Five lines less the deleted one would leave four rows, so fewer than four proves that the
    // disk refused at least one.
    EXPECT_LT(rows().size(), 4u);  // the fault took hold
    EXPECT_FALSE(write_unwritten_rows(context_));
  }
  EXPECT_EQ(queue_.size(), 4u);  // the live transcript misses nothing meanwhile

  disk.make_room();
  EXPECT_TRUE(write_unwritten_rows(context_));
  std::vector<std::string> stored;
  for (const auto& row : rows()) stored.push_back(row.id);
  EXPECT_EQ(stored, (std::vector<std::string>{ids[0], ids[1], ids[3], ids[4]}));
  // The disk is a local and goes before the fixture's members, so both pointers are released here.
  // The copy in opened goes before the disk, being declared after it.
  store_.reset();
  context_.store.reset();
}

}  // namespace
}  // namespace brunq::recorder
