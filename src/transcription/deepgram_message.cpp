/*
 * Reads a Deepgram message in two steps: read_deepgram_message checks the JSON and copies out the
 * used parts, then apply_deepgram_message changes the builder and collects the segments to show.
 * Final texts gather in the builder's pending_final until a pause or a long finished sentence
 * flushes them; texts that aren't final are only shown after them. Messages must be applied in the
 * order they arrive, since each one builds on what the earlier ones left pending.
 */
#include "transcription/deepgram_message.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "transcription/json_fields.h"
#include "transcription/line_text.h"

namespace brunq::transcription {
namespace {

using nlohmann::json;

// A present, non-null value of key must be of the given kind; an absent or null key leaves `out` unchanged.
bool read_bool(const json& object, std::string_view key, bool& out) {
  // A null pointer covers both an absent key and a null value, so both keep the caller's default
  // and count as success.
  const json* v = present_field(object, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool read_number(const json& object, std::string_view key, double& out) {
  const json* v = present_field(object, key);
  if (!v) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

// Times of every word are checked though only the first start and the last end are used, so one
// malformed word rejects the message.
bool valid_word(const json& word) {
  if (!word.is_object()) return false;
  const json* text = present_field(word, "word");
  const json* start = present_field(word, "start");
  const json* end = present_field(word, "end");
  return text && text->is_string() && start && start->is_number() && end && end->is_number();
}

// Checks one alternative; fills `out` when it is given (the first alternative).
bool read_alternative(const json& alt, DeepgramMessage::Alternative* out) {
  if (!alt.is_object()) return false;
  const json* transcript = present_field(alt, "transcript");
  if (!transcript || !transcript->is_string()) return false;
  const json* words = present_field(alt, "words");
  if (words) {
    if (!words->is_array()) return false;
    if (!std::ranges::all_of(*words, valid_word)) return false;
  }
  if (out) {
    out->transcript = transcript->get<std::string>();
    if (words && !words->empty()) {
      // at() can't fail here, as valid_word has passed each word. The order of the array is
      // trusted: the times aren't compared.
      out->first_word_start = words->front().at("start").get<double>();
      out->last_word_end = words->back().at("end").get<double>();
    }
  }
  return true;
}

}  // namespace

std::optional<DeepgramMessage> read_deepgram_message(std::string_view text) {
  // Strict: anything but white space after the value fails the parse.
  const json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;

  DeepgramMessage m;
  if (const json* type = present_field(root, "type")) {
    if (!type->is_string()) return std::nullopt;
    m.type = type->get<std::string>();
  }
  if (!read_bool(root, "is_final", m.is_final) || !read_bool(root, "speech_final", m.speech_final) ||
      !read_number(root, "start", m.start) || !read_number(root, "duration", m.duration)) {
    return std::nullopt;
  }
  if (const json* channel = present_field(root, "channel")) {
    if (!channel->is_object()) return std::nullopt;
    const json* alternatives = present_field(*channel, "alternatives");
    if (!alternatives || !alternatives->is_array()) return std::nullopt;
    // Later alternatives are checked but not stored, so a fault in the second one still makes the
    // message unreadable.
    for (std::size_t i = 0; i < alternatives->size(); ++i) {
      DeepgramMessage::Alternative first;
      if (!read_alternative((*alternatives)[i], i == 0 ? &first : nullptr)) return std::nullopt;
      if (i == 0) m.first_alternative = std::move(first);
    }
  }
  return m;
}

MessageOutcome apply_deepgram_message(DeepgramBuilder& builder, const DeepgramMessage& message) {
  MessageOutcome out;
  auto emit = [&out](std::optional<TranscriptSegment> seg) {
    if (seg) out.segments.push_back(std::move(*seg));
  };

  // A message without a type is handled as a result. Other types leave the builder as it is, and
  // only "Metadata" sets the flag.
  if (message.type && *message.type != "Results") {
    out.metadata = *message.type == "Metadata";
    return out;
  }
  if (!message.first_alternative) return out;

  const auto& alt = *message.first_alternative;
  const double s = message.start;
  const double d = message.duration;
  // The entry holds the whole transcript as one word, not one entry for each spoken word.
  DeepgramWord entry{.word = std::string(trim_white_space(alt.transcript))};
  if (alt.first_word_start) {
    // Provider times are moved by the builder's offset: with offset 10, a word starting at 1.5
    // gives 11.5. Word times are preferred over the message's start and duration.
    entry.start = builder.offset + *alt.first_word_start;
    entry.end = builder.offset + *alt.last_word_end;
  } else {
    entry.start = builder.offset + s;
    entry.end = builder.offset + s + d;
  }

  if (!message.is_final) {
    // Works on a copy, so text that may still change never enters pending_final.
    std::vector<DeepgramWord> line = builder.pending_final;
    if (!entry.word.empty()) line.push_back(std::move(entry));
    emit(update_interim(builder, line));
    return out;
  }

  if (!entry.word.empty()) builder.pending_final.push_back(std::move(entry));
  // Advances even when the transcript is empty. The maximum keeps last_end from going back when a
  // message ends earlier than a previous one.
  builder.last_end = std::max(builder.last_end, builder.offset + s + d);

  if (message.speech_final) {
    emit(flush_segment(builder));
    return out;
  }
  const auto& pending = builder.pending_final;
  // Cuts without waiting for speech_final, but only when the pending text spans at least
  // kSentenceCutSpan and its last entry ends a sentence, so long speech is split between
  // sentences.
  if (!pending.empty() && pending.back().end - pending.front().start >= kSentenceCutSpan &&
      ends_with_sentence_mark(pending.back().word)) {
    emit(flush_segment(builder));
    return out;
  }
  emit(update_interim(builder, builder.pending_final));
  return out;
}

}  // namespace brunq::transcription
