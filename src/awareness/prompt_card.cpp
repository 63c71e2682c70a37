/*
 * Turns a card into JSON by visiting the variant, with one lambda for each kind; a kind without a
 * lambda would not compile. ordered_json keeps insertion order, so moving an assignment moves that
 * member in the output.
 */
#include "awareness/prompt_card.h"

namespace brunq::awareness {

namespace {

// Inherits the call operator of each lambda, so that overload resolution picks the one for the
// card's kind.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

nlohmann::ordered_json prompt_card_json(const PromptCard& card) {
  using nlohmann::ordered_json;
  return std::visit(
      Overloaded{
          [](const OfferCard& c) {
            ordered_json j = ordered_json::object();
            j["kind"] = "offer";
            j["service"] = c.service;
            j["seconds"] = c.seconds;
            return j;
          },
          [](const EndedCard& c) {
            ordered_json j = ordered_json::object();
            j["kind"] = "ended";
            j["seconds"] = c.seconds;
            return j;
          },
          [](const ReminderCard& c) {
            ordered_json j = ordered_json::object();
            j["kind"] = "reminder";
            j["event_id"] = c.event_id;
            j["title"] = c.title;
            // Without a platform the member is still written, as null.
            j["platform"] = c.platform ? ordered_json(*c.platform) : ordered_json(nullptr);
            j["with"] = c.with;
            j["extra"] = c.extra;
            j["seconds"] = c.seconds;
            return j;
          },
      },
      card);
}

}  // namespace brunq::awareness
