// The content subsystem's share of the shared state: the meetings removed from this computer during this
// run, so that nothing brings them back before the service has forgotten them, and the running meeting's
// notebook.
#pragma once

#include <set>
#include <string>

#include "base/poisonable.h"
#include "content/notebook.h"

namespace brunq::content {

struct ContentState {
  base::Poisonable<std::set<std::string>> removed_meetings;
  NotebookSlot notebook;
};

}  // namespace brunq::content
