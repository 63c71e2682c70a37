#include "api/http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "api/log_targets.h"
#include "base/curl_init.h"
#include "base/log.h"
#include "base/waiters.h"

namespace brunq::api {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Header text that could end the header line early or smuggle another one is refused before anything is sent.
bool valid_header_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}
}  // namespace

MultipartForm& MultipartForm::text(std::string name, std::string value) {
  parts_.push_back(Part{std::move(name), std::move(value), std::nullopt, std::nullopt});
  return *this;
}

MultipartForm& MultipartForm::file(std::string name, std::string filename, std::string content_type,
                                   std::string bytes) {
  parts_.push_back(Part{std::move(name), std::move(bytes), std::move(filename), std::move(content_type)});
  return *this;
}

MultipartForm& MultipartForm::file_on_disk(std::string name, std::string filename, std::string content_type,
                                           std::filesystem::path path) {
  parts_.push_back(Part{std::move(name), {}, std::move(filename), std::move(content_type), std::move(path)});
  return *this;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

namespace detail {

using boost::system::error_code;
using Handler = asio::any_completion_handler<void(error_code)>;

// One request: the easy handle and everything it points into.
struct Transfer : std::enable_shared_from_this<Transfer> {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  curl_mime* mime = nullptr;
  std::string body;
  std::function<bool(long, std::string_view)> on_chunk;
  std::function<bool(long, std::optional<std::uint64_t>, std::string_view)> on_sized_chunk;
  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode result = CURLE_OK;
  std::string failure;  // set when the transfer could not even start
  // Strand-only from here on.
  bool done = false;
  bool in_multi = false;
  std::optional<Handler> handler;
  asio::any_io_executor handler_executor;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
  }
};

extern "C" {
static size_t write_cb(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->on_chunk && !t->on_sized_chunk) {
    t->response.body.append(ptr, len);
    return len;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  try {
    if (t->on_sized_chunk) {
      curl_off_t length = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      std::optional<std::uint64_t> announced;
      if (length >= 0) announced = static_cast<std::uint64_t>(length);
      return t->on_sized_chunk(status, announced, std::string_view(ptr, len)) ? len : 0;
    }
    return t->on_chunk(status, std::string_view(ptr, len)) ? len : 0;
  } catch (...) {
    return 0;  // an exception must not cross curl; the transfer ends with a write error
  }
}

static size_t header_cb(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after 100 Continue or a redirect)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
  }
  return len;
}
}

class CurlEngine;

// Lets go of the engines bound to an io_context when it shuts down (after its threads have ended, while its
// services still exist): see CurlEngine::shut_down.
class EngineShutdown : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit EngineShutdown(asio::execution_context& context) : asio::execution_context::service(context) {}
  void add(std::weak_ptr<CurlEngine> engine) {
    std::lock_guard g(mutex_);
    engines_.push_back(std::move(engine));
  }

 private:
  void shutdown() override;
  std::mutex mutex_;
  std::vector<std::weak_ptr<CurlEngine>> engines_;
};

class CurlEngine : public std::enable_shared_from_this<CurlEngine> {
 public:
  CurlEngine() {
    base::curl_global_init_once();
    multi_ = curl_multi_init();
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlEngine::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlEngine::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~CurlEngine() {
    // Transfers hold the engine while they run, so none is left; the pooled connections close through
    // close_cb, which hands their descriptors back before curl closes them.
    for (auto& [easy, t] : transfers_) curl_multi_remove_handle(multi_, easy);
    transfers_.clear();
    curl_multi_cleanup(multi_);
    for (auto& [fd, w] : watches_) {
      w->alive = false;
      error_code ignored;
      w->descriptor.release();
    }
  }

  CurlEngine(const CurlEngine&) = delete;
  CurlEngine& operator=(const CurlEngine&) = delete;

  void bind(const asio::any_io_executor& ex) {
    std::lock_guard g(bind_mutex_);
    if (strand_) return;
    // Registered before the strand and timer exist, so it shuts down after their services do.
    asio::use_service<EngineShutdown>(asio::query(ex, asio::execution::context)).add(weak_from_this());
    strand_.emplace(asio::make_strand(ex));
    timer_.emplace(*strand_);
  }

  const asio::strand<asio::any_io_executor>& strand() const { return *strand_; }

  // The io_context this engine is bound to shuts down. Transfers still in flight are dropped with their
  // handlers unrun, as the io_context drops its own pending work: a handler owns the coroutine awaiting it,
  // which may own this engine, so nothing else would ever free them. The watches, timer and strand go now,
  // while the services they belong to still exist.
  void shut_down() {
    auto transfers = std::move(transfers_);
    transfers_.clear();
    for (auto& [easy, t] : transfers) {
      curl_multi_remove_handle(multi_, easy);
      t->in_multi = false;
      t->done = true;
      t->handler.reset();
    }
    transfers.clear();
    for (auto& [fd, w] : watches_) {
      w->alive = false;
      w->descriptor.release();  // curl still closes the socket
    }
    watches_.clear();
    timer_.reset();
    strand_.reset();
  }

  // Strand only.
  void start(const std::shared_ptr<Transfer>& t) {
    if (t->done) return;  // cancelled before it reached the strand
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlEngine::close_cb);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
    CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
    if (mc != CURLM_OK) {
      t->failure = curl_multi_strerror(mc);
      complete(t, {});
      return;
    }
    t->in_multi = true;
    transfers_[t->easy] = t;
  }

  // Strand only: drops an in-flight transfer (its connection is closed, not reused).
  void abort(const std::shared_ptr<Transfer>& t) {
    if (t->done) return;
    if (t->in_multi) {
      transfers_.erase(t->easy);
      curl_multi_remove_handle(multi_, t->easy);
      t->in_multi = false;
    }
    complete(t, asio::error::operation_aborted);
  }

 private:
  struct Watch {
    Watch(curl_socket_t f, asio::posix::stream_descriptor d) : fd(f), descriptor(std::move(d)) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool waiting_read = false;
    bool waiting_write = false;
    bool kick_posted = false;
    bool alive = true;
  };

  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    static_cast<CurlEngine*>(userp)->on_socket(fd, what);
    return 0;
  }

  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    static_cast<CurlEngine*>(userp)->on_timer(timeout_ms);
    return 0;
  }

  static int close_cb(void* clientp, curl_socket_t fd) {
    static_cast<CurlEngine*>(clientp)->drop_watch(fd);
    return ::close(fd);
  }

  void on_timer(long timeout_ms) {
    if (!timer_) return;
    if (timeout_ms < 0) {
      timer_->cancel();
      return;
    }
    // curl must not be called back from inside its own callback: the timer runs the action later, also for 0.
    timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    timer_->async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void on_socket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      drop_watch(fd);
      return;
    }
    auto& w = watches_[fd];
    if (!w) {
      try {
        w = std::make_shared<Watch>(fd, asio::posix::stream_descriptor(*strand_, fd));
      } catch (const boost::system::system_error& e) {
        base::log::error(log_targets::api_http, "http: cannot watch a socket: {}", e.what());
        watches_.erase(fd);
        return;
      }
    }
    w->want = what;
    arm(w);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    auto weak = weak_from_this();
    if ((w->want & CURL_POLL_IN) && !w->waiting_read) {
      w->waiting_read = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [weak, w](error_code ec) {
        w->waiting_read = false;
        if (ec || !w->alive) return;
        if (auto self = weak.lock()) self->ready(w, CURL_CSELECT_IN);
      });
    }
    if ((w->want & CURL_POLL_OUT) && !w->waiting_write) {
      w->waiting_write = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write, [weak, w](error_code ec) {
        w->waiting_write = false;
        if (ec || !w->alive) return;
        if (auto self = weak.lock()) self->ready(w, CURL_CSELECT_OUT);
      });
    }
    // The reactor is edge-triggered: readiness that curl left unconsumed (it reads and writes a bounded amount
    // per call) would never be reported again. Look once more now that the waits are queued.
    pollfd p{w->fd, static_cast<short>(((w->want & CURL_POLL_IN) ? POLLIN : 0) |
                                       ((w->want & CURL_POLL_OUT) ? POLLOUT : 0)),
             0};
    if (w->kick_posted || ::poll(&p, 1, 0) <= 0) return;
    int flags = 0;
    if (p.revents & (POLLIN | POLLHUP)) flags |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
    if (p.revents & POLLERR) flags |= CURL_CSELECT_ERR;
    if (flags == 0) return;
    w->kick_posted = true;
    asio::post(*strand_, [weak, w, flags] {
      w->kick_posted = false;
      if (!w->alive) return;
      if (auto self = weak.lock()) self->ready(w, flags);
    });
  }

  void ready(const std::shared_ptr<Watch>& w, int flags) {
    bool wanted = (flags & CURL_CSELECT_ERR) || ((flags & CURL_CSELECT_IN) && (w->want & CURL_POLL_IN)) ||
                  ((flags & CURL_CSELECT_OUT) && (w->want & CURL_POLL_OUT));
    if (!wanted) return;
    act(w->fd, flags);
    if (w->alive) arm(w);
  }

  void act(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, flags, &running);
    collect_finished();
  }

  void drop_watch(curl_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    it->second->alive = false;
    it->second->descriptor.release();  // cancels the waits; the descriptor stays curl's to close
    watches_.erase(it);
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = transfers_.find(easy);
      if (it == transfers_.end()) {
        curl_multi_remove_handle(multi_, easy);
        continue;
      }
      auto t = it->second;
      transfers_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      t->in_multi = false;
      t->result = rc;
      if (rc == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->response.status);
      complete(t, {});
    }
  }

  void complete(const std::shared_ptr<Transfer>& t, error_code ec) {
    if (t->done) return;
    t->done = true;
    Handler h = std::move(*t->handler);
    t->handler.reset();
    base::Waiters::complete(std::move(h), std::move(t->handler_executor), ec);
  }

  CURLM* multi_ = nullptr;
  std::mutex bind_mutex_;
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::optional<asio::steady_timer> timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

namespace {

std::optional<HttpError> setup(Transfer& t, HttpRequest& req, const HttpOptions& options) {
  t.easy = curl_easy_init();
  if (!t.easy) return HttpError{"couldn't start a transfer"};
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = req.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(req.total_timeout.value_or(options.total_timeout).count()));
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  if (req.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
#ifdef BRUNQ_TEST_BUILD
  if (options.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
  for (const auto& entry : options.resolve) t.resolve = curl_slist_append(t.resolve, entry.c_str());
  if (t.resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve);
#endif
  t.on_chunk = std::move(req.on_chunk);
  t.on_sized_chunk = std::move(req.on_sized_chunk);

  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (h.name.empty() || !valid_header_text(h.name) || h.name.find(':') != std::string::npos ||
        !valid_header_text(h.value))
      return HttpError{"invalid header value for " + (valid_header_text(h.name) ? h.name : std::string("a header"))};
    if (iequals(h.name, "Content-Type")) has_content_type = true;
    std::string line = h.value.empty() ? h.name + ":" : h.name + ": " + h.value;
    t.headers = curl_slist_append(t.headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form-urlencoded type that nobody asked for.
  t.headers = curl_slist_append(t.headers, "Expect:");
  if (!has_content_type && !req.form) t.headers = curl_slist_append(t.headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

  const std::string& m = req.method;
  if (req.form) {
    t.mime = curl_mime_init(e);
    for (const auto& part : req.form->parts()) {
      curl_mimepart* p = curl_mime_addpart(t.mime);
      curl_mime_name(p, part.name.c_str());
      if (part.path) {
        // curl reads the file while it sends the part; its own file name is replaced just below.
        curl_mime_filedata(p, part.path->c_str());
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (req.body) {
    t.body = std::move(*req.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return std::nullopt;
}

}  // namespace

asio::execution_context::id EngineShutdown::id;

void EngineShutdown::shutdown() {
  std::vector<std::shared_ptr<CurlEngine>> live;
  {
    std::lock_guard g(mutex_);
    for (auto& weak : engines_)
      if (auto engine = weak.lock()) live.push_back(std::move(engine));
    engines_.clear();
  }
  for (auto& engine : live) engine->shut_down();
}

}  // namespace detail

HttpClient::HttpClient(HttpOptions options)
    : options_(std::move(options)), engine_(std::make_shared<detail::CurlEngine>()) {
#ifndef BRUNQ_TEST_BUILD
  options_.ca_file.reset();
  options_.resolve.clear();
#endif
}

HttpClient::~HttpClient() = default;

namespace {

// Starts a transfer on the engine's strand. Dropped unrun (its io_context shut down first), it lets go of the
// transfer's handler: that handler owns the coroutine awaiting it, which owns the transfer, and nothing else
// would ever free the two.
struct StartTransfer {
  std::shared_ptr<detail::CurlEngine> engine;
  std::shared_ptr<detail::Transfer> t;
  StartTransfer(std::shared_ptr<detail::CurlEngine> e, std::shared_ptr<detail::Transfer> tr)
      : engine(std::move(e)), t(std::move(tr)) {}
  StartTransfer(StartTransfer&&) noexcept = default;
  StartTransfer& operator=(StartTransfer&&) = delete;
  ~StartTransfer() {
    if (t && !t->done) t->handler.reset();
  }
  void operator()() {
    auto transfer = std::move(t);
    engine->start(transfer);
  }
};

}  // namespace

asio::awaitable<HttpResult> HttpClient::perform(HttpRequest request) {
  auto engine = engine_;  // keeps the engine alive while this transfer runs
  engine->bind(co_await asio::this_coro::executor);
  auto t = std::make_shared<detail::Transfer>();
  if (auto failure = detail::setup(*t, request, options_)) {
    HttpResult refused = std::unexpected(std::move(*failure));
    co_return refused;
  }

  // The initiation holds plain pointers only: g++ 12 may destroy an argument built inside a co_await
  // expression twice, which must not touch a reference count. `engine` and `t` keep both alive meanwhile.
  auto initiation = [e = engine.get(), tp = t.get()](auto handler) {
    auto engine = e->shared_from_this();
    auto t = tp->shared_from_this();
    t->handler_executor = asio::get_associated_executor(handler);
    detail::Handler h(std::move(handler));
    auto slot = h.get_cancellation_slot();
    t->handler.emplace(std::move(h));
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<detail::CurlEngine>(engine), t](asio::cancellation_type) {
        if (auto e = weak.lock()) asio::post(e->strand(), [e, t] { e->abort(t); });
      });
    }
    const auto strand = engine->strand();
    asio::post(strand, StartTransfer{std::move(engine), std::move(t)});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiation, asio::use_awaitable);

  // The result is built as a named value of the exact return type: g++ 12 mishandles co_return of a value
  // that still needs converting.
  HttpResult result;
  if (!t->failure.empty()) {
    result = std::unexpected(HttpError{t->failure});
  } else if (t->result != CURLE_OK) {
    std::string message = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(t->result));
    result = std::unexpected(HttpError{std::move(message)});
  } else {
    result = std::move(t->response);
  }
  co_return result;
}

}  // namespace brunq::api
