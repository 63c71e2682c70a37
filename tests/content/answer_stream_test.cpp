// The answer stream over bodies cut at awkward places: the events that go out and when, and the result.
#include "content/answer_stream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brunq::content {
namespace {

using nlohmann::json;

// `pieces` are the transfer's chunks and need not line up with lines: one may hold several lines
// or a fraction of one. `error` is compared only where `turn` is null.
struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::optional<std::string> broken;  // the transfer's failure after the pieces
  std::vector<std::string> events;    // "<event> <payload>" in order
  json turn;                          // null: the result is an error
  api::ApiError error = {};
};

// A line is handled when its newline arrives, or at the end if it has none. Within a line the
// model goes out before the delta. The last non-null turn is the result even after an error, but a
// broken transfer overrides a turn already received.
TEST(AnswerStream, PiecesLinesEventsAndResults) {
  const Case cases[] = {
      {"a line across pieces is handled once, at its newline",
       {R"({"del)", R"(ta":"Hel)", "lo\"}", "\n", R"({"turn":{"id":1}})" "\n"},
       std::nullopt,
       {R"(brunq://ask-delta {"request":"q1","delta":"Hello"})"},
       {{"id", 1}}},
      {"two lines in one piece keep their order; CR LF ends a line too",
       {"{\"delta\":\"a\"}\r\n{\"delta\":\"b\"}\r\n{\"turn\":2}\r\n"},
       std::nullopt,
       {R"(brunq://ask-delta {"request":"q1","delta":"a"})", R"(brunq://ask-delta {"request":"q1","delta":"b"})"},
       2},
      {"model before delta on one line; an object model unchanged",
       {R"({"delta":"x","model":{"name":"m","v":[1]}})" "\n", R"({"turn":"t"})"},
       std::nullopt,
       {R"(brunq://ask-model {"request":"q1","model":{"name":"m","v":[1]}})",
        R"(brunq://ask-delta {"request":"q1","delta":"x"})"},
       "t"},
      {"empty, broken and trailing-text lines are dropped; a last line without newline counts",
       {"\n\n{oops\n", R"({"delta":"a"} x)" "\n", "[1]\n", R"({"delta":5,"model":null,"turn":null})" "\n",
        R"({"turn":"last"})"},
       std::nullopt,
       {},
       "last"},
      {"the last non-null turn wins, also over an error",
       {R"({"turn":1})" "\n" R"({"error":"bad"})" "\n" R"({"turn":3})" "\n" R"({"turn":null})" "\n"},
       std::nullopt,
       {},
       3},
      {"an error then a turn succeeds", {R"({"error":"e"})" "\n", R"({"turn":"ok"})" "\n"}, std::nullopt, {}, "ok"},
      {"only errors: the last one, status 500",
       {R"({"error":"first"})" "\n" R"({"error":"second","delta":"d"})"},
       std::nullopt,
       {R"(brunq://ask-delta {"request":"q1","delta":"d"})"},
       nullptr,
       api::ApiError{"second", std::nullopt, 500}},
      {"an empty body", {}, std::nullopt, {}, nullptr,
       api::ApiError{"the answer stream ended without a turn", std::nullopt, 0}},
      {"a drop after the turn fails with the transfer's text; the events stay sent",
       {R"({"delta":"a"})" "\n" R"({"turn":1})" "\n", R"({"delta":"cut)"},
       std::string("Recv failure: Connection reset by peer"),
       {R"(brunq://ask-delta {"request":"q1","delta":"a"})"},
       nullptr,
       api::ApiError{"Recv failure: Connection reset by peer", std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> events;
    AnswerState state;
    state.request = "q1";
    // `ordered_json` dumps keys in the order they were inserted, so `request` stands first in the
    // text. Plain `json` would sort `delta` before it.
    state.emit = [&](std::string_view event, const nlohmann::ordered_json& payload) {
      events.push_back(std::string(event) + " " + payload.dump());
    };
    // The stream works on `state`, so the request id and `emit` are set before the first piece.
    AnswerStream stream(state);
    for (const auto& p : c.pieces) stream.piece(p);
    // With a failure given, an unfinished rest such as `{"delta":"cut` sends no event.
    auto result = stream.end(c.broken);
    EXPECT_EQ(events, c.events) << c.name;
    // ASSERT is used because the next line reads the error or the value, and only one of them
    // exists.
    if (c.turn.is_null()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      EXPECT_EQ(*result, c.turn) << c.name;
    }
  }
}

// Checks the moment of each event, not just the final list, by looking after every piece.
TEST(AnswerStream, AnEventLeavesWithThePieceThatEndsItsLine) {
  std::vector<std::string> events;
  AnswerState state;
  state.request = "r";
  // Keeps the delta's text alone, as the event name and request are covered by the table.
  state.emit = [&](std::string_view, const nlohmann::ordered_json& payload) { events.push_back(payload["delta"]); };
  AnswerStream stream(state);
  stream.piece(R"({"delta":"one"})");
  // The JSON is already complete here, but a line counts as ended only by its newline.
  EXPECT_TRUE(events.empty());
  // The newline releases "one", while `{"delta":"tw` has to be held back until the next piece
  // completes it.
  stream.piece("\n{\"delta\":\"tw");
  EXPECT_EQ(events, std::vector<std::string>{"one"});
  stream.piece("o\"}\n");
  EXPECT_EQ(events, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace brunq::content
