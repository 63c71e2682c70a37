/*
 * Collects events and log records on the calling threads and sends them from one worker thread. A
 * capture call builds the JSON, adds the shared scope (tags, and for events also user and
 * breadcrumbs) and puts the item in a bounded queue. The worker sends each event in its own
 * envelope and gathers logs into batches that leave by size, by age, or on flush or close.
 * Counters under the queue's mutex tell flush() when earlier items are done; close() sets a
 * deadline, after which the remainder is dropped, and joins the worker.
 */
#include "reporting/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/thread_name.h"
#include "base/time.h"

namespace brunq::reporting {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Set by the worker as it starts; it stays false on every other thread.
thread_local bool t_reporting_thread = false;

constexpr std::string_view kSdkName = "brunq.reporting";
constexpr std::string_view kSdkVersion = "1.0.0";

// Gives two digits per byte: 16 bytes make a 32-digit id.
std::string random_hex(std::size_t bytes) { return base::hex_encode(base::random_bytes(bytes)); }

double unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

json string_attribute(std::string_view value) { return json{{"value", value}, {"type", "string"}}; }

}  // namespace

// The queue's items, named outside the anonymous namespace: Client::Impl holds them.
namespace client_queue {

// The stacks travel raw, and the worker turns them into frames, so the capturing thread doesn't
// pay for that.
struct EventItem {
  json event;
  std::optional<RawStack> exception_stack;  // goes into exception.values[0].stacktrace
  std::optional<RawStack> thread_stack;     // goes into threads.values[0].stacktrace
};
struct LogItem {
  json record;
};
using Item = std::variant<EventItem, LogItem>;

}  // namespace client_queue

using client_queue::EventItem;
using client_queue::Item;
using client_queue::LogItem;

// Two locks split the state: `scope_mutex` guards breadcrumbs, tags and user, `mutex` guards the
// queue, its counters and the stop flags. Neither is taken while the other is held. `options` and
// `transport` are set before the worker starts and are read without a lock.
struct Client::Impl {
  Options options;
  std::shared_ptr<Transport> transport;
  std::string trace_id = random_hex(16);

  std::mutex scope_mutex;
  std::deque<json> breadcrumbs;
  std::map<std::string, std::string> tags;
  std::optional<std::string> user_id;

  std::mutex mutex;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<Item> queue;
  // Counts accepted items only; `handled` catches up as the worker finishes them, and flush()
  // compares the two.
  std::uint64_t enqueued = 0;
  std::uint64_t handled = 0;
  std::size_t pending_logs = 0;  // taken from the queue, not yet sent
  int flushers = 0;
  bool stopping = false;
  bool closed = false;
  // Steady-clock ticks; the maximum means no deadline until close() stores one.
  std::atomic<std::int64_t> abort_at{std::numeric_limits<std::int64_t>::max()};
  std::atomic<std::size_t> dropped{0};
  std::thread worker;

  bool should_abort() const { return Clock::now().time_since_epoch().count() >= abort_at.load(); }

  void enqueue(Item item) {
    {
      std::lock_guard g(mutex);
      // When the queue is full the new item is lost and the queued ones stay.
      if (stopping || queue.size() >= options.queue_capacity) {
        dropped.fetch_add(1);
        return;
      }
      queue.push_back(std::move(item));
      ++enqueued;
    }
    work_cv.notify_one();
  }

  Envelope envelope_header(std::optional<std::string> event_id) const {
    Envelope env;
    if (event_id) env.header["event_id"] = *event_id;
    env.header["sent_at"] = base::now_rfc3339();
    env.header["dsn"] = options.dsn.to_string();
    env.header["sdk"] = {{"name", kSdkName}, {"version", kSdkVersion}};
    return env;
  }

  void send_event(EventItem& item) {
    json& event = item.event;
    if (item.exception_stack)
      event["exception"]["values"][0]["stacktrace"] = {{"frames", stack_frames(*item.exception_stack)}};
    if (item.thread_stack) {
      event["threads"] = {{"values",
                           json::array({{{"current", true},
                                         {"crashed", false},
                                         {"stacktrace", {{"frames", stack_frames(*item.thread_stack)}}}}})}};
    }
    if (item.exception_stack || item.thread_stack) event["debug_meta"] = {{"images", loaded_images()}};
    // Before sending: the host name never leaves the machine.
    event.erase("server_name");
    std::string id = event.value("event_id", "");
    Envelope env = envelope_header(id);
    env.items.push_back({{{"type", "event"}, {"content_type", "application/json"}}, event.dump()});
    transport_send(env);
  }

  void send_logs(std::vector<json>& logs) {
    if (logs.empty()) return;
    Envelope env = envelope_header(std::nullopt);
    json header = {{"type", "log"},
                   {"item_count", logs.size()},
                   {"content_type", "application/vnd.sentry.items.log+json"}};
    env.items.push_back({std::move(header), json{{"items", logs}}.dump()});
    // The records are already serialized into the envelope. They are cleared whether or not the
    // send succeeds, so a failed batch is not tried again.
    logs.clear();
    transport_send(env);
  }

  void transport_send(const Envelope& env) {
    // Once the deadline has passed nothing more is handed over. The transport gets the same test
    // as a callback, so a transfer under way can stop too.
    if (should_abort()) return;
    try {
      transport->send(env, [this] { return should_abort(); });
    } catch (...) {
      // A failing transport loses this envelope, nothing more.
    }
  }

  // The lock is held at the top of each round and released while envelopes are built and sent, so
  // callers can enqueue during a slow transfer. `logs` belongs to this thread alone and needs no
  // lock.
  void run() {
    t_reporting_thread = true;
    base::set_current_thread_name("brunq-reporting");
    std::vector<json> logs;
    Clock::time_point logs_due{};
    std::unique_lock lk(mutex);
    for (;;) {
      // A flusher counts only while logs are waiting; otherwise the worker would spin until the
      // flusher woke and left.
      auto ready = [&] { return !queue.empty() || stopping || (flushers > 0 && !logs.empty()); };
      if (logs.empty()) {
        work_cv.wait(lk, ready);
      } else {
        // On time-out `ready` may still be false; the due-time test further down then sends the
        // batch.
        work_cv.wait_until(lk, logs_due, ready);
      }
      if (stopping && should_abort()) {
        dropped.fetch_add(queue.size() + logs.size());
        // Only the queue is added, since the gathered logs were counted as handled when they were
        // taken. Counting the dropped items lets a waiting flush() finish.
        handled += queue.size();
        queue.clear();
        logs.clear();
        pending_logs = 0;
        done_cv.notify_all();
        break;
      }
      if (!queue.empty()) {
        Item item = std::move(queue.front());
        queue.pop_front();
        bool is_log = std::holds_alternative<LogItem>(item);
        // Raised under the same lock as the pop, so flush() can't see this record as handled
        // before it also sees it as pending.
        if (is_log) ++pending_logs;
        lk.unlock();
        if (auto* ev = std::get_if<EventItem>(&item)) {
          send_event(*ev);
        } else {
          // The first record of a batch sets the due time and later ones don't extend it: with a
          // 2000 ms delay, records at 0 and 1500 ms both fall due at 2000 ms.
          if (logs.empty()) logs_due = Clock::now() + options.log_batch_delay;
          logs.push_back(std::move(std::get<LogItem>(item).record));
        }
        std::size_t sent_logs = 0;
        if (logs.size() >= options.log_batch_max) {
          sent_logs = logs.size();
          send_logs(logs);
        }
        lk.lock();
        ++handled;
        pending_logs -= sent_logs;
        done_cv.notify_all();
        continue;
      }
      // Reached only with an empty queue, so a stop or a flush first gathers all queued records
      // and then sends the last partial batch.
      if (!logs.empty() && (stopping || flushers > 0 || Clock::now() >= logs_due)) {
        std::size_t n = logs.size();
        lk.unlock();
        send_logs(logs);
        lk.lock();
        pending_logs -= n;
        done_cv.notify_all();
        continue;
      }
      // By now both the queue and the batch are empty, so an orderly stop loses nothing that was
      // still waiting.
      if (stopping) break;
    }
  }
};

Client::Client(Options options, std::shared_ptr<Transport> transport) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->transport = std::move(transport);
  impl_->tags = impl_->options.tags;
  warm_up_stack_capture();
  // Started last, once the fields it reads are set. The raw pointer stays valid because the
  // destructor joins the thread before `impl_` is freed.
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

Client::~Client() { close(std::chrono::milliseconds(2000)); }

const Options& Client::options() const { return impl_->options; }

bool Client::on_reporting_thread() { return t_reporting_thread; }

std::size_t Client::dropped() const { return impl_->dropped.load(); }

void Client::set_tag(std::string key, std::string value) {
  std::lock_guard g(impl_->scope_mutex);
  impl_->tags[std::move(key)] = std::move(value);
}

void Client::set_user(std::optional<std::string> id) {
  std::lock_guard g(impl_->scope_mutex);
  impl_->user_id = std::move(id);
}

void Client::add_breadcrumb(std::string_view level, std::string_view category, std::string_view message) {
  json crumb = {{"timestamp", base::now_rfc3339()},
                {"type", "default"},
                {"level", level},
                {"category", category},
                {"message", message}};
  std::lock_guard g(impl_->scope_mutex);
  impl_->breadcrumbs.push_back(std::move(crumb));
  while (impl_->breadcrumbs.size() > impl_->options.max_breadcrumbs) impl_->breadcrumbs.pop_front();
}

// The id is returned even if the queue then drops the event.
std::string Client::capture_event(EventDraft def) {
  auto& o = impl_->options;
  std::string id = random_hex(16);
  json event = {{"event_id", id},
                {"timestamp", base::now_rfc3339()},
                {"level", def.level},
                {"platform", def.platform},
                {"release", o.release},
                {"environment", o.environment},
                {"sdk", {{"name", kSdkName}, {"version", kSdkVersion}}},
                {"contexts", {{"trace", {{"trace_id", impl_->trace_id}, {"span_id", random_hex(8)}}}}}};
  if (def.logger) event["logger"] = *def.logger;
  if (def.message) event["message"] = {{"formatted", *def.message}};
  if (!def.extra.empty()) event["extra"] = def.extra;
  EventItem item;
  if (def.exception) {
    event["exception"] = {
        {"values", json::array({{{"type", def.exception->type}, {"value", def.exception->value}}})}};
    item.exception_stack = std::move(def.exception->stack);
  }
  // An exception without its own stack gets this one too. It must be captured here, as the
  // worker's stack would show nothing of the caller.
  if (!item.exception_stack && o.attach_stacktrace) item.thread_stack = capture_stack(1);
  {
    std::lock_guard g(impl_->scope_mutex);
    json tags = json::object();
    for (const auto& [k, v] : impl_->tags) tags[k] = v;
    // Written second, so the event's own tag wins over a scope tag with the same key.
    for (const auto& [k, v] : def.tags) tags[k] = v;
    event["tags"] = std::move(tags);
    if (impl_->user_id) event["user"] = {{"id", *impl_->user_id}};
    if (!impl_->breadcrumbs.empty()) {
      json values = json::array();
      for (const auto& crumb : impl_->breadcrumbs) values.push_back(crumb);
      event["breadcrumbs"] = {{"values", std::move(values)}};
    }
  }
  item.event = std::move(event);
  impl_->enqueue(std::move(item));
  return id;
}

void Client::capture_log(std::string_view level, std::string_view target, std::string_view body) {
  auto& o = impl_->options;
  json attributes = {{"sentry.release", string_attribute(o.release)},
                     {"sentry.environment", string_attribute(o.environment)},
                     {"sentry.sdk.name", string_attribute(kSdkName)},
                     {"target", string_attribute(target)}};
  {
    std::lock_guard g(impl_->scope_mutex);
    for (const auto& [k, v] : impl_->tags) attributes[k] = string_attribute(v);
  }
  json record = {{"timestamp", unix_seconds(std::chrono::system_clock::now())},
                 {"trace_id", impl_->trace_id},
                 {"level", level},
                 {"body", body},
                 {"attributes", std::move(attributes)}};
  impl_->enqueue(LogItem{std::move(record)});
}

bool Client::flush(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  std::unique_lock lk(s.mutex);
  if (s.closed) return s.queue.empty();
  // Items queued after this point don't raise the target, but their logs can still prolong the
  // wait, because `pending_logs` must reach 0. With 7 enqueued and 5 handled, the wait needs two
  // more. On the reporting thread itself this could only time out, as the worker would be waiting
  // for itself.
  std::uint64_t target = s.enqueued;
  ++s.flushers;
  s.work_cv.notify_all();
  bool ok = s.done_cv.wait_for(lk, timeout, [&] { return s.handled >= target && s.pending_logs == 0; });
  --s.flushers;
  return ok;
}

void Client::close(std::chrono::milliseconds timeout) {
  auto& s = *impl_;
  {
    std::lock_guard g(s.mutex);
    if (s.closed) return;
    s.closed = true;
    s.stopping = true;
    // Stored under the same lock as `stopping`, so a worker that sees the stop also sees the
    // deadline. The join below keeps to it only as far as the transport heeds should_abort.
    s.abort_at.store((Clock::now() + timeout).time_since_epoch().count());
  }
  s.work_cv.notify_all();
  if (s.worker.joinable()) s.worker.join();
}

namespace {
std::mutex g_global_mutex;
std::shared_ptr<Client> g_global;
}  // namespace

std::shared_ptr<Client> global_client() {
  std::lock_guard g(g_global_mutex);
  // Returns a shared copy, so a client replaced meanwhile lives on until the caller lets go.
  return g_global;
}

void set_global_client(std::shared_ptr<Client> client) {
  std::lock_guard g(g_global_mutex);
  g_global = std::move(client);
}

}  // namespace brunq::reporting
