#include "transcription/soniox_message.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "transcription/json_fields.h"
#include "transcription/line_text.h"

namespace brunq::transcription {
namespace {

using nlohmann::json;

bool read_optional_string(const json& object, std::string_view key, std::optional<std::string>& out) {
  const json* v = present_field(object, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A present time must be an integer within the signed 64-bit range.
bool read_optional_ms(const json& object, std::string_view key, std::optional<std::int64_t>& out) {
  const json* v = present_field(object, key);
  if (!v) return true;
  out = exact_i64(*v);
  return out.has_value();
}

std::optional<SonioxToken> read_token(const json& value) {
  if (!value.is_object()) return std::nullopt;
  SonioxToken t;
  const json* text = present_field(value, "text");
  const json* is_final = present_field(value, "is_final");
  if (!text || !text->is_string() || !is_final || !is_final->is_boolean()) return std::nullopt;
  t.text = text->get<std::string>();
  t.is_final = is_final->get<bool>();
  if (!read_optional_ms(value, "start_ms", t.start_ms) || !read_optional_ms(value, "end_ms", t.end_ms) ||
      !read_optional_string(value, "language", t.language) || !read_optional_string(value, "speaker", t.speaker)) {
    return std::nullopt;
  }
  if (const json* confidence = present_field(value, "confidence")) {
    if (!confidence->is_number()) return std::nullopt;
    t.confidence = confidence->get<double>();
  }
  return t;
}

std::optional<std::string> read_error_code(const json& root) {
  const json* code = present_field(root, "error_code");
  if (!code) return std::nullopt;
  if (code->is_string()) return code->get<std::string>();
  if (auto n = exact_i64(*code)) return fmt::format("{}", *n);
  return std::nullopt;
}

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
  const json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;

  SonioxMessage m;
  if (const json* tokens = present_field(root, "tokens")) {
    if (!tokens->is_array()) return std::nullopt;
    m.tokens.reserve(tokens->size());
    for (const auto& value : *tokens) {
      auto token = read_token(value);
      if (!token) return std::nullopt;
      m.tokens.push_back(std::move(*token));
    }
  }
  if (const json* finished = present_field(root, "finished")) {
    if (!finished->is_boolean()) return std::nullopt;
    m.finished = finished->get<bool>();
  }
  if (const json* proc = present_field(root, "final_audio_proc_ms")) m.final_audio_proc_ms = exact_i64(*proc);
  m.error_code = read_error_code(root);
  if (const json* message = present_field(root, "error_message"); message && message->is_string()) {
    m.error_message = message->get<std::string>();
  }
  return m;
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
