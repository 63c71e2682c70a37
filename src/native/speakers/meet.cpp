/*
 * Works out from one snapshot of a window's element tree who takes part, which name is the user's
 * own and who is talking. The tree is flattened in pre-order, so a subtree is the index range from
 * an element to its `end`, and the later steps rest on that. Name labels are grouped by the shape
 * of their surroundings, the best group gives one tile per label, and the tiles' class words are
 * compared with the previous poll's. MeetState carries statistics, names and fingerprints between
 * polls, so one state has to see the polls in order.
 */
#include "native/speakers/meet.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace brunq::native::speakers {
namespace {

constexpr std::size_t kMinLabelChars = 2;
constexpr std::size_t kMaxLabelChars = 60;
constexpr std::size_t kSignatureDepth = 5;
constexpr std::string_view kSelfClass = "aGWPv";

using Flat = std::vector<FlatElement>;
using ClassWords = std::map<std::string, std::set<std::string>>;

bool is_button_like(const FlatElement& e) {
  return e.control_type == "Button" || e.control_type == "SplitButton" || e.control_type == "ComboBox" ||
         e.control_type == "MenuItem";
}

// Unicode scalar values in UTF-8 text; an ill-formed sequence counts as one.
std::size_t scalar_count(std::string_view text) {
  // U8_NEXT works on 32-bit offsets. A longer text is counted in bytes, which still puts it far
  // above kMaxLabelChars.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text.size();
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::size_t count = 0;
  for (std::int32_t i = 0; i < length; ++count) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
  }
  return count;
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  // Text too long for 32-bit offsets gives no words.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return words;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t word_start = 0;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // c is negative for an ill-formed sequence, which therefore stays part of its word. In "a  b"
    // the second space is found at word_start itself, so no empty word is added between "a" and
    // "b".
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (at > word_start) words.emplace_back(text.substr(word_start, at - word_start));
      word_start = i;
    }
  }
  // The last word has no white space after it to close it.
  if (length > word_start) words.emplace_back(text.substr(word_start));
  return words;
}

bool is_name_label(const Flat& flat, std::size_t i) {
  const FlatElement& e = flat[i];
  if (e.control_type != "Text") return false;
  const std::size_t chars = scalar_count(e.name);
  if (chars < kMinLabelChars || chars > kMaxLabelChars) return false;
  if (e.name.find('\n') != std::string::npos) return false;
  // The walk stops before the root at index 0, so a button-like root does not rule out the labels
  // under it.
  for (auto p = e.parent; p && *p != 0; p = flat[*p].parent) {
    if (is_button_like(flat[*p])) return false;
  }
  return true;
}

// The next name label at or after `cursor`, which moves past it; none at the end of the list.
std::optional<std::size_t> next_name_label(std::size_t& cursor, const Flat& flat) {
  while (cursor < flat.size()) {
    // The cursor moves on before the test, so the next call starts after the label returned here.
    const std::size_t i = cursor++;
    if (is_name_label(flat, i)) return i;
  }
  return std::nullopt;
}

struct LabelGroup {
  std::vector<std::size_t> labels;
  std::uint64_t matches = 0;
  std::uint64_t size = 0;
  std::size_t first = 0;
};

LabelGroup score_label_group(std::vector<std::size_t> labels, const Flat& flat,
                             const std::vector<std::string_view>& button_labels) {
  LabelGroup g;
  for (const std::size_t l : labels) {
    const std::string& name = flat[l].name;
    // A button has to hold the name plus at least four more characters: "Ann" needs 7, so "Pin
    // Ann" matches, while a button that reads just "Ann" does not.
    const std::size_t need = scalar_count(name) + 4;
    const bool matched = std::ranges::any_of(button_labels, [&](std::string_view b) {
      return b.find(name) != std::string_view::npos && scalar_count(b) >= need;
    });
    if (matched) ++g.matches;
  }
  g.size = labels.size();
  g.first = labels.empty() ? 0 : labels.front();
  // Moved last: size and first are read from `labels` above, and the move empties it.
  g.labels = std::move(labels);
  return g;
}

// More matches win, then more labels, then the earlier first label. Each label belongs to one
// group, so two groups differ in `first` and the order has no ties.
bool better_group(const LabelGroup& a, const LabelGroup& b) {
  if (a.matches != b.matches) return a.matches > b.matches;
  if (a.size != b.size) return a.size > b.size;
  return a.first < b.first;
}

struct TileMember {
  std::string name;
  std::size_t tile = 0;
};

// SipHash-1-3 with both keys zero, fed incrementally.
class Fingerprinter {
 public:
  Fingerprinter() : ctx_(EVP_MAC_CTX_dup(prototype()), EVP_MAC_CTX_free) {
    if (!ctx_) throw std::runtime_error("siphash: context");
  }
  void bytes(std::string_view data) {
    EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  // Feeds the lowest byte first on every platform, so the print does not depend on the machine's
  // byte order: 0x0102 goes in as 02, 01 and six zeros.
  void u64(std::uint64_t v) {
    std::array<unsigned char, 8> le{};
    for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<unsigned char>(v >> (8 * i));
    EVP_MAC_update(ctx_.get(), le.data(), le.size());
  }
  std::uint64_t finish() {
    std::array<unsigned char, 8> out{};
    std::size_t n = 0;
    if (!EVP_MAC_final(ctx_.get(), out.data(), &n, out.size()) || n != out.size()) {
      throw std::runtime_error("siphash: final");
    }
    std::uint64_t v = 0;
    // out[0] is the lowest byte, so the loop runs from the last byte down.
    for (std::size_t i = out.size(); i-- > 0;) v = (v << 8) | out[i];
    return v;
  }

 private:
  // An initialised context to copy: fetching the algorithm and setting the key once per process.
  static EVP_MAC_CTX* prototype() {
    // The language runs this initialiser once even with several threads; if it throws, the next
    // call tries again.
    static EVP_MAC_CTX* const ctx = [] {
      EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
      if (!mac) throw std::runtime_error("siphash: unavailable");
      EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
      // The context holds its own reference to the algorithm, so this one can go.
      EVP_MAC_free(mac);
      std::size_t size = 8;
      unsigned int c_rounds = 1;
      unsigned int d_rounds = 3;
      OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                             OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                             OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                             OSSL_PARAM_construct_end()};
      const std::array<unsigned char, 16> key{};
      if (!c || !EVP_MAC_init(c, key.data(), key.size(), params)) throw std::runtime_error("siphash: init");
      return c;
    }();
    return ctx;
  }

  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx_;
};

// Hashes the control type and subtree size of the tile's elements in pre-order. Names and class
// words are left out, so a marker class that comes or goes does not count as a change of
// structure. A `chained` print is hashed first, which makes the result depend on it too.
std::uint64_t tile_fingerprint(const Flat& flat, std::size_t tile, std::optional<std::uint64_t> chained) {
  Fingerprinter h;
  if (chained) h.u64(*chained);
  for (std::size_t e = tile; e < flat[tile].end;) {
    if (e != tile && is_button_like(flat[e])) {
      e = flat[e].end;  // a button-like element and everything inside it
      continue;
    }
    h.bytes(flat[e].control_type);
    // 0xFF does not occur in valid UTF-8, so it marks clearly where the control type ends and the
    // size begins.
    h.bytes("\xFF");
    h.u64(flat[e].end - e);
    ++e;
  }
  return h.finish();
}

// The class learner: updates the statistics in a stable poll and answers the names whose tile carries the
// marker class, none when no decision is made.
std::optional<std::set<std::string>> learn_marker_class(MeetState& state, ClassWords classes, bool stable) {
  std::optional<std::set<std::string>> result;
  if (stable) {
    std::set<std::string> common;
    // Ends with the words that every name carries; these can't tell one tile from another and are
    // left out of the statistics below.
    for (auto it = classes.begin(); it != classes.end(); ++it) {
      if (it == classes.begin()) {
        common = it->second;
        continue;
      }
      // The intersection goes into a set of its own because `common` is still being read; std::set
      // supplies the sorted order the algorithm needs.
      std::set<std::string> both;
      std::ranges::set_intersection(common, it->second, std::inserter(both, both.end()));
      common = std::move(both);
    }

    // With a single name every word is common, so nothing can be learned; a marker class chosen in
    // an earlier poll stays in force.
    if (classes.size() >= 2) {
      std::map<std::string, std::set<std::string>> inverted;
      for (const auto& [name, words] : classes) {
        for (const std::string& w : words) {
          if (!common.contains(w)) inverted[w].insert(name);
        }
      }
      for (const auto& [word, names] : inverted) {
        ClassStats& s = state.class_stats[word];
        s.names.insert(names.begin(), names.end());
        ++s.distinct_polls;
        // Counts the polls in which three or more names carried the word at once; too many of them
        // rule it out as the marker below.
        if (names.size() >= 3) ++s.shared_polls;
      }

      const bool same_names =
          classes.size() == state.previous_classes.size() &&
          std::ranges::all_of(classes, [&](const auto& kv) { return state.previous_classes.contains(kv.first); });
      if (same_names) {
        for (const auto& [name, words] : classes) {
          std::vector<std::string> changed;
          // The words gained or lost since the previous poll: from {a, b} to {b, c} gives a and c,
          // one change each. The at() relies on same_names.
          std::ranges::set_symmetric_difference(words, state.previous_classes.at(name),
                                                std::back_inserter(changed));
          for (const std::string& w : changed) {
            if (!common.contains(w)) ++state.class_stats[w].changes;
          }
        }
      }

      const std::string* winner = nullptr;
      const ClassStats* winner_stats = nullptr;
      for (const auto& [word, s] : state.class_stats) {
        // The marker class already known needs one change to qualify; another word needs six, and
        // has to have been seen on two names.
        const bool enough = word == state.known_marker_class ? s.changes >= 1
                                                              : s.changes >= 6 && s.names.size() >= 2;
        // At most a tenth of a word's polls may be shared ones: with 20 distinct polls, 2 shared
        // still pass and 3 do not.
        if (!enough ||
            !(0.1 * static_cast<double>(s.distinct_polls) >= static_cast<double>(s.shared_polls))) {
          continue;
        }
        // The most changes win, and a tie goes to the word later in byte order. The pointers stay
        // valid because class_stats is not altered in this loop.
        if (!winner || s.changes > winner_stats->changes ||
            (s.changes == winner_stats->changes && word > *winner)) {
          winner = &word;
          winner_stats = &s;
        }
      }
      // With no word qualifying, the earlier choice is dropped as well.
      state.marker_class = winner ? std::optional<std::string>(*winner) : std::nullopt;
    }

    // An empty set is still an answer, that no name carries the marker; no value means that no
    // decision was made.
    if (state.marker_class) {
      std::set<std::string> carrying;
      for (const auto& [name, words] : classes) {
        if (words.contains(*state.marker_class)) carrying.insert(name);
      }
      result = std::move(carrying);
    }
  }
  // Done in unstable polls too, so the next poll compares with this one. It comes last because it
  // moves the words out of `classes`.
  state.previous_classes.clear();
  for (auto& [name, words] : classes) state.previous_classes.emplace(name, std::move(words));
  return result;
}

// The labels of the tiles: among labels grouped by the shape of their five nearest ancestors, the group that
// scores best.
std::vector<std::size_t> tile_labels(const Flat& flat) {
  std::vector<std::uint64_t> child_count(flat.size(), 0);
  for (const FlatElement& e : flat) {
    if (e.parent) ++child_count[*e.parent];
  }

  std::vector<std::size_t> labels;
  std::size_t cursor = 0;
  while (const auto label = next_name_label(cursor, flat)) labels.push_back(*label);

  std::vector<std::string_view> button_labels;
  for (const FlatElement& e : flat) {
    if (is_button_like(e)) button_labels.emplace_back(e.name);
  }

  // Labels grouped by the shape of their five nearest ancestors.
  std::map<std::vector<std::uint64_t>, std::vector<std::size_t>> by_signature;
  for (const std::size_t l : labels) {
    std::vector<std::uint64_t> signature;
    std::optional<std::size_t> a = flat[l].parent;
    for (std::size_t k = 1; k <= kSignatureDepth && a; ++k, a = flat[*a].parent) {
      const std::uint64_t has_class = flat[*a].classes.empty() ? 0 : 1;
      // Packs two facts into one number: 3 children with a class give 7, without one 6. The fifth
      // ancestor adds only its class bit, so its number of children does not split a group. Labels
      // near the root get shorter signatures.
      signature.push_back(k < kSignatureDepth ? 2 * child_count[*a] + has_class : has_class);
    }
    by_signature[std::move(signature)].push_back(l);
  }
  std::optional<LabelGroup> chosen;
  for (auto& [signature, members] : by_signature) {
    LabelGroup g = score_label_group(std::move(members), flat, button_labels);
    if (!chosen || better_group(g, *chosen)) chosen = std::move(g);
  }
  return chosen ? std::move(chosen->labels) : std::vector<std::size_t>{};
}

// Each label's tile: its highest ancestor-or-self below the root that holds no other label of the group.
std::vector<TileMember> label_tiles(const Flat& flat, const std::vector<std::size_t>& group) {
  std::vector<TileMember> members;
  for (const std::size_t x : group) {
    std::size_t t = x;
    while (flat[t].parent && *flat[t].parent != 0) {
      const std::size_t p = *flat[t].parent;
      // Parent p holds label y when y lies in [p, end). With labels at 4 and 8, a parent 3 ending
      // at 6 holds only the first, and the climb goes on; its parent 2 ending at 12 holds both, so
      // the tile of label 4 is 3.
      const bool holds_other = std::ranges::any_of(
          group, [&](std::size_t y) { return y != x && p <= y && y < flat[p].end; });
      if (holds_other) break;
      t = p;
    }
    members.push_back({flat[x].name, t});
  }
  return members;
}

// Compares the tiles' fingerprints and names with the previous poll's and keeps them; true when the poll is
// stable (the same names, no tile changed its structure).
bool note_structure(MeetState& state, const Flat& flat, const std::vector<TileMember>& members,
                    const ClassWords& classes) {
  std::unordered_map<std::string, std::uint64_t> fingerprints;
  for (const TileMember& m : members) {
    const auto earlier = fingerprints.find(m.name);
    const std::optional<std::uint64_t> chained =
        earlier == fingerprints.end() ? std::nullopt : std::optional<std::uint64_t>(earlier->second);
    // Tiles with the same name share one entry: the second is hashed on top of the first's print,
    // so a change in either shows.
    fingerprints[m.name] = tile_fingerprint(flat, m.tile, chained);
  }

  // Stays 0 when the names differ from the previous poll's; the comparison of names below then
  // makes the poll unstable.
  state.structure_changes = 0;
  const bool same_fingerprint_names =
      fingerprints.size() == state.previous_fingerprints.size() &&
      std::ranges::all_of(fingerprints,
                          [&](const auto& kv) { return state.previous_fingerprints.contains(kv.first); });
  if (same_fingerprint_names) {
    for (const auto& [name, print] : fingerprints) {
      if (state.previous_fingerprints.at(name) != print) ++state.structure_changes;
    }
  }
  state.previous_fingerprints = std::move(fingerprints);
  std::set<std::string> names;
  for (const auto& [name, words] : classes) names.insert(name);
  const bool names_equal = names == state.previous_names;
  state.previous_names = std::move(names);
  return names_equal && state.structure_changes == 0;
}

// The one tile tied to the first self-marked element (inside it or holding it); none for no tile or several.
std::optional<std::string> tied_self_name(const Flat& flat, const std::vector<TileMember>& members) {
  const auto self_element = std::ranges::find_if(
      flat, [](const FlatElement& e) { return std::ranges::find(e.classes, kSelfClass) != e.classes.end(); });
  if (self_element == flat.end()) return std::nullopt;
  const auto e = static_cast<std::size_t>(self_element - flat.begin());
  const TileMember* tied = nullptr;
  std::size_t count = 0;
  for (const TileMember& m : members) {
    // Either range may hold the other: an element 5 ending at 9 holds a tile at 6, and a tile 3
    // ending at 10 holds that element.
    if ((e <= m.tile && m.tile < flat[e].end) || (m.tile <= e && e < flat[m.tile].end)) {
      tied = &m;
      ++count;
    }
  }
  if (count != 1) return std::nullopt;
  return tied->name;
}

}  // namespace

// Appends the node and then its children, so parents come before their descendants. The top call
// needs an empty `out`, since other functions here take index 0 for the root.
std::size_t flatten_snapshot(const ElementSnapshot& node, std::optional<std::size_t> parent,
                             std::vector<FlatElement>& out) {
  const std::size_t index = out.size();
  out.push_back(FlatElement{parent, node.control_type, node.name, split_white_space(node.class_name), 0});
  for (const ElementSnapshot& child : node.children) flatten_snapshot(child, index, out);
  // Known only once the descendants are in: a root with two leaves gets end 3, the leaves 2 and 3.
  // Written through the index because the recursion may move the vector's storage.
  out[index].end = out.size();
  return index;
}

void analyze_meet_snapshot(MeetAnalysis& out, MeetState& state, const ElementSnapshot& snapshot) {
  Flat flat;
  flatten_snapshot(snapshot, std::nullopt, flat);
  const std::vector<TileMember> members = label_tiles(flat, tile_labels(flat));

  ClassWords classes;
  for (const TileMember& m : members) {
    // Tiles that share a name pool their class words.
    classes[m.name].insert(flat[m.tile].classes.begin(), flat[m.tile].classes.end());
  }
  // Has to run before the learner, which needs `stable` and takes `classes` over.
  const bool stable = note_structure(state, flat, members, classes);
  const auto carrying = learn_marker_class(state, std::move(classes), stable);

  out = MeetAnalysis{};
  for (const TileMember& m : members) {
    // Names keep the order of their labels in the tree, and a repeated name is listed once.
    if (std::ranges::find(out.participants, m.name) == out.participants.end()) out.participants.push_back(m.name);
  }
  out.self_name = tied_self_name(flat, members);
  // Set only when exactly one name carries the marker. With none or several it keeps its default,
  // and marker_read still tells that the marker was looked for.
  if (carrying && carrying->size() == 1) out.talking = *carrying;
  out.marker_read = carrying.has_value();
}

}  // namespace brunq::native::speakers
