#include "recorder/live_pusher.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>
#include <variant>

#include "api/api_client.h"
#include "base/log.h"
#include "recorder/log_targets.h"

namespace brunq::recorder {

namespace asio = boost::asio;

namespace {

// One push as a task of its own: the batch goes back on `out` with the answer, whatever happens to the request.
asio::awaitable<void> push_batch(std::shared_ptr<api::ApiClient> client, std::string meeting_id, LiveBatch batch,
                                 base::Sender<LivePusher::Answer> out) {
  std::expected<void, api::ApiError> result;
  try {
    result = co_await post_live_batch(*client, std::move(meeting_id), batch);
  } catch (const std::exception& e) {
    result = std::unexpected(api::transport_error(e.what()));
  }
  out.try_send(LivePusher::Answer{std::move(batch), std::move(result)});
}

void answer(std::vector<SyncReply>& replies) {
  // A requester that has gone is ignored.
  for (auto& reply : std::exchange(replies, {}))
    if (reply) reply.try_send(std::monostate{});
}

}  // namespace

LivePusher::LivePusher(std::shared_ptr<api::ApiClient> client, std::string meeting_id, base::TaskClock& clock)
    : client_(std::move(client)), meeting_id_(std::move(meeting_id)), clock_(clock) {
  auto [tx, rx] = base::make_channel<Answer>();
  answer_to_ = std::move(tx);
  answers_ = std::move(rx);
}

LivePusher::~LivePusher() {
  if (in_flight_ && cancel_) cancel_->emit(asio::cancellation_type::all);
}

bool LivePusher::held_back() {
  if (held_until_ && clock_.monotonic() >= *held_until_) held_until_.reset();
  return held_until_.has_value();
}

void LivePusher::refused(const api::ApiError& error) {
  // The service asks for a pause when it is overloaded (429) or down for a while (503).
  if (!error.retry_after) return;
  held_until_ = clock_.monotonic() + *error.retry_after;
  base::log::info(log_targets::recorder, "live lines wait {} s, as the service asked", error.retry_after->count());
}

void LivePusher::push(const asio::any_io_executor& executor, LiveQueue& live_queue, RemovedIds& removed_ids,
                      SyncReply reply) {
  if (in_flight_) {
    if (reply) replies_next_.push_back(std::move(reply));
    return;
  }
  if (reply) replies_now_.push_back(std::move(reply));
  start(executor, live_queue, removed_ids);
}

void LivePusher::start(const asio::any_io_executor& executor, LiveQueue& live_queue, RemovedIds& removed_ids) {
  if (!client_ || meeting_id_.empty() || held_back() || (live_queue.empty() && removed_ids.empty())) {
    answer(replies_now_);
    return;
  }
  in_flight_ = true;
  cancel_ = std::make_shared<asio::cancellation_signal>();
  LiveBatch batch = take_live_batch(live_queue, removed_ids);
  auto task = push_batch(client_, meeting_id_, std::move(batch), answer_to_);
  // The signal lives as long as the task may look at it.
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(cancel_->slot(), [keep = cancel_](const std::exception_ptr&) {}));
}

void LivePusher::answered(Answer done, const asio::any_io_executor& executor, LiveQueue& live_queue,
                          RemovedIds& removed_ids) {
  in_flight_ = false;
  cancel_.reset();
  if (!done.result) {
    refused(done.result.error());
    return_live_batch(std::move(done.batch), done.result.error(), live_queue, removed_ids);
  }
  answer(replies_now_);
  if (replies_next_.empty()) return;
  replies_now_ = std::exchange(replies_next_, {});
  start(executor, live_queue, removed_ids);
}

void LivePusher::answer_replies() {
  answer(replies_now_);
  answer(replies_next_);
}

asio::awaitable<void> LivePusher::end() {
  if (!in_flight_) co_return;
  cancel_->emit(asio::cancellation_type::all);
  // The push task sends its answer whatever becomes of the request; one that ended just before is already there.
  (void)co_await answers_.async_recv();
  in_flight_ = false;
  cancel_.reset();
}

}  // namespace brunq::recorder
