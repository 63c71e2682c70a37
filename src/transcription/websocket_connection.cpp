#include "transcription/websocket_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <utility>

#include "api/api_client.h"
#include "base/log.h"
#include "base/task_clock.h"
#include "base/waiters.h"
#include "transcription/log_targets.h"
#include "transcription/provider_message.h"

namespace brunq::transcription {

namespace detail {

// A completion handler that Asio treats as the continuation of the work in progress. A send that the socket
// takes at once completes through the runtime's queue: marked so, it is queued on the sending thread and runs
// there once the current handler returns, instead of waking another of the runtime's threads for every frame.
template <typename Handler>
struct ContinuationHandler {
  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

  Handler handler;
};

}  // namespace detail

}  // namespace brunq::transcription

// The wrapped handler's associated executor, allocator and cancellation slot are the handler's own.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, brunq::transcription::detail::ContinuationHandler<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  using Inner = Associator<Handler, DefaultCandidate>;
  using Wrapper = brunq::transcription::detail::ContinuationHandler<Handler>;

  static typename Inner::type get(const Wrapper& h) noexcept { return Inner::get(h.handler); }
  static auto get(const Wrapper& h, const DefaultCandidate& c) noexcept -> decltype(Inner::get(h.handler, c)) {
    return Inner::get(h.handler, c);
  }
};

namespace brunq::transcription {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using Outcome = std::optional<std::string>;

constexpr auto kCloseAllowance = std::chrono::seconds(1);
// Frames in a row that the stream cannot use (not JSON, binary, not shaped like the provider's messages) after
// which it ends as failed, so that the stream task holds back and connects again.
constexpr int kUnusableFrameRun = 5;
// A stalled stream waits for the answers it owes up to this many times its patience (the time without an answer
// that made it stalled), on the task clock: a provider that is only late answers within it.
constexpr int kOwedWaitFactor = 3;

// Adds the block's speech to the stretches of `report`: windows of a frame at the streams' speech gate
// (kSpeechLevel), joined when less than 0.6 s apart.
void note_speech(ConnectionReport& report, std::span<const std::int16_t> block) {
  constexpr double kGate = kSpeechLevel * 32767.0;
  constexpr std::uint64_t kGap = 9600;  // 0.6 s
  for (std::size_t at = 0; at < block.size(); at += kFrameSamples) {
    const auto window = block.subspan(at, std::min(kFrameSamples, block.size() - at));
    double sum = 0.0;
    for (std::int16_t s : window) sum += static_cast<double>(s) * s;
    const std::uint64_t start = report.samples + at;
    const std::uint64_t end = start + window.size();
    if (std::sqrt(sum / static_cast<double>(window.size())) < kGate) continue;
    if (report.speech.empty() || start - report.speech.back().end >= kGap) {
      report.speech.push_back(SpeechStretch{start, end});
    } else {
      report.speech.back().end = end;
    }
  }
}

// Writes the samples as 16-bit little-endian, two bytes each.
void encode_samples(std::span<const std::int16_t> samples, std::uint8_t* out) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto s = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(s & 0xff);
    out[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
  }
}

base::TaskClock& task_clock(const StreamTimings& timings) {
  static base::RealClock real;
  return timings.clock ? *timings.clock : real;
}

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string trim_copy(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// A header value may hold no control byte but TAB.
bool header_value_allowed(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// What the provider sent, or how the receiving side ended.
struct Incoming {
  enum class Kind { text, binary, close, ended, failed } kind;
  std::string text;
};

// What a provider did that the stream could not use, each logged once a stream.
enum class Misstep : std::uint8_t { not_json, binary, wrong_shape, unanswered };

std::string_view misstep_text(Misstep m) {
  switch (m) {
    case Misstep::not_json:
      return "non-JSON text";
    case Misstep::binary:
      return "a binary frame";
    case Misstep::wrong_shape:
      return "a frame of the wrong shape";
    case Misstep::unanswered:
      return "no answer";
  }
  return "";
}

// Everything the helper coroutines of one connection share. All of it is touched only on the connection's
// strand; the helpers hold it by shared pointer, so it outlives whichever of them finishes last.
template <typename Ws>
struct Shared {
  explicit Shared(asio::strand<asio::any_io_executor> s) : strand(s), wake_limit(s), send_timer(s), resolver(s) {}

  // Something arrived: the main loop's wait, if it waits, ends. The woken loop goes on on this thread once the
  // current handler returns (base::Waiters::complete), rather than through a timer's cancellation, which woke
  // another of the runtime's threads for every block of audio.
  void notify() {
    base::Waiters::Completions done;
    std::lock_guard g(waiting_mutex);
    waiting.wake_all(done);
  }

  asio::strand<asio::any_io_executor> strand;
  std::optional<ssl::context> tls;
  std::unique_ptr<Ws> ws;
  std::mutex waiting_mutex;  // the list's own lock (every caller is on the strand, so it is never contended)
  base::Waiters waiting;     // the main loop's parked wait
  asio::steady_timer wake_limit;  // ends the main loop's wait at its time limit
  std::optional<Clock::time_point> wake_limit_at;  // the limit armed and not yet passed
  std::uint64_t wake_limit_generation = 0;
  // Watches the limit of the send (or close) in progress. It stays armed between sends and is moved only when
  // a limit comes before its time: cancelling it after each block woke another of the runtime's threads.
  asio::steady_timer send_timer;
  std::optional<Clock::time_point> send_limit;     // the send in progress, none between sends
  std::optional<Clock::time_point> send_timer_at;  // when the armed timer fires, none when it is not armed
  tcp::resolver resolver;
  asio::cancellation_signal pump_cancel;
  // The sleep on the task clock that wakes the main loop for its next keep-alive check; none when none is in
  // flight. Its signal lives as long as the sleep's completion.
  std::shared_ptr<asio::cancellation_signal> keepalive_sleep;

  std::deque<std::optional<ConnectionAudio>> audio;  // nullopt: the audio channel closed
  std::deque<Incoming> incoming;
  std::optional<error_code> connect_result;
  unsigned declined_status = 0;  // the HTTP status of a declined handshake
  bool pump_done = false;
  std::uint64_t send_timer_generation = 0;
  bool send_timed_out = false;
};

template <typename Ws>
void drop_connection(Shared<Ws>& sh) {
  error_code ignored;
  sh.resolver.cancel();
  beast::get_lowest_layer(*sh.ws).socket().close(ignored);
}

struct Target {
  std::string host;         // for name resolution and TLS checks, without brackets
  std::string port;
  std::string host_header;  // as the URL writes host and port
  std::string path;         // path and query
  bool tls = false;
};

template <typename Ws>
asio::awaitable<void> connect(std::shared_ptr<Shared<Ws>> sh, Target target, std::string authorization) {
  auto [ec, endpoints] = co_await sh->resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    auto [connect_ec, endpoint] =
        co_await beast::get_lowest_layer(*sh->ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    ec = connect_ec;
  }
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    if (!ec) {
      auto& tls = sh->ws->next_layer();
      error_code address_ec;
      asio::ip::make_address(target.host, address_ec);
      // Server names are sent for host names only; certificates are checked against the host either way.
      if (address_ec && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
        ec = error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      if (!ec) {
        tls.set_verify_callback(ssl::host_name_verification(target.host));
        auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        ec = tls_ec;
      }
    }
  }
  if (!ec) {
    // Authorization and the standard handshake headers only: no User-Agent, no subprotocol, no compression.
    sh->ws->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
      request.erase(http::field::user_agent);
      request.set(http::field::authorization, authorization);
    }));
    websocket::response_type response;
    auto [ws_ec] = co_await sh->ws->async_handshake(response, target.host_header, target.path,
                                                    asio::as_tuple(asio::use_awaitable));
    ec = ws_ec;
    if (ec == websocket::error::upgrade_declined) sh->declined_status = response.result_int();
  }
  sh->connect_result = ec;
  sh->notify();
}

// Reads every message into the local queue until the receiving side ends. A Beast read cannot be cancelled and
// resumed, so this one read runs all the time and the main loop takes what it queued between sends.
template <typename Ws>
asio::awaitable<void> read_all(std::shared_ptr<Shared<Ws>> sh) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await sh->ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      Incoming in{Incoming::Kind::failed, {}};
      if (ec == websocket::error::closed) {
        const auto& reason = sh->ws->reason();
        in.kind = Incoming::Kind::close;
        if (reason.code != websocket::close_code::none) {
          in.text = fmt::format("{} {}", static_cast<unsigned>(reason.code), std::string_view(reason.reason));
        }
      } else if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
        in.kind = Incoming::Kind::ended;
      } else {
        in.text = ec.message();
      }
      sh->incoming.push_back(std::move(in));
      sh->notify();
      co_return;
    }
    if (sh->ws->got_text()) {
      sh->incoming.push_back(Incoming{Incoming::Kind::text, beast::buffers_to_string(buffer.data())});
    } else {
      sh->incoming.push_back(Incoming{Incoming::Kind::binary, {}});
    }
    sh->notify();
  }
}

template <typename Ws>
asio::awaitable<void> pump_audio(std::shared_ptr<Shared<Ws>> sh, base::Receiver<ConnectionAudio>& audio) {
  for (;;) {
    auto item = co_await audio.async_recv();
    const bool closed = !item.has_value();
    sh->audio.push_back(std::move(item));
    sh->notify();
    if (closed) co_return;
  }
}

// How long the provider took for its answers of the last kPatienceWindow of the task clock: a run of (arrival,
// wait) with the waits falling, the slowest first. An answer drops every earlier one no slower than itself, which
// can never be the slowest of a later window.
class RecentAnswers {
 public:
  void add(base::TaskClock::Monotonic at, double wait) {
    while (!answers_.empty() && answers_.back().wait <= wait) answers_.pop_back();
    answers_.push_back(Answer{at, wait});
  }
  // The slowest answer that came within the window before `now`; 0 without one.
  double slowest(base::TaskClock::Monotonic now) {
    const auto window = std::chrono::duration_cast<base::TaskClock::Duration>(
        std::chrono::duration<double>(kPatienceWindow));
    while (!answers_.empty() && now - answers_.front().at >= window) answers_.pop_front();
    return answers_.empty() ? 0.0 : answers_.front().wait;
  }

 private:
  struct Answer {
    base::TaskClock::Monotonic at;
    double wait = 0.0;
  };
  std::deque<Answer> answers_;
};

template <typename Ws>
class Connection {
 public:
  Connection(std::shared_ptr<Shared<Ws>> sh, ConnectionSettings settings, TranscriptBuilder& builder,
             base::Sender<SessionEvent>& events, StreamTimings timings, std::string log_name, ConnectionHooks hooks)
      : sh_(std::move(sh)), settings_(std::move(settings)), builder_(builder), events_(events), timings_(timings),
        clock_(task_clock(timings)), random_(std::random_device{}()), log_name_(std::move(log_name)),
        hooks_(std::move(hooks)) {}

  const ConnectionReport& report() const { return report_; }

  // The stretches of speech the provider has given final results for are dropped now and then, so that a long
  // stream keeps only the few it has not answered yet.
  void forget_answered_speech() {
    constexpr std::size_t kKept = 64;
    if (report_.speech.size() < 2 * kKept) return;
    const double answered = std::visit([](const auto& b) { return b.last_end - b.offset; }, builder_);
    const auto answered_samples = static_cast<std::uint64_t>(std::max(0.0, answered) * 16000.0);
    std::erase_if(report_.speech, [&](const SpeechStretch& s) { return s.end <= answered_samples; });
  }

  asio::awaitable<Outcome> run(Target target, std::string authorization, base::Receiver<ConnectionAudio>& audio) {
    auto sh = sh_;
    auto pump_done = [sh](std::exception_ptr) {
      sh->pump_done = true;
      sh->notify();
    };
    asio::co_spawn(sh->strand, pump_audio(sh, audio), asio::bind_cancellation_slot(sh->pump_cancel.slot(), pump_done));
    Outcome outcome = co_await stream(std::move(target), std::move(authorization));
    report_.slowest_answer = recent_.slowest(clock_.monotonic());
    if (auto sleep = std::exchange(sh->keepalive_sleep, nullptr)) sleep->emit(asio::cancellation_type::terminal);
    // The audio channel belongs to the caller: the pump is done with it before this returns.
    sh->pump_cancel.emit(asio::cancellation_type::terminal);
    while (!sh->pump_done) co_await wait_until(std::nullopt);
    pending_.clear();
    pending_samples_ = 0;
    co_return outcome;
  }

 private:
  asio::awaitable<Outcome> stream(Target target, std::string authorization) {
    auto& sh = *sh_;
    // Connecting, while audio collects in `pending`.
    const auto connect_limit = Clock::now() + timings_.network_timeout;
    asio::co_spawn(sh.strand, connect<Ws>(sh_, std::move(target), std::move(authorization)), asio::detached);
    for (;;) {
      const auto now = Clock::now();
      const bool connect_ready = sh.connect_result.has_value() || now >= connect_limit;
      const bool audio_ready = !sh.audio.empty();
      const bool deadline_ready = deadline_ && now >= *deadline_;
      switch (pick({connect_ready, audio_ready, deadline_ready})) {
        case 0: {
          if (!sh.connect_result) {
            drop_connection(sh);
            co_return quiet("timed out connecting");
          }
          if (*sh.connect_result) {
            const std::string reason = sh.connect_result->message();
            drop_connection(sh);
            if (sh.declined_status == 401 || sh.declined_status == 403) {
              report_.key_refused = true;
              co_return quiet(fmt::format("the provider refused the key ({})", sh.declined_status));
            }
            co_return quiet(fmt::format("couldn't connect: {}", reason));
          }
          report_.connected = true;
          co_return co_await streaming();
        }
        case 1:
          intake();
          break;
        case 2:
          base::log::info(log_targets::transcription_stream, "a closing stream didn't connect in time");
          report_.gave_up = true;
          drop_connection(sh);
          co_return std::nullopt;
        default: {
          std::optional<Clock::time_point> until = connect_limit;
          if (deadline_) until = std::min(*until, *deadline_);
          co_await wait_until(until);
        }
      }
    }
  }

  asio::awaitable<Outcome> streaming() {
    if (auto failed = co_await begin_streaming()) co_return co_await failed_send(*failed);
    // The keep-alive check runs on the task clock, the network limits on the real one.
    auto next_check = clock_.monotonic() + timings_.keepalive_check;
    for (;;) {
      const auto clock_now = clock_.monotonic();
      // A closing stream ends at its grace on the real clock, and not before what it owes was waited for.
      const bool grace_over = deadline_ && Clock::now() >= *deadline_;
      const bool deadline_ready = grace_over && (!owed_until_ || clock_now >= *owed_until_);
      std::optional<Outcome> end;
      switch (pick({!sh_->audio.empty(), !sh_->incoming.empty(), clock_now >= next_check, deadline_ready})) {
        case 0:
          end = co_await take_audio();
          break;
        case 1:
          end = co_await take_message();
          break;
        case 2:
          while (next_check <= clock_now) next_check += timings_.keepalive_check;
          end = co_await check_provider(clock_now);
          break;
        case 3:
          base::log::info(log_targets::transcription_stream, "a closing stream didn't finish in time");
          report_.gave_up = true;
          co_return co_await ending(std::nullopt);
        default:
          arm_keepalive_sleep(next_check);
          // Past the grace, what is owed is waited for on the task clock, which the keep-alive check watches.
          co_await wait_until(grace_over ? std::nullopt : deadline_);
      }
      if (end) co_return std::move(*end);
    }
  }

  // The provider is reached: its messages are read from now on, and the config and the audio collected while
  // connecting go out (the finish message too, for a stream already closing). The text of a failed send.
  asio::awaitable<std::optional<std::string>> begin_streaming() {
    last_sent_ = clock_.monotonic();
    last_heard_ = last_sent_;
    streaming_since_ = last_sent_;
    asio::co_spawn(sh_->strand, read_all<Ws>(sh_), asio::detached);
    if (settings_.config) {
      if (auto failed = co_await send_text(*settings_.config)) co_return failed;
    }
    if (auto failed = co_await send_frames()) co_return failed;
    if (closing_) co_return co_await send_text(settings_.close);
    co_return std::nullopt;
  }

  // One item of the audio channel: its whole frames go out, and the finish message once the finish mark came. The
  // outcome, when the stream ended.
  asio::awaitable<std::optional<Outcome>> take_audio() {
    const bool started_closing = intake();
    if (auto failed = co_await send_frames()) co_return co_await failed_send(*failed);
    if (started_closing) {
      if (auto failed = co_await send_text(settings_.close)) co_return co_await failed_send(*failed);
    }
    co_return std::nullopt;
  }

  // One message of the provider, or the end of its side; the outcome, when the stream ended.
  asio::awaitable<std::optional<Outcome>> take_message() {
    Incoming in = std::move(sh_->incoming.front());
    sh_->incoming.pop_front();
    if (auto end = receive(std::move(in))) co_return co_await ending(quiet_optional(std::move(*end)));
    co_return std::nullopt;
  }

  // The periodic check: a provider silent for the patience has stalled the stream (without the stall hook, ended
  // it); an idle connection gets a keep-alive. The outcome, when the stream ended.
  asio::awaitable<std::optional<Outcome>> check_provider(base::TaskClock::Monotonic clock_now) {
    const double waited = patience(clock_now);
    if (!closing_ && unanswered_samples_ >= samples_in(waited) && clock_now - last_heard_ >= duration_of(waited)) {
      stalled_after_ = waited;
      note(Misstep::unanswered);
      std::string what = fmt::format("the vendor answered nothing for {:.0f} s", waited);
      if (!hooks_.stalled) co_return co_await ending(Outcome(std::move(what)));
      // A provider may be late rather than gone: the stream asks it to finish and waits for what it owes, while
      // the stream that replaces it carries the audio on.
      stall(std::move(what), clock_now);
      if (auto failed = co_await send_text(settings_.close)) co_return co_await failed_send(*failed);
      co_return std::nullopt;
    }
    if (clock_now - last_sent_ >= timings_.keepalive_idle) {
      if (auto failed = co_await send_text(settings_.keepalive)) co_return co_await failed_send(*failed);
    }
    co_return std::nullopt;
  }

  // The patience, in seconds: the time without an answer, and the audio sent meanwhile, after which the stream has
  // stalled. Twice the slowest answer of the last kPatienceWindow, and for the window's first stretch at least
  // the patience the stream started with; never below the shortest, nor above kLongestPatience.
  double patience(base::TaskClock::Monotonic now) {
    double waited = std::max(timings_.unanswered_limit, 2.0 * recent_.slowest(now));
    if (now - streaming_since_ < duration_of(kPatienceWindow)) waited = std::max(waited, timings_.patience);
    return std::max(0.0, std::min(waited, std::max(kLongestPatience, timings_.unanswered_limit)));
  }
  static base::TaskClock::Duration duration_of(double seconds) {
    return std::chrono::duration_cast<base::TaskClock::Duration>(std::chrono::duration<double>(seconds));
  }
  static std::size_t samples_in(double seconds) { return static_cast<std::size_t>(seconds * 16000.0); }  // 16 kHz

  // The stream stalled: it takes no more audio (what was not sent goes with the replay of the stream that
  // replaces it) and waits for what the provider owes.
  void stall(std::string what, base::TaskClock::Monotonic now) {
    closing_ = true;
    stalled_ = true;
    const double offset = std::visit([](const auto& b) { return b.offset; }, builder_);
    report_.cut_at = offset + static_cast<double>(report_.samples - pending_samples_) / 16000.0;
    pending_.clear();
    pending_offset_ = 0;
    pending_samples_ = 0;
    deadline_ = Clock::now() + timings_.closing_grace;
    owed_until_ = now + kOwedWaitFactor * duration_of(stalled_after_);
    hooks_.stalled(std::move(what), recent_.slowest(now));
  }

  // What one provider message or the end of the receiving side means: nullopt to go on, else the end with its
  // outcome (itself optional: a clean end).
  std::optional<Outcome> receive(Incoming in) {
    switch (in.kind) {
      case Incoming::Kind::text: {
        const double waited = heard();
        MessageOutcome out = parse_provider_message(builder_, in.text);
        if (out.unreadable) {
          return unusable(*out.unreadable == Unreadable::not_json ? Misstep::not_json : Misstep::wrong_shape);
        }
        unusable_run_ = 0;
        if (stalled_) drop_cut_lines(report_, out.segments);
        if (hooks_.filter) hooks_.filter(out.segments);
        send_segments(events_, std::move(out.segments));
        if (out.error) return Outcome(std::move(out.error));
        if (out.finished) return Outcome();
        if (out.metadata && closing_) return Outcome();
        // Only an answer to the audio tells how late the provider is: the one to the finish message comes at
        // once from a provider that ignored the audio.
        answered(waited);
        return std::nullopt;
      }
      case Incoming::Kind::binary:
        (void)heard();
        return unusable(Misstep::binary);
      case Incoming::Kind::close:
        return Outcome(trim_copy(fmt::format("the vendor closed the stream {}", in.text)));
      case Incoming::Kind::ended:
        return Outcome("the connection ended");
      case Incoming::Kind::failed:
        return Outcome(std::move(in.text));
    }
    return std::nullopt;
  }

  // Something came from the provider: it has not gone silent. Answers how long that took, in seconds.
  double heard() {
    const auto at = clock_.monotonic();
    const double waited = std::chrono::duration<double>(at - last_heard_).count();
    last_heard_ = at;
    unanswered_samples_ = 0;
    return waited;
  }

  // An answer to the audio came, `waited` seconds after the one before: the slowest is noted, and the first
  // after a stall reported.
  void answered(double waited) {
    recent_.add(clock_.monotonic(), waited);
    if (stalled_ && !answered_late_) {
      answered_late_ = true;
      if (hooks_.answered_late) hooks_.answered_late(waited);
    }
  }

  // A frame the stream cannot use: the end once a run of them has come.
  std::optional<Outcome> unusable(Misstep what) {
    note(what);
    if (++unusable_run_ < kUnusableFrameRun) return std::nullopt;
    return Outcome(fmt::format("the vendor sent {} unusable frames in a row, the last {}", unusable_run_,
                               misstep_text(what)));
  }

  // Logs what the provider did, the first time this stream sees it.
  void note(Misstep what) {
    const auto bit = static_cast<unsigned>(1u << static_cast<unsigned>(what));
    if (noted_ & bit) return;
    noted_ |= bit;
    if (what == Misstep::unanswered) {
      base::log::warn(log_targets::transcription_stream,
                      "{}: the provider answered nothing for {:.0f} s while audio went out", log_name_,
                      stalled_after_);
    } else {
      base::log::warn(log_targets::transcription_stream, "{}: the provider sent {} (logged once a stream)", log_name_,
                      misstep_text(what));
    }
  }

  // The close frame without status code, allowing a second for it; then the connection is dropped.
  asio::awaitable<Outcome> ending(Outcome outcome) {
    auto& sh = *sh_;
    arm_send_timer(Clock::now() + kCloseAllowance);
    const websocket::close_reason no_status;
    // Whatever the close answers is ignored.
    auto closed = co_await sh.ws->async_close(no_status, asio::as_tuple(asio::use_awaitable));
    (void)closed;
    sh.send_limit.reset();
    sh.send_timer_at.reset();
    sh.send_timer.cancel();
    drop_connection(sh);
    co_return outcome;
  }

  // The end after a failed send. Beast aborts a write in flight once a read has failed, so a provider that ends
  // the connection right after taking a frame can fail its send: then what ended the receiving side is the
  // outcome, whichever of the two completions ran first, and what the provider sent before it is taken.
  asio::awaitable<Outcome> failed_send(std::string text) {
    auto& sh = *sh_;
    drop_connection(sh);
    if (!send_aborted_) co_return quiet(std::move(text));
    for (;;) {
      while (!sh.incoming.empty()) {
        Incoming in = std::move(sh.incoming.front());
        sh.incoming.pop_front();
        if (auto end = receive(std::move(in))) co_return quiet_optional(std::move(*end));
      }
      co_await wait_until(std::nullopt);
    }
  }

  Outcome quiet(std::string text) const { return closing_ ? Outcome() : Outcome(std::move(text)); }
  Outcome quiet_optional(Outcome outcome) const { return closing_ ? Outcome() : std::move(outcome); }

  // Applies one item of the audio channel; true when it started closing.
  bool intake() {
    auto item = std::move(sh_->audio.front());
    sh_->audio.pop_front();
    if (item) {
      if (auto* block = std::get_if<std::vector<std::int16_t>>(&*item)) {
        if (!closing_ && !block->empty()) {
          pending_samples_ += block->size();
          note_speech(report_, *block);
          report_.samples += block->size();
          forget_answered_speech();
          pending_.push_back(std::move(*block));
        }
        return false;
      }
    }
    const auto* mark = item ? std::get_if<FinishMark>(&*item) : nullptr;
    const std::chrono::milliseconds owed = mark ? mark->owed_wait : std::chrono::milliseconds(0);
    if (closing_) {
      // A stalled stream told that its stream task has finished: it waits the grace and at most `owed` more.
      if (stalled_ && mark && !finish_told_) {
        finish_told_ = true;
        deadline_ = Clock::now() + timings_.closing_grace;
        owed_until_ = std::min(*owed_until_, clock_.monotonic() + owed);
      }
      return false;
    }
    closing_ = true;
    deadline_ = Clock::now() + timings_.closing_grace;
    if (owed > std::chrono::milliseconds(0)) owed_until_ = clock_.monotonic() + owed;
    return true;
  }

  // Sends the whole frames waiting (closing: also the shorter rest), each put together from the blocks as they
  // came, so that audio is never copied whole again on its way out.
  asio::awaitable<std::optional<std::string>> send_frames() {
    while (pending_samples_ >= kFrameSamples || (closing_ && pending_samples_ > 0)) {
      const std::size_t n = std::min(kFrameSamples, pending_samples_);
      frame_.resize(n * 2);
      for (std::size_t filled = 0; filled < n;) {
        const auto& front = pending_.front();
        const std::size_t m = std::min(n - filled, front.size() - pending_offset_);
        encode_samples(std::span<const std::int16_t>(front).subspan(pending_offset_, m), frame_.data() + 2 * filled);
        filled += m;
        pending_offset_ += m;
        if (pending_offset_ == front.size()) {
          pending_.pop_front();
          pending_offset_ = 0;
        }
      }
      pending_samples_ -= n;
      if (auto failed = co_await send(false, frame_.data(), frame_.size())) co_return failed;
      unanswered_samples_ += n;
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> send_text(const std::string& text) {
    return send(true, text.data(), text.size());
  }

  // One message, within `deadline` while closing and `network_timeout` otherwise; nullopt when it went out.
  asio::awaitable<std::optional<std::string>> send(bool text, const void* data, std::size_t size) {
    auto& sh = *sh_;
    // While the provider is waited for past the grace, a send has the usual time.
    const auto limit = closing_ && !owed_until_ ? *deadline_ : Clock::now() + timings_.network_timeout;
    sh.send_timed_out = false;
    arm_send_timer(limit);
    sh.ws->text(text);
    const auto buffer = asio::buffer(data, size);
    // Named first (base/coro.h).
    auto initiation = [&ws = *sh.ws, buffer](auto handler) {
      ws.async_write(buffer, detail::ContinuationHandler<decltype(handler)>{std::move(handler)});
    };
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] =
        co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(initiation, token);
    sh.send_limit.reset();
    if (sh.send_timed_out) co_return std::string("timed out sending");
    send_aborted_ = ec == asio::error::operation_aborted;
    if (ec) co_return fmt::format("couldn't send: {}", ec.message());
    last_sent_ = clock_.monotonic();
    co_return std::nullopt;
  }

  // At `limit` the socket is closed, which fails the operation in progress.
  void arm_send_timer(Clock::time_point limit) {
    sh_->send_limit = limit;
    if (sh_->send_timer_at && *sh_->send_timer_at <= limit) return;  // it fires first and then looks again
    start_send_timer(sh_, limit);
  }

  static void start_send_timer(const std::shared_ptr<Shared<Ws>>& sh, Clock::time_point at) {
    sh->send_timer_at = at;
    const std::uint64_t generation = ++sh->send_timer_generation;
    sh->send_timer.expires_at(at);
    std::weak_ptr<Shared<Ws>> weak = sh;
    sh->send_timer.async_wait([weak, generation](error_code ec) {
      auto shared = weak.lock();
      if (ec || !shared || shared->send_timer_generation != generation) return;
      shared->send_timer_at.reset();
      if (!shared->send_limit) return;  // between sends: armed again by the next one
      if (Clock::now() < *shared->send_limit) {
        start_send_timer(shared, *shared->send_limit);
        return;
      }
      shared->send_timed_out = true;
      drop_connection(*shared);
    });
  }

  // Makes the main loop wake at `at` of the task clock. One sleep is in flight at a time: the check time only moves
  // on, so the one in flight ends no later than `at`, and once it has woken the loop arms the next.
  void arm_keepalive_sleep(base::TaskClock::Monotonic at) {
    auto& sh = *sh_;
    if (sh.keepalive_sleep) return;
    auto signal = std::make_shared<asio::cancellation_signal>();
    sh.keepalive_sleep = signal;
    std::weak_ptr<Shared<Ws>> weak = sh_;
    asio::co_spawn(sh.strand, base::sleep_until_monotonic(clock_, at),
                   asio::bind_cancellation_slot(signal->slot(), [weak, signal](std::exception_ptr) {
                     auto shared = weak.lock();
                     if (!shared || shared->keepalive_sleep != signal) return;  // cancelled
                     shared->keepalive_sleep.reset();
                     shared->notify();
                   }));
  }

  // Waits until notify(), `until` or a cancellation of the caller. The limit's timer is armed again only when
  // the limit changes, not for every wait.
  asio::awaitable<void> wait_until(std::optional<Clock::time_point> until) {
    auto& sh = *sh_;
    const Clock::time_point at = until ? *until : Clock::time_point::max();
    if (sh.wake_limit_at != at) {
      sh.wake_limit_at = at;
      const std::uint64_t generation = ++sh.wake_limit_generation;
      sh.wake_limit.expires_at(at);
      std::weak_ptr<Shared<Ws>> weak = sh_;
      sh.wake_limit.async_wait([weak, generation](error_code ec) {
        auto shared = weak.lock();
        if (ec || !shared || shared->wake_limit_generation != generation) return;
        shared->wake_limit_at.reset();
        shared->notify();
      });
    }
    auto shared = sh_;
    auto initiation = [shared](auto handler) {
      std::lock_guard g(shared->waiting_mutex);
      shared->waiting.park(std::move(handler), shared->waiting_mutex);
    };
    const auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(error_code)>(initiation, token);
  }

  // One of the ready branches, chosen at random so that none has priority; -1 when none is ready.
  int pick(std::initializer_list<bool> ready) {
    int count = 0;
    for (bool r : ready) count += r ? 1 : 0;
    if (count == 0) return -1;
    int chosen = std::uniform_int_distribution<int>(0, count - 1)(random_);
    int index = 0;
    for (bool r : ready) {
      if (r && chosen-- == 0) return index;
      ++index;
    }
    return -1;
  }

  std::shared_ptr<Shared<Ws>> sh_;
  ConnectionSettings settings_;
  TranscriptBuilder& builder_;
  base::Sender<SessionEvent>& events_;
  StreamTimings timings_;
  base::TaskClock& clock_;
  std::minstd_rand random_;

  // Audio not yet sent: blocks as they came, the first from `pending_offset_` on.
  std::deque<std::vector<std::int16_t>> pending_;
  std::size_t pending_offset_ = 0;
  std::size_t pending_samples_ = 0;
  std::vector<std::uint8_t> frame_;  // the frame being sent
  bool closing_ = false;
  bool send_aborted_ = false;  // the last send failed as aborted by the stream, not by the socket
  std::optional<Clock::time_point> deadline_;
  base::TaskClock::Monotonic last_sent_{};
  std::string log_name_;
  base::TaskClock::Monotonic last_heard_{};  // the last frame from the provider, or the start of streaming
  std::size_t unanswered_samples_ = 0;       // sent since then
  int unusable_run_ = 0;                     // unusable frames since the last usable one
  ConnectionReport report_;
  unsigned noted_ = 0;                       // the missteps logged, one bit each
  ConnectionHooks hooks_;
  RecentAnswers recent_;
  base::TaskClock::Monotonic streaming_since_{};  // the handshake went through
  double stalled_after_ = 0.0;   // the patience the provider's silence outlasted, seconds
  bool stalled_ = false;         // the provider answered nothing for the patience; closing since
  bool answered_late_ = false;   // stalled, and an answer came since
  bool finish_told_ = false;     // stalled, and then the finish mark came
  // Closing: the task-clock time up to which the answers still owed are waited for; none: the grace alone.
  std::optional<base::TaskClock::Monotonic> owed_until_;
};

template <typename Ws>
asio::awaitable<Outcome> run_on(asio::strand<asio::any_io_executor> strand, Target target, std::string authorization,
                                ConnectionSettings settings, base::Receiver<ConnectionAudio>& audio,
                                TranscriptBuilder& builder, base::Sender<SessionEvent>& events,
                                StreamTimings timings, std::string log_name, ConnectionReport* report,
                                ConnectionHooks hooks) {
  auto sh = std::make_shared<Shared<Ws>>(strand);
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    try {
      sh->tls.emplace(ssl::context::tls_client);
      sh->tls->set_default_verify_paths();
      if (auto ca = api::default_http_options().ca_file) sh->tls->load_verify_file(*ca);
      sh->tls->set_verify_mode(ssl::verify_peer);
    } catch (const boost::system::system_error& e) {
      co_return fmt::format("couldn't connect: {}", e.code().message());
    }
    sh->ws = std::make_unique<TlsWs>(strand, *sh->tls);
  } else {
    sh->ws = std::make_unique<PlainWs>(strand);
  }
  websocket::permessage_deflate no_compression;
  no_compression.client_enable = false;
  no_compression.server_enable = false;
  sh->ws->set_option(no_compression);
  // The limits are this connection's own: the connect limit, the send limits and the close allowance.
  const websocket::stream_base::timeout no_timeouts{websocket::stream_base::none(), websocket::stream_base::none(),
                                                    false};
  sh->ws->set_option(no_timeouts);

  Connection<Ws> connection(sh, std::move(settings), builder, events, timings, std::move(log_name), std::move(hooks));
  Outcome outcome = co_await connection.run(std::move(target), std::move(authorization), audio);
  if (report) *report = connection.report();
  co_return outcome;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> split_audio_frames(std::vector<std::int16_t>& pending, bool flush) {
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t taken = 0;
  while (pending.size() - taken >= kFrameSamples || (flush && taken < pending.size())) {
    const std::size_t n = std::min(kFrameSamples, pending.size() - taken);
    std::vector<std::uint8_t> frame(n * 2);
    encode_samples(std::span<const std::int16_t>(pending).subspan(taken, n), frame.data());
    frames.push_back(std::move(frame));
    taken += n;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
  return frames;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.size() == 9) {
    std::string lowered(host);
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "localhost") return true;
  }
  error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

asio::awaitable<Outcome> run_websocket(ConnectionSettings settings, base::Receiver<ConnectionAudio>& audio,
                                       TranscriptBuilder& builder, base::Sender<SessionEvent>& events,
                                       StreamTimings timings, std::string log_name, ConnectionReport* report,
                                       ConnectionHooks hooks) {
  // The opening request. Texts from here on name the problem, never the address (its query may hold a key).
  auto parsed = boost::urls::parse_uri(settings.url);
  if (!parsed) co_return fmt::format("the stream's address is not a WebSocket URL: {}", parsed.error().message());
  const boost::urls::url_view& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) {
    co_return std::string("the stream's address is not a WebSocket URL: no host");
  }
  std::string authorization = fmt::format("Bearer {}", settings.token);
  if (!header_value_allowed(authorization)) co_return std::string("the key can't be sent as a header");

  Target target;
  std::string scheme(url.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "ws" && scheme != "wss") co_return std::string("couldn't connect: not a ws or wss address");
  target.tls = scheme == "wss";
  if (url.host_type() == boost::urls::host_type::ipv6) {
    target.host = url.host_ipv6_address().to_string();
  } else {
    target.host = url.host_address();
  }
  // Without TLS the key would travel in clear: "ws" is for this computer only.
  if (!target.tls && !is_loopback_host(target.host)) {
    co_return std::string("couldn't connect: an unencrypted stream may only go to this computer");
  }
  target.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : (target.tls ? "443" : "80");
  target.host_header = std::string(url.encoded_host_and_port());
  target.path = std::string(url.encoded_path());
  if (target.path.empty()) target.path = "/";
  if (url.has_query()) target.path += "?" + std::string(url.encoded_query());

  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  if (target.tls) {
    auto op = asio::co_spawn(strand,
                             run_on<TlsWs>(strand, std::move(target), std::move(authorization), std::move(settings),
                                           audio, builder, events, timings, std::move(log_name), report,
                                           std::move(hooks)),
                             asio::use_awaitable);
    co_return co_await std::move(op);
  }
  auto op = asio::co_spawn(strand,
                           run_on<PlainWs>(strand, std::move(target), std::move(authorization), std::move(settings),
                                           audio, builder, events, timings, std::move(log_name), report,
                                           std::move(hooks)),
                           asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace brunq::transcription
