// Reading a Soniox message as the parser walks its text must agree with reading its parsed document key by key:
// the same message, or none, for every text. The document reading below is the plain form of the rules.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "transcription/json_fields.h"
#include "transcription/soniox_message.h"

namespace {

using namespace brunq::transcription;
using nlohmann::json;

// The rule for one token: `text` and `is_final` must be there with the right type, while the other
// five fields may be absent. A field that is present but unusable makes the whole token none, and
// message_by_document then gives none for the whole message.
std::optional<SonioxToken> token_by_document(const json& value) {
  if (!value.is_object()) return std::nullopt;
  SonioxToken t;
  const json* text = present_field(value, "text");
  const json* is_final = present_field(value, "is_final");
  // Absent and wrongly typed count alike here, so a token without `is_final` is refused just as
  // one whose `is_final` is a list.
  if (!text || !text->is_string() || !is_final || !is_final->is_boolean()) return std::nullopt;
  t.text = text->get<std::string>();
  t.is_final = is_final->get<bool>();
  // The pairs hold pointers to members of `t`, so each pass writes straight into the token. A
  // field that is absent is skipped and keeps its initial value.
  for (auto [key, out] : {std::pair{"start_ms", &t.start_ms}, std::pair{"end_ms", &t.end_ms}}) {
    if (const json* v = present_field(value, key)) {
      *out = exact_i64(*v);
      // Without this check, a time that is present but that exact_i64 cannot give would look the
      // same as an absent one.
      if (!*out) return std::nullopt;
    }
  }
  for (auto [key, out] : {std::pair{"language", &t.language}, std::pair{"speaker", &t.speaker}}) {
    if (const json* v = present_field(value, key)) {
      // The type is checked first because nlohmann's get throws when the type does not match,
      // which would end the test instead of giving none.
      if (!v->is_string()) return std::nullopt;
      *out = v->get<std::string>();
    }
  }
  if (const json* confidence = present_field(value, "confidence")) {
    // Integers count as numbers too, so a confidence of -3 is kept as -3.0 with no range check,
    // and 18446744073709551615 becomes the nearest double. The JSON value true is a boolean and
    // refuses the token.
    if (!confidence->is_number()) return std::nullopt;
    t.confidence = confidence->get<double>();
  }
  return t;
}

// The rules for a whole message come in two strengths. A wrongly typed `tokens` or `finished`
// refuses the message, while an unusable `final_audio_proc_ms`, `error_code` or `error_message` is
// passed over and the rest still counts.
std::optional<SonioxMessage> message_by_document(const std::string& text) {
  // With exceptions off, text that does not parse, such as one cut off inside a list, comes back
  // as a discarded value. The parsed object holds one value for each key, the last one written, so
  // repeated keys need no handling of their own here.
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  SonioxMessage m;
  if (const json* tokens = present_field(root, "tokens")) {
    if (!tokens->is_array()) return std::nullopt;
    // An empty list passes and leaves the message without tokens. Tokens keep the order of the
    // text.
    for (const auto& value : *tokens) {
      auto token = token_by_document(value);
      // One bad token costs the whole message, including the good tokens read before it.
      if (!token) return std::nullopt;
      m.tokens.push_back(std::move(*token));
    }
  }
  if (const json* finished = present_field(root, "finished")) {
    if (!finished->is_boolean()) return std::nullopt;
    m.finished = finished->get<bool>();
  }
  // The result is stored even when it is empty, so an unusable number leaves the field unset. The
  // same failure in a token's `start_ms` refuses the message.
  if (const json* proc = present_field(root, "final_audio_proc_ms")) m.final_audio_proc_ms = exact_i64(*proc);
  if (const json* code = present_field(root, "error_code")) {
    // Text is kept as it is and an integer is written out in decimal, so 503 and "503" give the
    // same code. Other types leave the code unset.
    if (code->is_string()) m.error_code = code->get<std::string>();
    else if (auto n = exact_i64(*code)) m.error_code = fmt::format("{}", *n);
  }
  if (const json* message = present_field(root, "error_message"); message && message->is_string()) {
    m.error_message = message->get<std::string>();
  }
  return m;
}

// Turns a message into one line, so that two readings can be compared as strings and a mismatch
// shows every field. A token with text " hi", final, from 10 to 300 ms, confidence 0.9, language
// en and speaker 1 becomes "[ hi|1|10|300|0.9|en|1]". A field added to the message must be added
// here too, or differences in it go unseen.
std::string shown(const std::optional<SonioxMessage>& m) {
  if (!m) return "none";
  std::ostringstream out;
  for (const auto& t : m->tokens) {
    out << "[" << t.text << "|" << t.is_final << "|" << (t.start_ms ? std::to_string(*t.start_ms) : "-") << "|"
        << (t.end_ms ? std::to_string(*t.end_ms) : "-") << "|" << (t.confidence ? fmt::format("{}", *t.confidence) : "-")
        << "|" << t.language.value_or("-") << "|" << t.speaker.value_or("-") << "]";
  }
  out << " finished=" << m->finished << " proc=" << (m->final_audio_proc_ms ? std::to_string(*m->final_audio_proc_ms) : "-")
      << " code=" << m->error_code.value_or("-") << " message=" << m->error_message;
  return out.str();
}

// Compares the two readings with each other, not with a fixed answer, so a deliberate change of a
// rule in read_soniox_message needs the same change in message_by_document.
void expect_same(const std::string& text) {
  EXPECT_EQ(shown(read_soniox_message(text)), shown(message_by_document(text))) << text;
}

// A file that cannot be opened gives an empty list. Blank lines are kept as empty strings.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The repeated keys are the hard part for a reader that walks the text, since it meets the first
// value before it can know that another follows. With `tokens` given as 5 and then as a good list,
// the 5 must not end the reading; in the opposite order, the good list must not save the message.
TEST(SonioxMessage, ReadingAsTheTextIsWalkedAgreesWithReadingTheDocument) {
  const std::vector<std::string> texts = {
      // Plain messages.
      R"({"tokens":[{"text":" hi","start_ms":10,"end_ms":300,"confidence":0.9,"language":"en","speaker":"1","is_final":true},)"
      R"({"text":" there","is_final":false}],"final_audio_proc_ms":300,"total_audio_proc_ms":900})",
      R"({"tokens":[],"finished":true})",
      R"({"error_code":503,"error_message":"busy"})",
      R"({"error_code":"quota"})",
      R"({})",
      // Not a message.
      "", "null", "5", R"("text")", "[]", R"([{"tokens":[]}])", R"({"tokens":[)", R"({"tokens":[]} {})", R"({"a":1,})",
      // Null counts as absent, anywhere.
      R"({"tokens":null,"finished":null,"final_audio_proc_ms":null,"error_code":null,"error_message":null})",
      R"({"tokens":[{"text":" x","is_final":true,"start_ms":null,"end_ms":null,"confidence":null,"language":null,"speaker":null}]})",
      R"({"tokens":[{"text":null,"is_final":true}]})", R"({"tokens":[null]})",
      // A repeated key counts by its last value, bad or good.
      R"({"tokens":5,"tokens":[{"text":" a","is_final":true}]})",
      R"({"tokens":[{"text":" a","is_final":true}],"tokens":5})",
      R"({"tokens":[{"text":" a"}],"tokens":[{"text":" b","is_final":false}]})",
      R"({"tokens":[{"text":" a","is_final":true}],"tokens":null})",
      R"({"tokens":[{"text":" a","is_final":true}],"tokens":[{"text":" b","is_final":true}]})",
      R"({"tokens":[{"text":5,"text":" a","is_final":true}]})",
      R"({"tokens":[{"text":" a","text":5,"is_final":true}]})",
      R"({"tokens":[{"text":" a","text":null,"is_final":true}]})",
      R"({"tokens":[{"text":" a","is_final":true,"start_ms":1.5,"start_ms":7}]})",
      R"({"tokens":[{"text":" a","is_final":true,"start_ms":7,"start_ms":"7"}]})",
      R"({"tokens":[{"text":" a","is_final":true,"speaker":"1","speaker":null}]})",
      R"({"tokens":[{"text":" a","is_final":true,"language":[],"language":"de"}]})",
      R"({"finished":"yes","finished":true})", R"({"finished":true,"finished":null})",
      R"({"final_audio_proc_ms":5,"final_audio_proc_ms":null})", R"({"final_audio_proc_ms":null,"final_audio_proc_ms":5})",
      R"({"error_code":1,"error_code":[1]})", R"({"error_message":"a","error_message":5})",
      // Numbers at the edges of the signed range, fractions and exponents.
      R"({"tokens":[{"text":" a","is_final":true,"start_ms":9223372036854775807,"end_ms":-9223372036854775808}]})",
      R"({"tokens":[{"text":" a","is_final":true,"start_ms":9223372036854775808}]})",
      R"({"tokens":[{"text":" a","is_final":true,"end_ms":-9223372036854775809}]})",
      R"({"tokens":[{"text":" a","is_final":true,"end_ms":1e3}]})",
      R"({"tokens":[{"text":" a","is_final":true,"confidence":18446744073709551615}]})",
      R"({"tokens":[{"text":" a","is_final":true,"confidence":-3}]})",
      R"({"tokens":[{"text":" a","is_final":true,"confidence":true}]})",
      R"({"final_audio_proc_ms":18446744073709551615})", R"({"final_audio_proc_ms":2.5})", R"({"final_audio_proc_ms":"5"})",
      R"({"error_code":9223372036854775808})", R"({"error_code":-7})", R"({"error_code":4.5})",
      // Structures where values are wanted, and unknown keys holding structures (with known keys inside them).
      R"({"tokens":{"text":" x","is_final":true}})", R"({"tokens":[[{"text":" x","is_final":true}]]})",
      R"({"tokens":[{"text":{"text":" x"},"is_final":true}]})", R"({"tokens":[{"text":" x","is_final":[true]}]})",
      R"({"finished":{"finished":true}})", R"({"error_message":{"a":"b"},"error_code":["x"]})",
      R"({"extra":{"tokens":5,"finished":"x","deep":[{"tokens":[1]}]},"tokens":[{"text":" a","is_final":true,)"
      R"("more":{"text":5,"is_final":"no"},"list":[1,[2,{"start_ms":1.5}]]}],"after":[]})",
      // Text with escapes and characters beyond ASCII; strings that are not valid UTF-8.
      R"({"tokens":[{"text":" caf\u00e9 \"quoted\" \ud83d\ude00 ü","is_final":true}]})",
      "{\"tokens\":[{\"text\":\" \xff\",\"is_final\":true}]}",
  };
  for (const auto& text : texts) expect_same(text);
  // The recorded-like streams of the fixtures, line by line, and the fuzz corpus.
  for (const char* name : {"soniox_stream.jsonl", "soniox_sentence_cut.jsonl", "soniox_room.jsonl", "soniox_error.jsonl"}) {
    for (const auto& line : lines_of(std::filesystem::path(BRUNQ_TRANSCRIPTION_FIXTURES) / name)) expect_same(line);
  }
  // The iterator throws if the directory is missing, which fails the test. Its order is
  // unspecified, which does not matter because each file is checked alone.
  for (const auto& entry : std::filesystem::directory_iterator(BRUNQ_PROVIDER_FUZZ_CORPUS)) {
    // Each corpus file is one text, line breaks included. Binary mode and the unformatted iterator
    // hand over its bytes unchanged, whether or not they are valid UTF-8.
    std::ifstream in(entry.path(), std::ios::binary);
    expect_same(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
}

}  // namespace
