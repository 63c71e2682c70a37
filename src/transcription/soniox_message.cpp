#include "transcription/soniox_message.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "transcription/line_text.h"

namespace brunq::transcription {
namespace {

using nlohmann::json;

// Reads a message as the parser walks its text, without building a document: a message carries a dozen tokens of
// seven fields each, and building and freeing the document cost more than reading it. The rules are those of reading
// the document key by key: a null counts as absent, a repeated key counts by its last value, unknown keys are
// skipped, and a token, "tokens" or "finished" that can't be read makes the whole message unreadable.
class SonioxReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The message, once the parser has accepted the whole text.
  std::optional<SonioxMessage> message() {
    if (!root_seen_ || tokens_ == Field::invalid || finished_ == Field::invalid) return std::nullopt;
    return std::move(m_);
  }

  bool null() { return scalar(Value{Kind::null}); }
  bool boolean(bool v) { return scalar(Value{Kind::boolean, v}); }
  bool number_integer(number_integer_t v) { return scalar(Value{Kind::integer, false, v}); }
  bool number_unsigned(number_unsigned_t v) {
    // Above the signed range it is no time or code: it counts as a fraction would.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return scalar(Value{Kind::number, false, 0, static_cast<double>(v)});
    }
    return scalar(Value{Kind::integer, false, static_cast<std::int64_t>(v)});
  }
  bool number_float(number_float_t v, const string_t&) { return scalar(Value{Kind::number, false, 0, v}); }
  bool string(string_t& v) { return scalar(Value{Kind::string, false, 0, 0.0, &v}); }
  bool binary(binary_t&) { return scalar(Value{Kind::other}); }

  bool start_object(std::size_t) {
    if (depth_++ == 0) {
      root_seen_ = true;
      return true;
    }
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 3 && in_tokens_) {
      token_ = SonioxToken{};
      token_fields_ = {};
      return true;
    }
    return structure();
  }
  bool end_object() {
    --depth_;
    if (skip_ > 0) return --skip_, true;
    if (depth_ == 2 && in_tokens_) end_token();
    return true;
  }
  bool start_array(std::size_t) {
    // A document that is not an object is not a message: stop reading.
    if (depth_++ == 0) return false;
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 2 && key_ == Key::tokens) {
      m_.tokens.clear();
      tokens_ = Field::valid;
      in_tokens_ = true;
      return true;
    }
    return structure();
  }
  bool end_array() {
    --depth_;
    if (skip_ > 0) return --skip_, true;
    if (depth_ == 1) in_tokens_ = false;
    return true;
  }
  bool key(string_t& k) {
    if (skip_ > 0) return true;
    if (depth_ == 1) key_ = root_key(k);
    else if (depth_ == 3) token_key_ = token_key(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Kind { null, boolean, integer, number, string, other };
  struct Value {
    Kind kind;
    bool boolean = false;
    std::int64_t integer = 0;
    double number = 0;
    string_t* text = nullptr;
  };
  enum class Field { absent, valid, invalid };
  enum class Key { tokens, finished, final_audio_proc_ms, error_code, error_message, other };
  enum class TokenKey { text, is_final, start_ms, end_ms, confidence, language, speaker, other };
  // Each field's state in the token being read, by TokenKey. The last value of a field decides: a bad one is
  // forgotten when the same key comes again.
  using TokenFields = std::array<Field, static_cast<std::size_t>(TokenKey::other) + 1>;

  // The key's meaning among `names`, or `other`.
  template <typename Meaning, std::size_t N>
  static Meaning meaning(std::string_view k, const std::pair<std::string_view, Meaning> (&names)[N], Meaning other) {
    for (const auto& [name, m] : names) {
      if (k == name) return m;
    }
    return other;
  }
  static Key root_key(std::string_view k) {
    static constexpr std::pair<std::string_view, Key> kNames[] = {
        {"tokens", Key::tokens},         {"finished", Key::finished},           {"final_audio_proc_ms", Key::final_audio_proc_ms},
        {"error_code", Key::error_code}, {"error_message", Key::error_message}};
    return meaning(k, kNames, Key::other);
  }
  static TokenKey token_key(std::string_view k) {
    static constexpr std::pair<std::string_view, TokenKey> kNames[] = {
        {"text", TokenKey::text},         {"is_final", TokenKey::is_final},     {"start_ms", TokenKey::start_ms},
        {"end_ms", TokenKey::end_ms},     {"confidence", TokenKey::confidence}, {"language", TokenKey::language},
        {"speaker", TokenKey::speaker}};
    return meaning(k, kNames, TokenKey::other);
  }

  // An object or array where a known field wants a plain value: the field is bad, and what is inside is skipped.
  bool structure() {
    if (depth_ == 2) root_value(Value{Kind::other});
    else if (depth_ == 3 && in_tokens_) tokens_ = Field::invalid;  // a token that is no object
    else if (depth_ == 4 && in_tokens_) token_value(Value{Kind::other});
    skip_ = 1;
    return true;
  }

  bool scalar(const Value& v) {
    if (skip_ > 0) return true;
    if (depth_ == 0) return false;  // a document that is not an object
    if (depth_ == 1) root_value(v);
    else if (depth_ == 2 && in_tokens_) tokens_ = Field::invalid;  // a token that is no object
    else if (depth_ == 3 && in_tokens_) token_value(v);
    return true;
  }

  void root_value(const Value& v) {
    switch (key_) {
      case Key::tokens:
        // Null: no tokens. Anything else but an array (which start_array takes) can't be read.
        m_.tokens.clear();
        tokens_ = v.kind == Kind::null ? Field::absent : Field::invalid;
        break;
      case Key::finished:
        m_.finished = v.kind == Kind::boolean && v.boolean;
        finished_ = v.kind == Kind::null || v.kind == Kind::boolean ? Field::valid : Field::invalid;
        break;
      case Key::final_audio_proc_ms:
        m_.final_audio_proc_ms = v.kind == Kind::integer ? std::optional(v.integer) : std::nullopt;
        break;
      case Key::error_code:
        if (v.kind == Kind::string) m_.error_code = std::move(*v.text);
        else if (v.kind == Kind::integer) m_.error_code = fmt::format("{}", v.integer);
        else m_.error_code.reset();
        break;
      case Key::error_message:
        m_.error_message = v.kind == Kind::string ? std::move(*v.text) : std::string();
        break;
      case Key::other:
        break;
    }
  }

  // A field's state for value `v`: absent when null, else valid when it is of a wanted kind.
  static Field field_of(const Value& v, bool wanted) {
    if (v.kind == Kind::null) return Field::absent;
    return wanted ? Field::valid : Field::invalid;
  }

  void token_value(const Value& v) {
    Field& field = token_fields_[static_cast<std::size_t>(token_key_)];
    switch (token_key_) {
      case TokenKey::text:
        field = field_of(v, v.kind == Kind::string);
        if (field == Field::valid) token_.text = std::move(*v.text);
        break;
      case TokenKey::is_final:
        field = field_of(v, v.kind == Kind::boolean);
        token_.is_final = v.kind == Kind::boolean && v.boolean;
        break;
      case TokenKey::start_ms:
        field = field_of(v, v.kind == Kind::integer);
        token_.start_ms = integer_if(field, v);
        break;
      case TokenKey::end_ms:
        field = field_of(v, v.kind == Kind::integer);
        token_.end_ms = integer_if(field, v);
        break;
      case TokenKey::confidence:
        field = field_of(v, v.kind == Kind::integer || v.kind == Kind::number);
        token_.confidence = field == Field::valid ? std::optional(number_of(v)) : std::nullopt;
        break;
      case TokenKey::language:
        field = field_of(v, v.kind == Kind::string);
        token_.language = text_if(field, v);
        break;
      case TokenKey::speaker:
        field = field_of(v, v.kind == Kind::string);
        token_.speaker = text_if(field, v);
        break;
      case TokenKey::other:
        break;
    }
  }

  // The value of a field read as `field`, none unless it is valid.
  static std::optional<std::int64_t> integer_if(Field field, const Value& v) {
    return field == Field::valid ? std::optional(v.integer) : std::nullopt;
  }
  static std::optional<std::string> text_if(Field field, const Value& v) {
    return field == Field::valid ? std::optional(std::move(*v.text)) : std::nullopt;
  }

  // A confidence, whichever kind of number it was written as.
  static double number_of(const Value& v) { return v.kind == Kind::integer ? static_cast<double>(v.integer) : v.number; }

  void end_token() {
    const auto& f = token_fields_;
    const bool bad = std::ranges::any_of(f, [](Field x) { return x == Field::invalid; });
    const auto state = [&f](TokenKey k) { return f[static_cast<std::size_t>(k)]; };
    if (bad || state(TokenKey::text) != Field::valid || state(TokenKey::is_final) != Field::valid) {
      tokens_ = Field::invalid;
      return;
    }
    m_.tokens.push_back(std::move(token_));
  }

  SonioxMessage m_;
  bool root_seen_ = false;
  int depth_ = 0;
  int skip_ = 0;  // levels of a skipped value still open
  Key key_ = Key::other;
  TokenKey token_key_ = TokenKey::other;
  bool in_tokens_ = false;
  Field tokens_ = Field::absent;
  Field finished_ = Field::absent;
  SonioxToken token_;
  TokenFields token_fields_{};
};

// End of the last token that has one.
std::optional<std::int64_t> last_end_ms(std::span<const SonioxToken> tokens) {
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (it->end_ms) return it->end_ms;
  }
  return std::nullopt;
}

// At least 12 s from the first pending start to the last pending end.
bool spans_cut_length(std::span<const SonioxToken> pending) {
  auto first = std::ranges::find_if(pending, [](const SonioxToken& t) { return t.start_ms.has_value(); });
  const auto last = last_end_ms(pending);
  if (first == pending.end() || !last) return false;
  return static_cast<__int128>(*last) - *first->start_ms >= static_cast<__int128>(kSentenceCutSpan * 1000);
}

// The current line of a room stream stops before the first token of another speaker than the line's own.
std::vector<SonioxToken> room_line(const std::vector<SonioxToken>& pending, std::vector<SonioxToken>& non_final) {
  const std::string* speaker = nullptr;
  const std::span<const SonioxToken> lists[] = {pending, non_final};
  for (auto list : lists) {
    auto it = std::ranges::find_if(list, [](const SonioxToken& t) { return t.speaker.has_value(); });
    if (it != list.end()) {
      speaker = &*it->speaker;
      break;
    }
  }
  std::vector<SonioxToken> line = pending;
  for (auto& t : non_final) {
    if (speaker && t.speaker && *t.speaker != *speaker) break;
    line.push_back(std::move(t));
  }
  return line;
}

}  // namespace

bool is_end_marker(const SonioxToken& token) { return token.text == "<end>" || token.text == "<fin>"; }

std::optional<SonioxMessage> read_soniox_message(std::string_view text) {
  SonioxReader reader;
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader.message();
}

MessageOutcome apply_soniox_message(SonioxBuilder& builder, SonioxMessage message) {
  MessageOutcome out;
  if (message.error_code) {
    out.error = fmt::format("Soniox {}: {}", *message.error_code, message.error_message);
    return out;
  }
  auto emit = [&out](std::optional<TranscriptSegment> seg) {
    if (seg) out.segments.push_back(std::move(*seg));
  };
  const bool room = builder.room_voices != nullptr;

  // The token walk: final tokens join the pending line, which is cut at end markers, at a change of speaker
  // or a pause (room streams), and at a sentence mark once it is long enough.
  std::vector<SonioxToken> non_final;
  for (auto& token : message.tokens) {
    if (!token.is_final) {
      if (!is_end_marker(token)) non_final.push_back(std::move(token));
      continue;
    }
    if (is_end_marker(token)) {
      emit(flush_segment(builder));
      continue;
    }
    if (room && starts_new_segment(builder.pending_final, token)) emit(flush_segment(builder));
    builder.pending_final.push_back(std::move(token));
    if (const auto& end_ms = builder.pending_final.back().end_ms) {
      builder.last_end = std::max(builder.last_end, builder.offset + static_cast<double>(*end_ms) / 1000.0);
    }
    if (spans_cut_length(builder.pending_final) && ends_with_sentence_mark(concat_token_text(builder.pending_final))) {
      emit(flush_segment(builder));
    }
  }

  // Room streams also cut before a non-final token that starts a new line, and after a second of processed
  // audio without a new final token.
  if (room) {
    if (!non_final.empty()) {
      if (starts_new_segment(builder.pending_final, non_final.front())) emit(flush_segment(builder));
    } else if (message.final_audio_proc_ms) {
      const auto end_ms = last_end_ms(builder.pending_final);
      if (end_ms && static_cast<__int128>(*message.final_audio_proc_ms) - *end_ms >= 1000) {
        emit(flush_segment(builder));
      }
    }
  }

  // The current line.
  std::vector<SonioxToken> line;
  if (room) {
    line = room_line(builder.pending_final, non_final);
  } else {
    line = builder.pending_final;
    std::ranges::move(non_final, std::back_inserter(line));
  }
  emit(update_interim(builder, line));

  out.finished = message.finished;
  return out;
}

}  // namespace brunq::transcription
