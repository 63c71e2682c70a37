// The assistant's answer to a question: newline-delimited JSON objects, relayed to the pages as they arrive
// ("brunq://ask-model", "brunq://ask-delta") and ending in the question's result, its last turn.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.h"

namespace brunq::content {

// One question's answer as read so far.
struct AnswerState {
  // Sends an event to every page; a failure to send is not looked at.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  std::string request;  // the page's id of the question, in every event
  std::optional<nlohmann::json> turn;
  std::optional<std::string> error;
};

// One parsed line: "model" (not null) and "delta" (a text) go out as events, in that order; "turn" (not null)
// and "error" (a text) replace the state's. Anything but an object is ignored.
void handle_answer_line(AnswerState& state, const nlohmann::json& value);

// Cuts the body into lines at each 0x0A as its pieces arrive and hands each line that holds one JSON value
// (JSON white space alone may follow it) to handle_answer_line at once; other lines are dropped unlogged.
class AnswerStream {
 public:
  explicit AnswerStream(AnswerState& state) : state_(state) {}

  void piece(std::string_view bytes);
  // The body ended (`transfer_error` none) or broke off. The result: the turn; else the error text (status
  // 500); else "the answer stream ended without a turn" (status 0). A broken transfer is status 0 with its
  // text whatever arrived before.
  std::expected<nlohmann::json, api::ApiError> end(std::optional<std::string> transfer_error);

 private:
  void line(std::string_view text);

  AnswerState& state_;
  std::string buffer_;
};

}  // namespace brunq::content
