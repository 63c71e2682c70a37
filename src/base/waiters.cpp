#include "base/waiters.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <thread>
#include <unordered_set>

namespace brunq::base {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_set<Waiters*> lists;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: lists may end during static destruction
  return *r;
}

}  // namespace

Waiters::Waiters() {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  r.lists.insert(this);
}

Waiters::~Waiters() {
  auto& r = registry();
  std::lock_guard g(r.mutex);
  r.lists.erase(this);
}

void Waiters::discard_parked(asio::execution_context& context) {
  std::vector<Entry> dropped;
  auto& r = registry();
  // Registry lock, then each owner's lock. An owner lock is only tried: a thread of another runtime may hold
  // it while it makes or ends a list; then everything is let go and tried again.
  for (bool done = false; !done;) {
    std::unique_lock g(r.mutex);
    done = true;
    for (Waiters* w : r.lists) {
      if (!w->owner_) continue;
      std::unique_lock owner(*w->owner_, std::try_to_lock);
      if (!owner) {
        done = false;
        continue;
      }
      for (auto it = w->list_.begin(); it != w->list_.end();) {
        if (it->executor && &asio::query(it->executor, asio::execution::context) == &context) {
          dropped.push_back(std::move(*it));
          it = w->list_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!done) {
      g.unlock();
      std::this_thread::yield();
    }
  }
  // Outside every lock: the coroutines' destructors end channels and lists of their own.
  for (auto& e : dropped) {
    auto slot = e.handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
  }
  dropped.clear();
}

}  // namespace brunq::base
