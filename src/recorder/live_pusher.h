// The live pushes of one recording, run beside its session task. The task keeps the queue and hands the pusher
// its oldest batch; the request runs as a task of its own and its answer comes back on a channel that the
// session task waits on with its other sources, so showing, storing, holding lines and looking for stalls never
// wait for the service. At most one push is in flight. A batch the service did not take goes back in front of
// the queue (return_live_batch); after a refusal that carries Retry-After, no push starts before the time the
// service asked for.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "base/channel.h"
#include "base/task_clock.h"
#include "recorder/live_push.h"
#include "recorder/recorder.h"

namespace brunq::api {
class ApiClient;
}

namespace brunq::recorder {

class LivePusher {
 public:
  struct Answer {
    LiveBatch batch;
    std::expected<void, api::ApiError> result;
  };

  // No client: nothing is ever sent, and every reply is answered at once.
  LivePusher(std::shared_ptr<api::ApiClient> client, std::string meeting_id, base::TaskClock& clock);
  // A push still in flight is cancelled. Runs on the executor the pushes run on.
  ~LivePusher();
  LivePusher(const LivePusher&) = delete;
  LivePusher& operator=(const LivePusher&) = delete;

  // Starts a push of the queue's oldest batch and its removed ids on `executor`, unless one is in flight, the
  // service asked to wait, or there is nothing to send. `reply`, when given, is answered once a push that
  // carries everything queued now has ended: the one started here, or with one in flight, the next one, which
  // starts when that has ended. With no push to make it is answered at once.
  void push(const boost::asio::any_io_executor& executor, LiveQueue& live_queue, RemovedIds& removed_ids,
            SyncReply reply = {});

  // The answers of the pushes in flight, for the session task's select. Each goes to answered().
  base::Receiver<Answer>& answers() { return answers_; }
  // A push has ended: a failed batch goes back to the queue (and a Retry-After holds the next push back), the
  // replies that waited for it are answered, and a push that replies asked for meanwhile starts.
  void answered(Answer answer, const boost::asio::any_io_executor& executor, LiveQueue& live_queue,
                RemovedIds& removed_ids);

  bool in_flight() const { return in_flight_; }
  // True while a Retry-After the service answered still holds pushes back.
  bool held_back();
  // Notes the Retry-After of a failed push: no push starts before it has passed.
  void refused(const api::ApiError& error);
  // Answers every reply still waiting.
  void answer_replies();
  // Ends the push in flight, if any, without waiting on the service: its request is cancelled (its connection
  // closed, so a request not yet sent whole never arrives) and its task awaited. Its batch is dropped. A push
  // the service had already received may still be applied after what the caller sends next; the stop's list
  // is the meeting's final list, which the service keeps whatever a live push applied later carries.
  boost::asio::awaitable<void> end();

 private:
  void start(const boost::asio::any_io_executor& executor, LiveQueue& live_queue, RemovedIds& removed_ids);

  std::shared_ptr<api::ApiClient> client_;
  std::string meeting_id_;
  base::TaskClock& clock_;
  base::Sender<Answer> answer_to_;
  base::Receiver<Answer> answers_;
  bool in_flight_ = false;
  std::shared_ptr<boost::asio::cancellation_signal> cancel_;  // of the push in flight
  std::vector<SyncReply> replies_now_;   // answered when the push in flight ends
  std::vector<SyncReply> replies_next_;  // answered after the push that follows it
  std::optional<base::TaskClock::Monotonic> held_until_;
};

}  // namespace brunq::recorder
