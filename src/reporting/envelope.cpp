/*
 * Converts envelopes to and from their line-based text form. Writing puts the byte count of each
 * payload in its item header, and reading uses that count to step over payloads that contain
 * newlines themselves. A header that is not a JSON object makes the whole parse fail.
 */
#include "reporting/envelope.h"

namespace brunq::reporting {

std::string Envelope::serialize() const {
  std::string out = header.dump();
  out += '\n';
  for (const auto& item : items) {
    // Works on a copy, so serializing leaves the stored header unchanged; a "length" already there
    // is replaced by the real payload size.
    nlohmann::json h = item.header;
    h["length"] = item.payload.size();
    out += h.dump();
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

std::optional<Envelope> Envelope::parse(std::string_view text) {
  auto line = [&](std::string_view& rest) -> std::optional<std::string_view> {
    if (rest.empty()) return std::nullopt;
    auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    return l;
  };
  Envelope env;
  std::string_view rest = text;
  auto first = line(rest);
  if (!first) return std::nullopt;
  env.header = nlohmann::json::parse(*first, nullptr, false);
  if (!env.header.is_object()) return std::nullopt;
  while (!rest.empty()) {
    auto hl = line(rest);
    if (!hl || hl->empty()) continue;
    EnvelopeItem item;
    item.header = nlohmann::json::parse(*hl, nullptr, false);
    if (!item.header.is_object()) return std::nullopt;
    if (item.header.contains("length") && item.header["length"].is_number_unsigned()) {
      auto len = item.header["length"].get<std::size_t>();
      // A length beyond the remaining text means a truncated envelope, and must be caught before
      // remove_prefix, which is undefined past the end.
      if (len > rest.size()) return std::nullopt;
      item.payload = std::string(rest.substr(0, len));
      rest.remove_prefix(len);
      if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
    } else {
      item.payload = std::string(line(rest).value_or(""));
    }
    env.items.push_back(std::move(item));
  }
  return env;
}

nlohmann::json Envelope::item_json(std::string_view type) const {
  for (const auto& item : items)
    if (item.header.value("type", "") == type) return nlohmann::json::parse(item.payload, nullptr, false);
  return nullptr;
}

}  // namespace brunq::reporting
