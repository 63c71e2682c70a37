// A list of parked asynchronous operations, woken in FIFO order. Used by the async mutex and the channels. All
// calls happen with the owner's std::mutex held; woken operations are collected in a `Completions` batch and
// posted only once that lock is released, never run inline. Those two exist where
// Asio's concurrent_channel falls short (each header says why); this is their queue. A plain wake-up signal is
// an experimental::concurrent_channel<void(error_code)> of capacity 1 fed with try_send.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace brunq::base {

namespace asio = boost::asio;
using boost::system::error_code;

class Waiters {
 public:
  using Handler = asio::any_completion_handler<void(error_code)>;

  Waiters();
  ~Waiters();
  Waiters(const Waiters&) = delete;
  Waiters& operator=(const Waiters&) = delete;

  // Drops, without completing them, the operations parked in any list whose executors belong to `context`.
  // Called by a runtime whose threads have stopped; destroying the handlers destroys the waiting coroutines.
  static void discard_parked(asio::execution_context& context);

  // Woken operations, posted to their executors when the batch is destroyed. Declared before the owner's lock
  // guard, so the posts happen after the unlock: a post to an executor that is shutting down destroys the
  // handler at once, and with it the waiting coroutine, whose destructors may take the same lock again.
  class Completions {
   public:
    Completions() = default;
    Completions(const Completions&) = delete;
    Completions& operator=(const Completions&) = delete;
    ~Completions() {
      for (auto& entry : due_) complete(std::move(entry.first), std::move(entry.second), {});
    }

   private:
    friend class Waiters;
    std::vector<std::pair<Handler, asio::any_io_executor>> due_;
  };

  // Parks `handler`. When its cancellation slot fires, the handler is removed and completed with
  // operation_aborted. `mutex` is the owner's lock, held by the caller now and taken by the cancel path.
  // Answers the entry's ticket, which withdraw() takes.
  template <typename H>
  std::uint64_t park(H&& handler, std::mutex& mutex) {
    std::uint64_t id = next_id_++;
    owner_ = &mutex;
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    Handler h(std::forward<H>(handler));
    // The type-erased handler owns a cancellation state on the original slot: hook into its slot.
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([this, id, &mutex](asio::cancellation_type) {
        std::unique_lock lock(mutex);
        for (auto it = list_.begin(); it != list_.end(); ++it) {
          if (it->id == id) {
            Handler taken = std::move(it->handler);
            auto taken_ex = std::move(it->executor);
            list_.erase(it);
            lock.unlock();
            complete(std::move(taken), std::move(taken_ex), asio::error::operation_aborted, false);
            return;
          }
        }
      });
    }
    list_.push_back(Entry{id, std::move(h), std::move(ex)});
    return id;
  }

  // Takes the parked operation with `ticket` out without completing it; answers its handler (empty when it was
  // woken or withdrawn already), which the caller destroys once the owner's lock is released.
  Handler withdraw(std::uint64_t ticket) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->id == ticket) {
        Handler taken = std::move(it->handler);
        list_.erase(it);
        return taken;
      }
    }
    return {};
  }

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

  // Takes the oldest parked operation into `done`, which completes it with success. Returns false when none
  // was parked.
  bool wake_one(Completions& done) {
    if (list_.empty()) return false;
    done.due_.emplace_back(std::move(list_.front().handler), std::move(list_.front().executor));
    list_.pop_front();
    return true;
  }

  void wake_all(Completions& done) {
    while (wake_one(done)) {
    }
  }

  // Completes a handler that was never parked, on its own executor.
  template <typename H>
  static void complete_now(H&& handler, error_code ec) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    complete(Handler(std::forward<H>(handler)), std::move(ex), ec);
  }

  // Completes a handler on its executor, after detaching it from its cancellation slot there: a slot is only
  // touched on the handler's executor, where its cancellation is emitted, never from the waking thread. A
  // cancellation emitted before that finds the entry gone and does nothing.
  // The cancel path passes clear_slot = false: it runs inside the slot's own handler.
  // Posted as a continuation of the current work: from a thread that runs the executor's context it goes to
  // that thread's own queue, after the handler in progress, instead of waking another of its threads; from any
  // other thread it is an ordinary post.
  static void complete(Handler h, asio::any_io_executor ex, error_code ec, bool clear_slot = true) {
    auto resume = [h = std::move(h), ec, clear_slot]() mutable {
      if (clear_slot) {
        auto slot = h.get_cancellation_slot();
        if (slot.is_connected()) slot.clear();
      }
      std::move(h)(ec);
    };
    asio::prefer(ex, asio::execution::blocking.never, asio::execution::relationship.continuation)
        .execute(std::move(resume));
  }

 private:
  struct Entry {
    std::uint64_t id;
    Handler handler;
    asio::any_io_executor executor;
  };
  // A list: entries are only ever moved as nodes. Asio's move assignment of a type-erased handler wraps it in
  // another one without end, which erasing from the middle of a deque would do.
  std::list<Entry> list_;
  std::uint64_t next_id_ = 0;
  std::mutex* owner_ = nullptr;  // the owner's lock, known from the first park
};

}  // namespace brunq::base
