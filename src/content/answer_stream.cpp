/*
 * Reassembles lines from body pieces of any size, parses each and updates the caller's
 * AnswerState, from which the end of the body picks the result. The state is held by reference, so
 * it must outlive the stream.
 */
#include "content/answer_stream.h"

#include <utility>

namespace brunq::content {

using nlohmann::json;
using nlohmann::ordered_json;

void handle_answer_line(AnswerState& state, const json& value) {
  if (!value.is_object()) return;
  auto emit = [&](std::string_view event, std::string_view key, const json& member) {
    if (!state.emit) return;
    ordered_json payload;
    payload["request"] = state.request;
    payload[std::string(key)] = ordered_json(member);
    state.emit(event, payload);
  };
  if (auto m = value.find("model"); m != value.end() && !m->is_null()) emit("brunq://ask-model", "model", *m);
  if (auto d = value.find("delta"); d != value.end() && d->is_string()) emit("brunq://ask-delta", "delta", *d);
  // A later turn replaces an earlier one, so the last one read is the result.
  if (auto t = value.find("turn"); t != value.end() && !t->is_null()) state.turn = *t;
  if (auto e = value.find("error"); e != value.end() && e->is_string()) state.error = e->get<std::string>();
}

void AnswerStream::line(std::string_view text) {
  // A whole-input parse: only JSON white space may follow the value; an empty line fails too.
  auto value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) handle_answer_line(state_, value);
}

void AnswerStream::piece(std::string_view bytes) {
  buffer_.append(bytes);
  std::size_t start = 0;
  for (auto nl = buffer_.find('\n', start); nl != std::string::npos; nl = buffer_.find('\n', start)) {
    line(std::string_view(buffer_).substr(start, nl + 1 - start));
    start = nl + 1;
  }
  // The unfinished tail waits for the next piece: after "{}\n{\"del" the first line is handled and
  // the last five characters stay.
  buffer_.erase(0, start);
}

std::expected<json, api::ApiError> AnswerStream::end(std::optional<std::string> transfer_error) {
  if (transfer_error) return std::unexpected(api::transport_error(std::move(*transfer_error)));
  if (!buffer_.empty()) {
    // A last line without a newline still counts, so it is read before the result is chosen.
    std::string rest = std::move(buffer_);
    buffer_.clear();
    line(rest);
  }
  // A turn wins even when an error line came as well.
  if (state_.turn) return std::move(*state_.turn);
  if (state_.error) return std::unexpected(api::ApiError{*state_.error, std::nullopt, 500});
  return std::unexpected(api::transport_error("the answer stream ended without a turn"));
}

}  // namespace brunq::content
