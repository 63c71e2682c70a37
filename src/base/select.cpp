#include "base/select.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include "base/race.h"

namespace brunq::base::detail {

void SelectSleep::arm(TaskClock& clock, TaskClock::Monotonic at, const asio::any_io_executor& caller) {
  InFlight later;
  InFlight sleep;
  std::shared_ptr<Parked> parked;
  std::uint64_t generation = 0;
  {
    std::lock_guard g(mutex_);
    // The common case, at every item between ticks: the sleep in flight serves, and nothing is made.
    if (at_ && *at_ <= at) return;
    if (at_) later = std::move(in_flight_);
    at_ = at;
    generation = ++generation_;
    parked = std::make_shared<Parked>();
    sleep = InFlight{std::make_shared<asio::cancellation_signal>(), race_executor(caller), parked};
    in_flight_ = sleep;
  }
  if (later.cancel) cancel(std::move(later));
  // The signal lives as long as the sleep's completion, which its slot belongs to.
  asio::co_spawn(sleep.executor, sleep_until_monotonic(clock, at),
                 asio::bind_cancellation_slot(sleep.cancel->slot(), [self = weak_from_this(), generation,
                                                                     signal = sleep.cancel,
                                                                     parked = std::move(parked)](std::exception_ptr) {
                   if (auto s = self.lock()) s->ended(generation, *parked);
                 }));
}

bool SelectSleep::attach(std::shared_ptr<Race> race) {
  std::unique_lock g(mutex_);
  auto parked = in_flight_.parked.lock();
  if (!at_ || !parked) return false;
  std::swap(parked->race, race);
  g.unlock();
  return true;  // the wait it held before, ended already, goes here
}

void SelectSleep::disarm() {
  InFlight sleep;
  std::shared_ptr<Race> race;
  {
    std::lock_guard g(mutex_);
    if (!at_) return;
    at_.reset();
    ++generation_;
    sleep = std::move(in_flight_);
    if (auto parked = sleep.parked.lock()) race = std::move(parked->race);
  }
  cancel(std::move(sleep));
}

// The signal is emitted where the sleep runs: a cancellation slot is not safe to touch from another thread.
void SelectSleep::cancel(InFlight sleep) {
  asio::dispatch(sleep.executor, [signal = std::move(sleep.cancel)] { signal->emit(asio::cancellation_type::all); });
}

void SelectSleep::ended(std::uint64_t generation, Parked& parked) {
  std::shared_ptr<Race> race;
  {
    std::lock_guard g(mutex_);
    if (generation != generation_) return;  // cancelled, or replaced by a sooner one
    at_.reset();
    in_flight_ = {};
    race = std::move(parked.race);
  }
  if (race) race->finish({});
}

}  // namespace brunq::base::detail
