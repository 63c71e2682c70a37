// The ingest service's envelope: one JSON header line, then items, each a JSON header line and a payload.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::reporting {

struct EnvelopeItem {
  nlohmann::json header;  // "type" and friends; "length" is added when serialized
  std::string payload;
};

struct Envelope {
  nlohmann::json header = nlohmann::json::object();
  std::vector<EnvelopeItem> items;

  std::string serialize() const;
  // The reverse of serialize (items with an explicit "length", or ended by a newline).
  static std::optional<Envelope> parse(std::string_view text);

  // The first item of this type, parsed as JSON; null when there is none or it is not JSON.
  nlohmann::json item_json(std::string_view type) const;
};

}  // namespace brunq::reporting
