// Reading a Google Meet page from snapshots of its accessibility tree: the participant names, the name the
// page ties to the local user, and who is shown as talking.
//
// The page's layout is not known in advance. Participant names are the short text labels that repeat in one
// common structure and that the page's buttons repeat inside their longer labels; the talking participant is
// found through a class word that, over many polls, switches on and off on the tiles of several participants
// while the rest of the page stays still. The analysis is pure: the caller keeps a `MeetState` across polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "native/accessibility.h"

namespace brunq::native::speakers {

// One element of a snapshot flattened in pre-order; element i's subtree is the index range [i, end).
struct FlatElement {
  std::optional<std::size_t> parent;  // none for the root (index 0)
  std::string control_type;
  std::string name;
  std::vector<std::string> classes;  // the class name split at Unicode white space, empty pieces dropped
  std::size_t end = 0;
};

struct ClassStats {
  std::set<std::string> names;        // every name the word was ever distinctive for
  std::uint64_t changes = 0;          // appearances and disappearances on a name between stable polls
  std::uint64_t distinct_polls = 0;   // stable polls in which it was distinctive for some name
  std::uint64_t shared_polls = 0;     // of those, polls in which it was distinctive for three or more names
  bool operator==(const ClassStats&) const = default;
};

// What the analysis learns across the polls of one watcher; starts as below.
struct MeetState {
  std::optional<std::string> marker_class;
  std::optional<std::string> known_marker_class = std::string("kssMZb");
  std::unordered_map<std::string, ClassStats> class_stats;
  std::unordered_map<std::string, std::set<std::string>> previous_classes;
  std::unordered_map<std::string, std::uint64_t> previous_fingerprints;
  std::uint64_t structure_changes = 0;
  std::set<std::string> previous_names;
};

struct MeetAnalysis {
  std::vector<std::string> participants;  // in tile order, each name once
  std::optional<std::string> self_name;   // the one tile tied to the first "aGWPv" element
  std::set<std::string> talking;          // at most one name
  bool marker_read = false;               // a marker class was applied in this poll
  bool operator==(const MeetAnalysis&) const = default;
};

// Appends `node` and its subtree to `out` in pre-order; returns the node's index.
std::size_t flatten_snapshot(const ElementSnapshot& node, std::optional<std::size_t> parent,
                             std::vector<FlatElement>& out);

// One poll: analyses `snapshot` (the page's main landmark) and updates `state`. Writes `out` whole.
void analyze_meet_snapshot(MeetAnalysis& out, MeetState& state, const ElementSnapshot& snapshot);

}  // namespace brunq::native::speakers
