/*
 * Checks parse_provider_message in two ways. Fixture files are replayed line by line through a
 * builder, and what comes out is rendered to strings and compared with a list. Hand-written
 * messages are fed to copies of a builder that already holds pending text, and both the outcome
 * and the builder afterwards are compared. The builder carries all state from one message to the
 * next, so the order of a fixture's lines matters, while table rows start from a fresh builder to
 * stay independent of each other.
 */
#include "transcription/provider_message.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transcription/room_voices.h"
#include "transcription/transcript_builder.h"

namespace brunq::transcription {
namespace {

// Gives a segment as one comparable string, such as: final "Hi" 0.100-0.300 s1. A final segment
// with empty text is how a shown line is taken back, hence "withdraw". Language and voice appear
// only when set, each after a space. The channel is left out, so run_fixture checks it separately.
std::string render(const TranscriptSegment& s) {
  const char* kind = !s.is_final ? "interim" : s.text.empty() ? "withdraw" : "final";
  return fmt::format("{} \"{}\" {:.3f}-{:.3f}{}{}", kind, s.text, s.start, s.end,
                     s.language ? " " + *s.language : std::string(), s.voice ? " " + *s.voice : std::string());
}

// Prefixes each line with the zero-based index of the message, in the fixed order segments, error,
// finished, metadata. The unreadable field is not rendered, so here a message that could not be
// read looks like one without effect; the tables further down tell the two apart.
std::vector<std::string> render(std::size_t index, const MessageOutcome& out) {
  std::vector<std::string> lines;
  for (const auto& s : out.segments) lines.push_back(fmt::format("{}: {}", index, render(s)));
  if (out.error) lines.push_back(fmt::format("{}: error {}", index, *out.error));
  if (out.finished) lines.push_back(fmt::format("{}: finished", index));
  if (out.metadata) lines.push_back(fmt::format("{}: metadata", index));
  return lines;
}

// Blank lines are kept, so an index in the result is the line's position in the file. A file that
// cannot be opened fails the test and gives an empty list; EXPECT is used because ASSERT works
// only in functions returning void.
std::vector<std::string> read_lines(const std::string& name) {
  std::ifstream in(std::filesystem::path(BRUNQ_TRANSCRIPTION_FIXTURES) / name);
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Makes the builder of a connection (1 for the first) of the stream the fixture was recorded on.
using BuilderFactory = std::function<TranscriptBuilder(int connection)>;

// Runs a fixture's messages, one per line, through one builder. A line starting with "#" ends the running
// connection as its connect task does (a flush) and, unless it is "# end", starts the next one.
std::vector<std::string> run_fixture(const std::string& name, const BuilderFactory& make, ChannelKind channel) {
  std::vector<std::string> result;
  std::optional<TranscriptBuilder> builder;
  // Counted from 1 across the whole fixture, because soniox_room picks the offset of a connection
  // by this number.
  int connections = 0;
  const auto lines = read_lines(name);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    MessageOutcome out;
    if (lines[i].starts_with("#")) {
      if (builder) {
        // What the flush yields is reported under the index of the "#" line itself.
        if (auto seg = flush_segment(*builder)) out.segments.push_back(*seg);
      }
      builder.reset();
      // The old builder is flushed and gone before the next one is made. After "# end" there is
      // none, so a second "#" line would flush nothing.
      if (lines[i] != "# end") builder = make(++connections);
    } else {
      // A fixture need not open with a "#" line: its first message then makes connection 1.
      if (!builder) builder = make(++connections);
      out = parse_provider_message(*builder, lines[i]);
    }
    // The rendered strings do not show the channel, so it is compared here for each segment,
    // flushed ones included.
    for (const auto& s : out.segments) EXPECT_EQ(s.channel, channel) << name << " line " << i;
    auto rendered = render(i, out);
    result.insert(result.end(), rendered.begin(), rendered.end());
  }
  return result;
}

// One fixture with the builder it needs. Each expected string starts with the index of the line
// that causes it.
struct FixtureCase {
  std::string fixture;
  BuilderFactory make;
  ChannelKind channel;
  std::vector<std::string> expected;
};

// Ignores the connection number, so a reconnect would get the same offset again. The lambda copies
// its arguments and can outlive this call.
BuilderFactory deepgram(std::string language, double offset, ChannelKind channel) {
  return [=](int) { return make_deepgram_builder(language, offset, channel); };
}

BuilderFactory soniox(double offset, ChannelKind channel) {
  return [=](int) { return make_soniox_builder(offset, channel); };
}

// Room connections of one stream task: the n-th starts at offsets[n - 1] and takes the next generation.
BuilderFactory soniox_room(std::shared_ptr<RoomVoices> voices, std::vector<double> offsets) {
  // The generation is taken when a connection is made, not when the factory is, so each connection
  // gets its own while all share one RoomVoices. That is why the room fixture goes on with s3
  // after a reconnect instead of starting again at s1. A fixture with more connections than
  // offsets makes at() throw.
  return [=](int n) {
    return make_soniox_builder(offsets.at(n - 1), ChannelKind::Room, voices, voices->next_generation());
  };
}

// An index missing from an expected list is a check too: that line must produce nothing. One
// message can give several entries, as when a final segment is followed at once by the interim
// text of the next line.
TEST(ProviderMessage, FixtureSequencesGiveTheirSegmentsErrorsAndFlags) {
  const std::vector<FixtureCase> cases = {
      {"deepgram_interim_then_final.jsonl",
       deepgram("en", 2.0, ChannelKind::Microphone),
       ChannelKind::Microphone,
       {
           // 0: SpeechStarted carries "channel" as an array, so it is not read at all.
           "1: interim \"hello\" 2.560-2.880 en",
           // 2: the same text again sends nothing, even with other times.
           "3: interim \"hello there\" 2.560-3.400 en",
           "4: interim \"Hello there.\" 2.560-3.400 en",
           "5: final \"Hello there. How are you?\" 2.560-4.300 en",
           // 6: UtteranceEnd has no effect.
           "7: metadata",
       }},
      {"deepgram_withdrawal.jsonl",
       deepgram("de", 0.0, ChannelKind::System),
       ChannelKind::System,
       {
           // Without words the times are "start" and "start" + "duration".
           "0: interim \"maybe\" 3.000-3.500 de", "1: withdraw \"\" 0.000-0.000",
           // 2: nothing shown any more: no second withdrawal; 3: an empty speech_final cuts nothing.
       }},
      {"deepgram_sentence_cut.jsonl",
       deepgram("en", 0.0, ChannelKind::Microphone),
       ChannelKind::Microphone,
       {
           "0: interim \"First part.\" 0.000-5.000 en",
           // 11.99 s ending with "." stays pending.
           "1: interim \"First part. Second part.\" 0.000-11.990 en",
           "2: final \"First part. Second part. Third part.\" 0.000-12.000 en",
           "3: interim \"going on\" 13.000-20.000 en",
           // 20 s without a sentence mark stays pending.
           "4: interim \"going on and on\" 13.000-33.000 en",
           "5: final \"going on and on\" 13.000-33.000 en",
       }},
      {"soniox_stream.jsonl",
       soniox(1.0, ChannelKind::System),
       ChannelKind::System,
       {
           "0: interim \"Hello\" 1.600-1.840 en",
           "1: interim \"Hello world\" 1.600-2.200 en",
           // A final "<end>" cuts; the line is then empty and was withdrawn by the cut itself.
           "2: final \"Hello world.\" 1.600-2.230 en",
           // Translated tokens carry no times; "<fin>" cuts too; languages en and de tie: en came first.
           "3: final \"Good Gut\" 3.000-3.200 en",
           // A non-final "<end>" is dropped.
           "4: interim \"Next\" 3.500-3.700",
           "5: withdraw \"\" 3.200-3.200",
           "5: finished",
       }},
      {"soniox_sentence_cut.jsonl",
       soniox(0.0, ChannelKind::Microphone),
       ChannelKind::Microphone,
       {
           "0: interim \"One.\" 0.000-0.600 en",
           "1: interim \"One. Two.\" 0.000-11.999 en",
           "2: final \"One. Two. Three.\" 0.000-12.000 en",
           "3: interim \"Four five\" 13.000-33.000 en",
           "4: final \"Four five\" 13.000-33.000 en",
       }},
      {"soniox_room.jsonl",
       soniox_room(std::make_shared<RoomVoices>(), {0.0, 6.0}),
       ChannelKind::Room,
       {
           // The current line stops at the first token of another speaker.
           "1: interim \"Hi there\" 0.100-0.600 en s1",
           "2: final \"Hi there\" 0.100-0.600 en s1",
           "2: interim \"Yes\" 0.900-1.100 en s2",
           // 3: 999 ms of processed audio past the last final end cuts nothing; 1000 ms does.
           "4: final \"Yes\" 0.900-1.100 en s2",
           "5: interim \"Okay\" 2.500-2.800 en s1",
           // A gap of 999 ms joins the line, 1000 ms starts a new one.
           "6: interim \"Okay then\" 2.500-3.900 en s1",
           "7: final \"Okay then\" 2.500-3.900 en s1",
           "7: interim \"go\" 4.900-5.000 en s1",
           "8: final \"go\" 4.900-5.000 en s1",
           // The next connection is a new generation: the same provider label is a new voice.
           "9: interim \"Hello\" 6.000-6.400 en s3",
           "10: final \"Hello\" 6.000-6.400 en s3",
           "10: interim \"all\" 6.450-6.700 en s4",
           "11: withdraw \"\" 6.400-6.400",
       }},
      {"soniox_error.jsonl",
       soniox(0.0, ChannelKind::Microphone),
       ChannelKind::Microphone,
       {
           "0: interim \"Wait\" 0.000-0.300 en",
           "1: error Soniox 503: Service is currently overloaded. Please retry your request.",
           "2: error Soniox invalid_request: ",
           // The tokens of the error message were discarded.
           "3: final \"Wait\" 0.000-0.300 en",
       }},
  };
  // EXPECT lets the remaining fixtures run after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(run_fixture(c.fixture, c.make, c.channel), c.expected) << c.fixture;
  }
}

// Builders with text pending and a line shown, so that "unchanged" means something.
DeepgramBuilder deepgram_with_pending() {
  // is_final without speech_final keeps the text pending and shows it as an interim line. With the
  // offset of 1.0 its words lie at 1.1 to 1.9 s.
  TranscriptBuilder b = make_deepgram_builder("en", 1.0, ChannelKind::Microphone);
  auto out = parse_provider_message(
      b,
      R"({"type":"Results","is_final":true,"start":0,"duration":1,"channel":{"alternatives":[{"transcript":"Pending text.","words":[{"word":"pending","start":0.1,"end":0.5},{"word":"text.","start":0.5,"end":0.9}]}]}})");
  EXPECT_EQ(out.segments.size(), 1u);
  // Returned by value, so that each table row can work on its own copy and compare it with the
  // original.
  return std::get<DeepgramBuilder>(b);
}

// The final token "Hi" stays pending from 100 to 300 ms. Its speaker takes the first voice, s1,
// from the given RoomVoices, which the caller keeps so that it can check later which number comes
// next.
SonioxBuilder soniox_room_with_pending(std::shared_ptr<RoomVoices> voices) {
  TranscriptBuilder b = make_soniox_builder(0.0, ChannelKind::Room, voices, voices->next_generation());
  auto out = parse_provider_message(
      b, R"({"tokens":[{"text":"Hi","start_ms":100,"end_ms":300,"speaker":"1","is_final":true}]})");
  EXPECT_EQ(out.segments.size(), 1u);
  return std::get<SonioxBuilder>(b);
}

// A message that must be refused. The rule only names the row in a failure; the reason defaults to
// wrong_shape, for text that is valid JSON but not a message of the expected form.
struct Rejected {
  const char* rule;
  const char* text;
  Unreadable why = Unreadable::wrong_shape;
};

// Each row is compared as a whole outcome with nothing but the reason set, so a segment, error or
// flag slipping through also fails.
TEST(ProviderMessage, DeepgramMessagesBreakingARuleAreIgnoredWholeAndChangeNothing) {
  const DeepgramBuilder before = deepgram_with_pending();
  // The valid form every row departs from: accepted, it would show "Pending text. more".
  const char* valid =
      R"({"type":"Results","is_final":false,"channel":{"alternatives":[{"transcript":"more","words":[{"word":"more","start":1.0,"end":1.5}]}]}})";
  {
    // The control: this builder does accept a good message, so the refusals below come from the
    // broken rule. White space after the object is allowed, unlike the "x" or the second object in
    // the rows.
    TranscriptBuilder b = before;
    EXPECT_EQ(parse_provider_message(b, std::string(valid) + " \n\t\r ").segments.size(), 1u);
  }
  // Two rows show how far the check reaches. An array as channel is refused even under type
  // "Metadata", so no metadata flag is set. A broken second alternative spoils the message
  // although the first one is usable.
  const std::vector<Rejected> rows = {
      {"not JSON", R"({"type":"Results","is_final":false)", Unreadable::not_json},
      {"not an object", R"([{"type":"Results"}])"},
      {"text after the object", R"({"type":"Results","is_final":false} x)", Unreadable::not_json},
      {"a second object after the first", R"({"is_final":false} {"is_final":true})", Unreadable::not_json},
      {"type not a string", R"({"type":1,"channel":{"alternatives":[{"transcript":"more"}]}})"},
      {"is_final the string \"true\"", R"({"is_final":"true","channel":{"alternatives":[{"transcript":"more"}]}})"},
      {"speech_final a number",
       R"({"is_final":true,"speech_final":1,"channel":{"alternatives":[{"transcript":"more"}]}})"},
      {"start a string", R"({"start":"1.0","channel":{"alternatives":[{"transcript":"more"}]}})"},
      {"duration a boolean", R"({"duration":true,"channel":{"alternatives":[{"transcript":"more"}]}})"},
      {"channel an array", R"({"type":"Metadata","channel":[0]})"},
      {"channel without alternatives", R"({"channel":{}})"},
      {"alternatives null", R"({"channel":{"alternatives":null}})"},
      {"alternatives an object", R"({"channel":{"alternatives":{"transcript":"more"}}})"},
      {"alternative not an object", R"({"channel":{"alternatives":["more"]}})"},
      {"alternative without transcript", R"({"channel":{"alternatives":[{"words":[]}]}})"},
      {"transcript null", R"({"channel":{"alternatives":[{"transcript":null}]}})"},
      {"transcript a number", R"({"channel":{"alternatives":[{"transcript":7}]}})"},
      {"words a string", R"({"channel":{"alternatives":[{"transcript":"more","words":"more"}]}})"},
      {"word not an object", R"({"channel":{"alternatives":[{"transcript":"more","words":["more"]}]}})"},
      {"word without word", R"({"channel":{"alternatives":[{"transcript":"more","words":[{"start":1,"end":2}]}]}})"},
      {"word start a string",
       R"({"channel":{"alternatives":[{"transcript":"more","words":[{"word":"more","start":"1","end":2}]}]}})"},
      {"word end missing",
       R"({"channel":{"alternatives":[{"transcript":"more","words":[{"word":"more","start":1}]}]}})"},
      {"a later alternative broken",
       R"({"channel":{"alternatives":[{"transcript":"more"},{"transcript":"mower","words":[{"word":"mower"}]}]}})"},
  };
  for (const auto& row : rows) {
    // A fresh copy for each row, so a change made by one message cannot hide or cause a failure in
    // the next.
    TranscriptBuilder b = before;
    EXPECT_EQ(parse_provider_message(b, row.text), MessageOutcome{.unreadable = row.why}) << row.rule;
    EXPECT_EQ(std::get<DeepgramBuilder>(b), before) << row.rule;
  }
}

TEST(ProviderMessage, DeepgramNullIsAbsentAndOtherTypesOnlySignalMetadata) {
  // The text is pending here as well, so a message without effect must neither cut nor withdraw
  // the line that is shown.
  const DeepgramBuilder before = deepgram_with_pending();
  struct Row {
    const char* text;
    MessageOutcome expected;
  };
  // An expected {} also demands that unreadable is unset: these messages are read and found to
  // have no effect, which differs from being refused. Null is accepted for each field in the last
  // row, whereas a wrong type there is an error.
  const std::vector<Row> rows = {
      {R"({"type":"Metadata","request_id":"r","duration":2.5,"channels":1})", {.metadata = true}},
      {R"({"type":"SpeechStarted","timestamp":0.5})", {}},
      {R"({"type":"UtteranceEnd","last_word_end":2.3})", {}},
      // No "type", no "channel": a Results message without a transcript.
      {R"({"is_final":true,"start":4,"duration":1})", {}},
      {R"({"type":"Results","channel":{"alternatives":[]}})", {}},
      {R"({"type":null,"is_final":null,"speech_final":null,"start":null,"duration":null,"channel":null})", {}},
  };
  for (const auto& row : rows) {
    TranscriptBuilder b = before;
    EXPECT_EQ(parse_provider_message(b, row.text), row.expected) << row.text;
    EXPECT_EQ(std::get<DeepgramBuilder>(b), before) << row.text;
  }
  // Without "type", with a channel: handled as Results; null "words" falls back to start and duration.
  TranscriptBuilder b = before;
  auto out = parse_provider_message(
      b,
      R"({"is_final":null,"start":2,"duration":0.5,"channel":{"alternatives":[{"transcript":" more ","words":null}]}})");
  // Stops the test here if there is no segment, since the next line indexes the first one.
  ASSERT_EQ(out.segments.size(), 1u);
  // The start stays at the pending first word, 1.0 + 0.1 = 1.100. The end is offset + start +
  // duration, 1.0 + 2 + 0.5 = 3.500. A null is_final counts as false, hence interim, and " more "
  // is trimmed before it is joined with one space.
  EXPECT_EQ(render(out.segments[0]), "interim \"Pending text. more\" 1.100-3.500 en");
}

TEST(ProviderMessage, SonioxMessagesBreakingARuleAreIgnoredWholeAndChangeNothing) {
  // Held outside the builder, so the test can ask at the end whether any row used up a voice.
  auto voices = std::make_shared<RoomVoices>();
  const SonioxBuilder before = soniox_room_with_pending(voices);
  {
    // The control for the table: the same builder answers a readable message with one segment.
    TranscriptBuilder b = before;
    EXPECT_EQ(
        parse_provider_message(b, R"({"tokens":[{"text":" there","start_ms":400,"end_ms":600,"is_final":false}]})")
            .segments.size(),
        1u);
  }
  // Times must be written as integers in the signed 64-bit range: 1e3 is refused although its
  // value is whole, and 9223372036854775808 is one above the maximum. A good token before a bad
  // one is not applied either. In the last row the error code, fine by itself, is not reported
  // because the tokens cannot be read.
  const std::vector<Rejected> rows = {
      {"not JSON", R"({"tokens":[)", Unreadable::not_json},
      {"not an object", R"([{"text":"x","is_final":true}])"},
      {"tokens an object", R"({"tokens":{"text":" x","is_final":true}})"},
      {"tokens a string", R"({"tokens":" x"})"},
      {"token not an object", R"({"tokens":[" x"]})"},
      {"token without text", R"({"tokens":[{"is_final":true}]})"},
      {"token text null", R"({"tokens":[{"text":null,"is_final":true}]})"},
      {"token text a number", R"({"tokens":[{"text":5,"is_final":true}]})"},
      {"token without is_final", R"({"tokens":[{"text":" x"}]})"},
      {"token is_final a string", R"({"tokens":[{"text":" x","is_final":"true"}]})"},
      {"start_ms a fraction", R"({"tokens":[{"text":" x","start_ms":12.5,"is_final":true}]})"},
      {"end_ms in exponent form", R"({"tokens":[{"text":" x","end_ms":1e3,"is_final":true}]})"},
      {"start_ms above the signed range",
       R"({"tokens":[{"text":" x","start_ms":9223372036854775808,"is_final":true}]})"},
      {"end_ms below the signed range", R"({"tokens":[{"text":" x","end_ms":-9223372036854775809,"is_final":true}]})"},
      {"start_ms a string", R"({"tokens":[{"text":" x","start_ms":"400","is_final":true}]})"},
      {"confidence a string", R"({"tokens":[{"text":" x","confidence":"high","is_final":true}]})"},
      {"language a number", R"({"tokens":[{"text":" x","language":1,"is_final":true}]})"},
      {"speaker a number", R"({"tokens":[{"text":" x","speaker":2,"is_final":true}]})"},
      {"a bad token after good ones", R"({"tokens":[{"text":" x","is_final":true},{"text":" y"}]})"},
      {"finished a string", R"({"finished":"yes"})"},
      {"finished a number", R"({"tokens":[],"finished":1})"},
      {"an error code with unreadable tokens", R"({"tokens":5,"error_code":503,"error_message":"busy"})"},
  };
  for (const auto& row : rows) {
    TranscriptBuilder b = before;
    EXPECT_EQ(parse_provider_message(b, row.text), MessageOutcome{.unreadable = row.why}) << row.rule;
    EXPECT_EQ(std::get<SonioxBuilder>(b), before) << row.rule;
  }
  // No voice was given by any of them: the next new label is still s2.
  EXPECT_EQ(voices->voice_number(1, "other"), 2u);
}

// An accepted code discards the tokens of its message: the first row carries a final " x", yet
// there is no segment and the builder is unchanged.
TEST(ProviderMessage, SonioxErrorCodeCountsAsStringOrSignedIntegerOnly) {
  auto voices = std::make_shared<RoomVoices>();
  const SonioxBuilder before = soniox_room_with_pending(voices);
  struct Row {
    const char* text;
    std::optional<std::string> error;
  };
  // 9223372036854775807 is the largest signed 64-bit value and counts; one more does not. Neither
  // does a fraction or an exponent form. An error_message that is absent, null or not a string
  // leaves nothing after the colon, but the space stays, as in "Soniox -7: ".
  const std::vector<Row> rows = {
      {R"({"tokens":[{"text":" x","start_ms":400,"end_ms":500,"is_final":true}],"error_code":503,"error_message":"busy"})",
       "Soniox 503: busy"},
      {R"({"error_code":"quota"})", "Soniox quota: "},
      {R"({"error_code":-7,"error_message":null})", "Soniox -7: "},
      {R"({"error_code":400,"error_message":["bad"]})", "Soniox 400: "},
      {R"({"error_code":9223372036854775807})", "Soniox 9223372036854775807: "},
      {R"({"error_code":12.5,"error_message":"x"})", std::nullopt},
      {R"({"error_code":1e3})", std::nullopt},
      {R"({"error_code":9223372036854775808})", std::nullopt},
      {R"({"error_code":true})", std::nullopt},
      {R"({"error_code":[503]})", std::nullopt},
      {R"({"error_code":{"code":503}})", std::nullopt},
      {R"({"error_code":null,"error_message":"x"})", std::nullopt},
  };
  for (const auto& row : rows) {
    TranscriptBuilder b = before;
    const auto out = parse_provider_message(b, row.text);
    // For the codes that do not count, no error may be set, even when an error_message is there.
    EXPECT_EQ(out.error, row.error) << row.text;
    EXPECT_TRUE(out.segments.empty()) << row.text;
    EXPECT_EQ(std::get<SonioxBuilder>(b), before) << row.text;
  }
}

TEST(ProviderMessage, SonioxProcessedAudioCountsOnlyAsSignedIntegerAndOnlyOnRoomStreams) {
  // Pending "Hi" ends at 300 ms; 1300 is one second past it.
  struct Row {
    // Pasted into the message as raw JSON, so "\"1300\"" arrives as a string and "null" as a JSON
    // null.
    const char* fapm;
    bool cuts;
  };
  // The pending token ends at 300 ms and the cut needs 1000 ms more, so 1299 is one short. 1300.0
  // and 1.3e3 have the right value but are not written as integers, and 18446744073709551615 fits
  // only an unsigned type.
  const std::vector<Row> rows = {
      {"1300", true},   {"1299", false},     {"1300.0", false},
      {"1.3e3", false}, {"\"1300\"", false}, {"18446744073709551615", false},
      {"null", false},
  };
  for (const auto& row : rows) {
    // A new RoomVoices for each row keeps the expected voice at s1.
    TranscriptBuilder b = soniox_room_with_pending(std::make_shared<RoomVoices>());
    // The doubled braces are how fmt writes a literal one; only the last {} is filled in.
    const auto out = parse_provider_message(b, fmt::format(R"({{"tokens":[],"final_audio_proc_ms":{}}})", row.fapm));
    std::vector<std::string> got;
    for (const auto& s : out.segments) got.push_back(render(s));
    EXPECT_EQ(got, row.cuts ? std::vector<std::string>{"final \"Hi\" 0.100-0.300 s1"} : std::vector<std::string>{})
        << row.fapm;
  }
  // The same message on a microphone stream cuts nothing.
  TranscriptBuilder mic = make_soniox_builder(0.0, ChannelKind::Microphone);
  parse_provider_message(mic, R"({"tokens":[{"text":"Hi","start_ms":100,"end_ms":300,"is_final":true}]})");
  // 5000 is 4700 ms past the end of "Hi", far more than a room stream needs for a cut.
  EXPECT_TRUE(parse_provider_message(mic, R"({"tokens":[],"final_audio_proc_ms":5000})").segments.empty());
  // No segment alone could also mean that the text was lost, so the token must still be pending.
  EXPECT_EQ(std::get<SonioxBuilder>(mic).pending_final.size(), 1u);
}

// Null tokens act like an empty list and not like a message to skip: the interim "Hi" is missing
// from the new state, so the line shown for it is withdrawn.
TEST(ProviderMessage, SonioxNullTokensIsAMessageWithoutTokens) {
  TranscriptBuilder b = make_soniox_builder(0.0, ChannelKind::Microphone);
  parse_provider_message(b, R"({"tokens":[{"text":"Hi","start_ms":100,"end_ms":300,"is_final":false}]})");
  const auto out = parse_provider_message(b, R"({"tokens":null,"finished":null})");
  ASSERT_EQ(out.segments.size(), 1u);
  // The withdrawal does not take the times of the interim, 0.100-0.300. No final segment came
  // before it, so it lies at 0; in the Soniox fixtures it lies where the last final segment ended,
  // at 3.200 and 6.400.
  EXPECT_EQ(render(out.segments[0]), "withdraw \"\" 0.000-0.000");
  EXPECT_FALSE(out.finished);
}

// Two builders read the same two messages, one of them with additions. Message 0 leaves "Hi"
// pending and shown; message 1 cuts it with "<end>" and sets finished.
TEST(ProviderMessage, ExtraFieldsChangeNothing) {
  const char* plain[] = {
      R"({"tokens":[{"text":"Hi","start_ms":100,"end_ms":300,"is_final":true,"speaker":"1"}],"finished":false})",
      R"({"tokens":[{"text":"<end>","is_final":true}],"finished":true})",
  };
  // Some additions have odd types on purpose. An array as final_audio_proc_ms is passed over,
  // whereas an unreadable start_ms would have the whole message refused. A null end_ms counts as
  // absent, and an error_message without a code is no error.
  const char* extra[] = {
      R"({"tokens":[{"text":"Hi","start_ms":100,"end_ms":300,"is_final":true,"speaker":"1","translation_status":"original","source_language":{"x":[1,2]},"confidence":0.5}],"finished":false,"total_audio_proc_ms":"n/a","final_audio_proc_ms":[1]})",
      R"({"tokens":[{"text":"<end>","is_final":true,"end_ms":null}],"finished":true,"error_message":"ignored without a code","unknown":{}})",
  };
  // Separate voices for each side: with shared ones the second builder would get another voice for
  // speaker "1" and the outcomes would differ.
  auto voices_a = std::make_shared<RoomVoices>();
  auto voices_b = std::make_shared<RoomVoices>();
  TranscriptBuilder a = make_soniox_builder(0.0, ChannelKind::Room, voices_a, voices_a->next_generation());
  TranscriptBuilder b = make_soniox_builder(0.0, ChannelKind::Room, voices_b, voices_b->next_generation());
  for (int i = 0; i < 2; ++i) {
    const auto out_a = parse_provider_message(a, plain[i]);
    const auto out_b = parse_provider_message(b, extra[i]);
    EXPECT_EQ(out_a, out_b) << i;
    // Keeps the comparison from passing on two empty outcomes.
    EXPECT_FALSE(out_a.segments.empty()) << i;
  }
}

}  // namespace
}  // namespace brunq::transcription
