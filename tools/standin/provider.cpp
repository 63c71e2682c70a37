/*
 * Runs a WebSocket server on loopback that answers in the message formats of Deepgram and Soniox.
 * One thread runs the io_context; an accepted socket gets its own coroutine, which reads the HTTP
 * upgrade, refuses or accepts it, then loops over frames, firing scripted steps or, in demo mode,
 * measuring loudness and sending made-up transcripts. What happens on a connection goes into its
 * log entry under a mutex, and callers on other threads copy that log or wait for it to change. A
 * script has to be queued before its connection arrives, and the port is known only after start().
 */
#include "standin/provider.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/async_mutex.h"
#include "standin/loopback.h"

namespace brunq::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Audio is taken as 16-bit samples of one channel at this rate; positions are kept as sample
// counts and turned into seconds only for comparing and reporting.
constexpr double kSampleRate = 16000.0;
// Relative to full scale, 32768: -40 dB is a factor of 0.01, so a frame counts as speech when its
// RMS is above about 328.
constexpr double kSpeechDbfs = -40.0;
constexpr double kUtteranceGap = 0.6;        // seconds below the threshold that end an utterance
constexpr double kInterimEvery = 0.48;       // seconds of an utterance between interim results
constexpr double kSilenceAnswerEvery = 5.0;  // seconds of silence between the empty results that answer it

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A Deepgram "Results" message for `text` spoken from `start` to `end` (seconds of the stream).
std::string deepgram_results(const std::string& text, double start, double end, bool is_final) {
  auto words = words_of(text);
  Json list = Json::array();
  const double step = words.empty() ? 0.0 : (end - start) / static_cast<double>(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string bare;
    for (char c : words[i]) {
      // The point is kept so that a number such as "1.2" stays whole; the one that ends a sentence
      // is taken off below, so "3." becomes "3".
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.') bare += static_cast<char>(std::tolower(c));
    }
    if (!bare.empty() && bare.back() == '.') bare.pop_back();
    list.push_back({{"word", bare},
                    {"start", start + step * static_cast<double>(i)},
                    {"end", start + step * static_cast<double>(i + 1)},
                    {"confidence", 0.98},
                    {"punctuated_word", words[i]}});
  }
  Json message = {{"type", "Results"},
                  {"channel_index", {0, 1}},
                  {"duration", end - start},
                  {"start", start},
                  {"is_final", is_final},
                  {"speech_final", is_final},
                  {"channel", {{"alternatives", {{{"transcript", text}, {"confidence", 0.98}, {"words", list}}}}}},
                  {"metadata",
                   {{"request_id", "standin"},
                    {"model_info", {{"name", "standin"}, {"version", "0"}, {"arch", "standin"}}},
                    {"model_uuid", "00000000-0000-0000-0000-000000000000"}}},
                  {"from_finalize", false}};
  return message.dump();
}

std::string deepgram_metadata(double duration) {
  Json message = {{"type", "Metadata"},
                  {"transaction_key", "deprecated"},
                  {"request_id", "standin"},
                  {"sha256", std::string(64, '0')},
                  {"created", "2026-01-01T00:00:00.000Z"},
                  {"duration", duration},
                  {"channels", 1},
                  {"models", Json::array()},
                  {"model_info", Json::object()}};
  return message.dump();
}

// Soniox tokens for `text` from `start` to `end`; a final result ends with the "<end>" token.
std::string soniox_tokens(const std::string& text, double start, double end, bool is_final, double processed) {
  auto words = words_of(text);
  Json tokens = Json::array();
  const double step = words.empty() ? 0.0 : (end - start) / static_cast<double>(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Every token but the first carries its leading space, so joining the token texts gives the
    // sentence back.
    tokens.push_back({{"text", (i == 0 ? "" : " ") + words[i]},
                      {"start_ms", std::llround((start + step * static_cast<double>(i)) * 1000)},
                      {"end_ms", std::llround((start + step * static_cast<double>(i + 1)) * 1000)},
                      {"confidence", 0.97},
                      {"is_final", is_final},
                      {"language", "en"}});
  }
  if (is_final) tokens.push_back({{"text", "<end>"}, {"confidence", 1.0}, {"is_final", true}});
  const auto ms = std::llround(processed * 1000);
  // An interim result reports 0 ms as final, since none of its tokens are settled; a final one
  // reports all audio processed so far.
  Json message = {{"tokens", tokens}, {"final_audio_proc_ms", is_final ? ms : 0}, {"total_audio_proc_ms", ms}};
  return message.dump();
}

// A Soniox answer without tokens: the audio up to `processed` has been heard and holds nothing.
std::string soniox_nothing(double processed) {
  const auto ms = std::llround(processed * 1000);
  Json message = {{"tokens", Json::array()}, {"final_audio_proc_ms", ms}, {"total_audio_proc_ms", ms}};
  return message.dump();
}

std::string soniox_finished(double processed) {
  const auto ms = std::llround(processed * 1000);
  Json message = {{"tokens", Json::array()},
                  {"final_audio_proc_ms", ms},
                  {"total_audio_proc_ms", ms},
                  {"finished", true}};
  return message.dump();
}

// Decodes one key or value of a query string. A percent sign without two hex digits after it is
// kept as it stands: "a%20b+c%zz" becomes "a b c%zz".
std::string form_decode(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string type_of(const std::string& text) {
  // Parsing without exceptions turns bad JSON into a discarded value, which is not an object, so
  // any text that is not a JSON object with a string "type" gives an empty string.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_object() && j.contains("type") && j["type"].is_string()) return j["type"].get<std::string>();
  return {};
}

}  // namespace

// ---- the scripting values -----------------------------------------------------------------------------------

ProviderAction ProviderAction::send_text(std::string text) {
  ProviderAction a;
  a.kind = Kind::text;
  a.text = std::move(text);
  return a;
}
ProviderAction ProviderAction::send_binary(std::string bytes) {
  ProviderAction a;
  a.kind = Kind::binary;
  // The bytes travel in the `text` field too; `kind` alone decides which sort of frame
  // run_actions() sends.
  a.text = std::move(bytes);
  return a;
}
ProviderAction ProviderAction::send_ping() {
  ProviderAction a;
  a.kind = Kind::ping;
  return a;
}
ProviderAction ProviderAction::close(std::uint16_t code, std::string reason) {
  ProviderAction a;
  a.kind = Kind::close;
  a.code = code;
  a.reason = std::move(reason);
  return a;
}
// Ends the TCP connection with no close frame, unlike close(), which goes through the WebSocket
// closing handshake.
ProviderAction ProviderAction::drop_connection() {
  ProviderAction a;
  a.kind = Kind::drop;
  return a;
}
// Holds up the actions after it in the same step. When the step was fired by the read loop,
// reading waits as well.
ProviderAction ProviderAction::wait(std::chrono::milliseconds delay) {
  ProviderAction a;
  a.kind = Kind::delay;
  a.delay = delay;
  return a;
}
ProviderAction ProviderAction::stop_reading() {
  ProviderAction a;
  a.kind = Kind::stop_reading;
  return a;
}

// Header names compare without regard to case, and the first of several equal names wins.
std::optional<std::string> ProviderConnection::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Keys compare exactly, after decoding; the first of several equal keys wins. A key given without
// a value yields an empty string, an absent key yields nothing.
std::optional<std::string> ProviderConnection::query_value(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The pointers lead into this object's `frames`, so they last only as long as it does and as its
// frames are not changed. Do not call this on a temporary copy and keep the result.
std::vector<const ProviderFrame*> ProviderConnection::frames_of(ProviderFrame::Opcode opcode) const {
  std::vector<const ProviderFrame*> out;
  for (const auto& f : frames) {
    if (f.opcode == opcode) out.push_back(&f);
  }
  return out;
}

// ---- the server ---------------------------------------------------------------------------------------------

class Provider::Impl {
 public:
  // `acceptor` is built on `io`, so `io` has to stay declared before it: members are initialized
  // in order of declaration and destroyed in reverse.
  explicit Impl(ProviderOptions o) : options(std::move(o)), acceptor(io) {}

  ProviderOptions options;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  std::thread thread;
  // 0 until start() has bound the socket.
  std::uint16_t bound_port = 0;
  bool running = false;

  // Guards the log, the scripts and the key sets, which the serving thread shares with callers of
  // the public methods.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // One entry per accepted connection, in order of arrival and never removed, so an index stays
  // good for a connection's whole life. A reference does not, because the vector may move its
  // entries when it grows.
  std::vector<ProviderConnection> log;
  // Matched to connections by index: the first script belongs to the first connection, and so on.
  std::vector<ProviderScript> scripts;
  // Used for a connection whose index has no script of its own.
  std::optional<ProviderScript> every_script;
  // Demo mode, used on the serving thread only: which voices the open connections speak in, and the number of
  // final lines said so far.
  std::vector<bool> demo_voices;
  std::uint64_t demo_lines = 0;
  // The keys handshakes carried ("Authorization" values), and those expire_keys() ended.
  std::set<std::string> seen_keys;
  std::set<std::string> expired_keys;

  // Notes the key; true when it has expired.
  bool key_expired(std::string_view authorization) {
    // The key is noted whether or not the handshake then succeeds, so a later expire_keys() covers
    // it in both cases.
    std::lock_guard g(mutex);
    const std::string key(authorization);
    seen_keys.insert(key);
    return expired_keys.contains(key);
  }

  template <typename F>
  void update(std::size_t index, F&& f) {
    // `f` runs with the mutex held, so it must be short and must not call anything that locks it
    // again. The notification wakes wait_for() to test its condition anew.
    std::lock_guard g(mutex);
    f(log[index]);
    changed.notify_all();
  }

  // One accepted WebSocket connection. Lives as long as any of its coroutines.
  template <typename Ws>
  struct Live {
    template <typename... Args>
    explicit Live(Args&&... args) : ws(std::forward<Args>(args)...) {}
    Ws ws;
    // Held across a write, ping or close. The read loop and the timed steps are separate
    // coroutines, and a Beast stream allows only one write at a time.
    base::AsyncMutex writing;
    std::size_t index = 0;
    Clock::time_point accepted;
    std::string protocol;
    ProviderScript script;
    // Shared by fire() and after(); it also sets the next threshold of a repeating audio step.
    std::vector<std::size_t> fired;  // per step, how many times it ran
    bool has_finish_step = false;
    bool stop_reading = false;
    // Set when a scripted drop closes the socket. Coroutines that still hold this object check it
    // before they go on using the stream.
    bool dropped = false;
    // Tells a close the script began from one the client began, and ends repeating timed steps.
    bool sent_close = false;
    bool ended = false;  // serving is over
    std::size_t audio_bytes = 0;
    // demo
    std::optional<std::size_t> voice;  // taken at the first result, given back when the connection ends
    // Samples measured so far. The positions below count on the same scale, from the start of the
    // stream.
    std::uint64_t samples = 0;
    bool in_speech = false;
    std::uint64_t speech_start = 0;
    // The end of the last loud frame, where a final result stops, so the quiet that ended the
    // utterance is not counted as speech.
    std::uint64_t last_loud = 0;
    std::uint64_t last_interim = 0;
    std::uint64_t last_answer = 0;  // the end of the audio the last result answered
  };

  std::chrono::milliseconds since(Clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
  }

  // `text` is taken by value because the write buffer only points at it: the coroutine's own copy
  // lives until the write is done.
  template <typename Ws>
  asio::awaitable<void> send(std::shared_ptr<Live<Ws>> live, std::string text, bool binary = false) {
    auto lock = co_await live->writing.lock();
    // Checked after the lock is taken, since the connection can be dropped while this send waits
    // its turn.
    if (live->dropped) co_return;
    live->ws.text(!binary);
    auto buffer = asio::buffer(text);
    // A failed write is ignored here; the end of the connection is noticed and recorded by the
    // read loop.
    auto result = co_await live->ws.async_write(buffer, asio::as_tuple(asio::use_awaitable));
    (void)result;
  }

  template <typename Ws>
  asio::awaitable<void> run_actions(std::shared_ptr<Live<Ws>> live, std::vector<ProviderAction> actions) {
    for (const auto& action : actions) {
      if (live->dropped) co_return;
      switch (action.kind) {
        case ProviderAction::Kind::text:
          co_await send(live, action.text);
          break;
        case ProviderAction::Kind::binary:
          co_await send(live, action.text, true);
          break;
        case ProviderAction::Kind::ping: {
          auto lock = co_await live->writing.lock();
          const websocket::ping_data payload;
          auto result = co_await live->ws.async_ping(payload, asio::as_tuple(asio::use_awaitable));
          (void)result;
          break;
        }
        case ProviderAction::Kind::close: {
          auto lock = co_await live->writing.lock();
          websocket::close_reason reason;
          reason.code = action.code;
          reason.reason = action.reason;
          // Set before the close is awaited: a read pending in serve() can finish in the meantime,
          // and it looks at this flag to say who closed.
          live->sent_close = true;
          auto result = co_await live->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
          (void)result;
          break;
        }
        case ProviderAction::Kind::drop: {
          // Set before the socket is closed, so the pending read that fails because of it leaves
          // the "dropped" recorded below alone.
          live->dropped = true;
          boost::system::error_code ignored;
          beast::get_lowest_layer(live->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(live->ws).socket().close(ignored);
          update(live->index, [](ProviderConnection& c) { c.ended = "dropped"; });
          break;
        }
        case ProviderAction::Kind::delay: {
          asio::steady_timer timer(io, action.delay);
          auto result = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          (void)result;
          break;
        }
        case ProviderAction::Kind::stop_reading:
          // Only a flag: a read already under way still completes, and the loop in serve() looks
          // at it before the next one.
          live->stop_reading = true;
          break;
      }
    }
  }

  // Runs the steps of this trigger kind that have not run yet (or repeat) and whose condition holds.
  template <typename Ws>
  asio::awaitable<void> fire(std::shared_ptr<Live<Ws>> live, ProviderTrigger::Kind kind) {
    for (std::size_t i = 0; i < live->script.steps.size(); ++i) {
      const auto& step = live->script.steps[i];
      if ((live->fired[i] > 0 && !step.repeat) || step.when.kind != kind) continue;
      // A repeating step fires at each multiple of its size: with 1000 bytes, at 1000, then 2000,
      // then 3000. It runs at most once per call, so a single frame of 3000 bytes fires it once
      // and the following frames catch up.
      if (kind == ProviderTrigger::Kind::audio_bytes && live->audio_bytes < step.when.bytes * (live->fired[i] + 1)) {
        continue;
      }
      // Counted before the actions run, because they can suspend and other coroutines read the
      // count meanwhile.
      ++live->fired[i];
      co_await run_actions(live, step.actions);
    }
  }

  // Runs one timed step in a coroutine of its own, so its waiting never holds up reading. The
  // delay starts anew after the actions finish, so a repeating step's period is its delay plus the
  // time its actions take.
  template <typename Ws>
  asio::awaitable<void> after(std::shared_ptr<Live<Ws>> live, std::size_t step) {
    const auto& s = live->script.steps[step];
    do {
      asio::steady_timer timer(io, s.when.after);
      auto result = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)result;
      // Things may have changed during the wait. A repeating step also stops once serving is over;
      // otherwise its loop would keep the finished connection alive.
      if (live->dropped || (s.repeat && live->ended) || (live->fired[step] > 0 && !s.repeat)) co_return;
      ++live->fired[step];
      co_await run_actions(live, s.actions);
    } while (s.repeat && !live->sent_close);
  }

  double seconds(std::uint64_t samples) const { return static_cast<double>(samples) / kSampleRate; }

  // The words of a demo result. Neither protocol says which source a stream carries, so connections open at the
  // same time speak in different voices, whose words share nothing but digits: a recording's microphone and
  // system streams, both open while both sides talk, never read as echoes of each other. A voice is the first
  // one no open connection holds; final lines are numbered across the provider.
  template <typename Ws>
  std::string demo_text(Live<Ws>& live, bool is_final, double length) {
    if (!live.voice) {
      auto free = std::find(demo_voices.begin(), demo_voices.end(), false);
      // The index is worked out before push_back, which may invalidate the iterator. With no voice
      // free, it equals the old size, which is just where the new entry lands.
      live.voice = static_cast<std::size_t>(free - demo_voices.begin());
      if (free == demo_voices.end()) demo_voices.push_back(true);
      else *free = true;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kVoices{{
        {"Heard {:.1f} seconds", " of speech, line {}."},
        {"Another voice talked for {:.1f} s", ", part {}."},
        {"A third speaker went on {:.1f} sec", " in turn {}."},
    }};
    // The index wraps around the phrases: 0, 1 and 2 pick their own, and 3 picks the first again.
    const auto& [interim, ending] = kVoices[*live.voice % kVoices.size()];
    std::string text = fmt::format(fmt::runtime(interim), length);
    if (is_final) text += fmt::format(fmt::runtime(ending), ++demo_lines);
    return text;
  }

  template <typename Ws>
  void release_voice(Live<Ws>& live) {
    // The slot is only marked free, never erased, since erasing would shift the indexes other
    // connections hold. A connection that never sent a result has no voice to give back.
    if (live.voice && *live.voice < demo_voices.size()) demo_voices[*live.voice] = false;
    live.voice.reset();
  }

  template <typename Ws>
  asio::awaitable<void> demo_result(std::shared_ptr<Live<Ws>> live, bool is_final, std::uint64_t end) {
    const double start = seconds(live->speech_start);
    const double stop = seconds(end);
    // Silence is counted from the audio heard so far, not from `end`: a final result ends at the
    // last loud frame, but the quiet after it has been answered as well.
    live->last_answer = live->samples;
    const std::string text = demo_text(*live, is_final, stop - start);
    if (live->protocol == "deepgram") {
      co_await send(live, deepgram_results(text, start, stop, is_final));
    } else if (live->protocol == "soniox") {
      co_await send(live, soniox_tokens(text, start, stop, is_final, seconds(live->samples)));
    }
  }

  // Measures one audio frame and sends what the utterance it belongs to calls for.
  template <typename Ws>
  asio::awaitable<void> demo_frame(std::shared_ptr<Live<Ws>> live, const std::string& payload) {
    // Two bytes make a sample, low byte first; an odd last byte is left out.
    const std::size_t n = payload.size() / 2;
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto lo = static_cast<unsigned char>(payload[2 * i]);
      const auto hi = static_cast<unsigned char>(payload[2 * i + 1]);
      const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
      sum += static_cast<double>(sample) * sample;
    }
    const double rms = n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
    // The tiny addend keeps the logarithm finite: pure silence comes out at -240 dB instead of
    // minus infinity.
    const double dbfs = 20.0 * std::log10(rms / 32768.0 + 1e-12);
    const std::uint64_t end = live->samples + n;
    const bool loud = n && dbfs > kSpeechDbfs;
    if (loud) {
      if (!live->in_speech) {
        live->in_speech = true;
        // The utterance starts where this frame starts; loudness is judged for the frame as a
        // whole, so its length sets how fine the timing is.
        live->speech_start = live->samples;
        live->last_interim = live->samples;
      }
      live->last_loud = end;
    }
    live->samples = end;
    if (!live->in_speech) {
      // As the services do, silence is answered too: an empty final result for every few seconds of it.
      if (seconds(end - live->last_answer) >= kSilenceAnswerEvery) {
        const double from = seconds(live->last_answer);
        // Moved on before the send, so the next empty result is due five seconds of audio, 80000
        // samples, after this one.
        live->last_answer = end;
        if (live->protocol == "deepgram") co_await send(live, deepgram_results("", from, seconds(end), true));
        if (live->protocol == "soniox") co_await send(live, soniox_nothing(seconds(end)));
      }
      co_return;
    }
    // With frames of 1600 samples, loud from 16000 to 32000, the gap reaches 9600 samples at
    // 41600; the final result then covers 1.0 to 2.0 s. A loud frame cannot end an utterance, as
    // it has just moved `last_loud` to its own end.
    if (seconds(end - live->last_loud) >= kUtteranceGap) {
      live->in_speech = false;
      co_await demo_result(live, true, live->last_loud);
    } else if (loud && seconds(end - live->last_interim) >= kInterimEvery) {
      // In the same example the first interim result goes out at 24000: 8000 samples are 0.5 s,
      // the first frame end past 0.48 s.
      live->last_interim = end;
      co_await demo_result(live, false, end);
    }
  }

  // The answer to a client's end of stream when the script has no finish step. An utterance still
  // open gets its final result first, because the closing message tells the client that no more
  // results follow. The connection stays open and the read loop goes on.
  template <typename Ws>
  asio::awaitable<void> default_finish(std::shared_ptr<Live<Ws>> live) {
    if (options.demo && live->in_speech) {
      live->in_speech = false;
      co_await demo_result(live, true, live->last_loud);
    }
    if (live->protocol == "deepgram") co_await send(live, deepgram_metadata(seconds(live->samples)));
    if (live->protocol == "soniox") co_await send(live, soniox_finished(seconds(live->samples)));
  }

  template <typename Ws>
  asio::awaitable<void> serve(std::shared_ptr<Live<Ws>> live) {
    auto& ws = live->ws;
    const std::size_t index = live->index;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read as plain HTTP, apart from the WebSocket accept, so that it can
    // be logged and then refused or left unanswered.
    auto [read_ec, read_n] = co_await http::async_read(ws.next_layer(), buffer, request,
                                                       asio::as_tuple(asio::use_awaitable));
    if (read_ec) {
      update(index, [&](ProviderConnection& c) { c.ended = "failed: " + read_ec.message(); });
      co_return;
    }
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    // The path alone picks the protocol. A connection on another path is still accepted and
    // logged, but gets no demo results and no default finish.
    live->protocol = path.starts_with("/deepgram") ? "deepgram" : path.starts_with("/soniox") ? "soniox" : "";
    // Recorded before any answer is sent, so the request can be seen in the log even when the
    // handshake is refused or never answered.
    update(index, [&](ProviderConnection& c) {
      c.protocol = live->protocol;
      c.target = target;
      c.path = path;
      if (auto q = target.find('?'); q != std::string::npos) {
        std::string_view query = std::string_view(target).substr(q + 1);
        while (!query.empty()) {
          auto amp = query.find('&');
          std::string_view pair = query.substr(0, amp);
          auto eq = pair.find('=');
          // A pair without "=" becomes a key with an empty value: "a=1&b" gives "a" with "1" and
          // "b" with nothing.
          c.query.emplace_back(form_decode(pair.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
          if (amp == std::string_view::npos) break;
          query.remove_prefix(amp + 1);
        }
      }
      for (const auto& field : request) c.headers.emplace_back(field.name_string(), field.value());
    });

    // Reads and throws away what arrives, because reading is how the client's giving up is
    // noticed. This comes before the key check, so such a handshake does not note its key.
    if (live->script.silent_handshake) {
      char sink[512];
      for (;;) {
        auto [ec, n] = co_await beast::get_lowest_layer(ws).socket().async_read_some(
            asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
      }
      update(index, [](ProviderConnection& c) { c.ended = "not answered"; });
      co_return;
    }
    // A key this provider was told has expired is refused at the handshake, as the services do.
    std::optional<unsigned> refuse_status = live->script.refuse_status;
    // An expired key overrides the status the script asks for.
    if (key_expired(request[http::field::authorization])) refuse_status = 401;
    if (refuse_status) {
      http::response<http::string_body> response{static_cast<http::status>(*refuse_status), request.version()};
      response.set(http::field::content_type, "application/json");
      response.body() = R"({"err_code":"REFUSED","err_msg":"refused by the stand-in"})";
      response.prepare_payload();
      response.keep_alive(false);
      auto written = co_await http::async_write(ws.next_layer(), response, asio::as_tuple(asio::use_awaitable));
      (void)written;
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      update(index, [](ProviderConnection& c) { c.ended = "refused"; });
      co_return;
    }

    auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
      update(index, [&](ProviderConnection& c) { c.ended = "failed: " + accept_ec.message(); });
      co_return;
    }
    // Plain pointers: the stream holding the callback belongs to `live`, and both go before this object.
    ws.control_callback([this, raw = live.get()](websocket::frame_type kind, beast::string_view payload) {
      // The read loop records closes, with their code and reason, when its read fails.
      if (kind == websocket::frame_type::close) return;
      ProviderFrame frame{kind == websocket::frame_type::ping ? ProviderFrame::Opcode::ping
                                                              : ProviderFrame::Opcode::pong,
                          std::string(payload), since(raw->accepted)};
      update(raw->index, [&](ProviderConnection& c) { c.frames.push_back(std::move(frame)); });
    });

    // Timed steps start before the open steps run, so a delay in an open step does not push them
    // back. Their time counts from the accepted handshake, whereas frame times count from the
    // accepted socket.
    for (std::size_t i = 0; i < live->script.steps.size(); ++i) {
      if (live->script.steps[i].when.kind == ProviderTrigger::Kind::after) {
        asio::co_spawn(io, after(live, i), asio::detached);
      }
    }
    // The open steps finish before the first frame is read.
    co_await fire(live, ProviderTrigger::Kind::open);

    for (;;) {
      // Steps run in the previous round, or timed ones meanwhile, may have dropped the connection;
      // its end is already in the log.
      if (live->dropped) co_return;
      if (live->stop_reading) {
        update(index, [](ProviderConnection& c) { c.ended = "stopped reading"; });
        // Holds the connection open, unread, until the stand-in stops.
        asio::steady_timer forever(io, Clock::duration::max());
        auto result = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)result;
        co_return;
      }
      beast::flat_buffer frame_buffer;
      auto [ec, n] = co_await ws.async_read(frame_buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        const bool dropped = live->dropped;
        std::optional<std::pair<std::uint16_t, std::string>> client_close;
        std::string ended;
        if (ec == websocket::error::closed) {
          const auto& reason = ws.reason();
          // Kept only when the client closed first; otherwise the code is just the reply to the
          // provider's own close.
          if (!live->sent_close) client_close.emplace(reason.code, std::string(reason.reason.data(), reason.reason.size()));
          ended = live->sent_close ? "provider closed" : "client closed";
        } else if (ec == asio::error::eof || ec == http::error::end_of_stream ||
                   ec == asio::ssl::error::stream_truncated) {
          // The client went away without a close frame.
          ended = "connection ended";
        } else {
          ended = "failed: " + ec.message();
        }
        if (!dropped) {
          update(index, [&](ProviderConnection& c) {
            c.client_close = client_close;
            c.ended = ended;
          });
        }
        co_return;
      }
      const bool text = ws.got_text();
      std::string payload = beast::buffers_to_string(frame_buffer.data());
      // Takes a copy of the payload, which is still needed below after the frame has moved into
      // the log.
      ProviderFrame frame{text ? ProviderFrame::Opcode::text : ProviderFrame::Opcode::binary, payload,
                          since(live->accepted)};
      update(index, [&](ProviderConnection& c) {
        if (!text) c.audio_bytes += payload.size();
        // Text frames are always kept, but audio only on request; without `keep_audio` just its
        // byte count is logged.
        if (text || options.keep_audio) c.frames.push_back(std::move(frame));
      });
      if (!text) {
        live->audio_bytes += payload.size();
        co_await fire(live, ProviderTrigger::Kind::audio_bytes);
        // Any scripted step turns the demo off for this connection, so scripted answers are not
        // mixed with made-up ones.
        if (options.demo && live->script.steps.empty()) co_await demo_frame(live, payload);
        continue;
      }
      const std::string type = type_of(payload);
      const bool finish = (live->protocol == "deepgram" && type == "CloseStream") ||
                          (live->protocol == "soniox" && payload.empty());
      const bool keepalive = (live->protocol == "deepgram" && type == "KeepAlive") ||
                             (live->protocol == "soniox" && type == "keepalive");
      if (keepalive) co_await fire(live, ProviderTrigger::Kind::keepalive);
      if (finish) {
        // A scripted finish replaces the default answer altogether, even when its step has already
        // run and does not repeat.
        if (live->has_finish_step) {
          co_await fire(live, ProviderTrigger::Kind::finish);
        } else {
          co_await default_finish(live);
        }
      }
    }
  }

  // Sets up one connection from its log entry to its end. Index and script are taken under one
  // lock, and the script is copied, so scripts added later do not change a connection already
  // running. With two scripts queued, the third connection gets the one for every connection, or
  // an empty one if there is none.
  asio::awaitable<void> connection(tcp::socket socket) {
    const auto accepted = Clock::now();
    std::size_t index = 0;
    ProviderScript script;
    {
      std::lock_guard g(mutex);
      index = log.size();
      log.emplace_back();
      if (index < scripts.size()) script = scripts[index];
      else if (every_script) script = *every_script;
    }
    auto prepare = [&](auto& live) {
      live->index = index;
      live->accepted = accepted;
      live->script = script;
      live->fired.assign(script.steps.size(), 0);
      live->has_finish_step = std::any_of(script.steps.begin(), script.steps.end(), [](const ProviderStep& s) {
        return s.when.kind == ProviderTrigger::Kind::finish;
      });
    };
    // The stream type depends on TLS and is fixed at compile time, so each branch builds its own
    // and hands it to the same templates.
    if (tls) {
      using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
      auto live = std::make_shared<Live<Ws>>(std::move(socket), *tls);
      prepare(live);
      auto [ec] = co_await live->ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                 asio::as_tuple(asio::use_awaitable));
      if (ec) {
        update(index, [&](ProviderConnection& c) { c.ended = "failed: " + ec.message(); });
        co_return;
      }
      co_await serve(live);
      // Tells timed steps that are still waiting, and still share `live`, that serving is over.
      live->ended = true;
      release_voice(*live);
    } else {
      using Ws = websocket::stream<beast::tcp_stream>;
      auto live = std::make_shared<Live<Ws>>(std::move(socket));
      prepare(live);
      co_await serve(live);
      live->ended = true;
      release_voice(*live);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // A closed acceptor ends the loop; after another error it goes on to the next connection.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

Provider::Provider(ProviderOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Provider::~Provider() { stop(); }

// Binds and listens before the thread starts, so port() and url() are good on return and a client
// connecting at once waits in the queue. Bad certificate files or a port in use throw here, before
// anything runs. The `running` flag has no lock, so call start() and stop() from one thread.
void Provider::start() {
  auto& im = *impl_;
  if (im.running) return;
  im.tls = server_tls(im.options.cert_file, im.options.key_file);
  im.bound_port = listen_on_loopback(im.acceptor, im.options.port);
  asio::co_spawn(im.io, im.accept_loop(), asio::detached);
  im.running = true;
  // The accept loop is spawned first, as run() returns at once when there is no work. The thread
  // holds its own reference to the Impl.
  im.thread = std::thread([impl = impl_] { impl->io.run(); });
}

void Provider::stop() {
  auto& im = *impl_;
  if (!im.running) return;
  im.running = false;
  // Coroutines are abandoned where they are suspended, so a connection still being served gets no
  // further log updates. The acceptor is closed only after the join, when no other thread can be
  // using it.
  im.io.stop();
  if (im.thread.joinable()) im.thread.join();
  boost::system::error_code ec;
  im.acceptor.close(ec);
}

std::uint16_t Provider::port() const { return impl_->bound_port; }

std::string Provider::url(std::string_view path_and_query) const {
  // The scheme follows the TLS context, which start() creates, so an address asked for earlier has
  // port 0 and no TLS.
  return fmt::format("{}://127.0.0.1:{}{}", impl_->tls ? "wss" : "ws", impl_->bound_port, path_and_query);
}

// Covers the keys seen up to now: later handshakes with them get 401, while open connections go on
// and keys not yet seen are still accepted.
void Provider::expire_keys() {
  std::lock_guard g(impl_->mutex);
  impl_->expired_keys.insert(impl_->seen_keys.begin(), impl_->seen_keys.end());
}

// Scripts are handed out by connection index, counting every connection since the start, so one
// queued after its connection has arrived is never used.
void Provider::script(ProviderScript script) {
  std::lock_guard g(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

void Provider::script_every(ProviderScript script) {
  std::lock_guard g(impl_->mutex);
  impl_->every_script = std::move(script);
}

// Answers a copy, which does not follow later changes.
std::vector<ProviderConnection> Provider::connections() const {
  std::lock_guard g(impl_->mutex);
  return impl_->log;
}

bool Provider::wait_ended(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for(
      [count](const std::vector<ProviderConnection>& log) {
        std::size_t ended = 0;
        // Any recorded end counts, including "refused", "not answered" and "stopped reading",
        // where the socket may still be open.
        for (const auto& c : log) ended += c.ended.empty() ? 0 : 1;
        return ended >= count;
      },
      timeout);
}

// Answers whether `done` held, testing it at once, after each log update and a last time at the
// timeout. It is called with the mutex held, so it must look only at the log it is given: calling
// connections() or another locking method from it would deadlock.
bool Provider::wait_for(const std::function<bool(const std::vector<ProviderConnection>&)>& done,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock g(impl_->mutex);
  return impl_->changed.wait_for(g, timeout, [&] { return done(impl_->log); });
}

}  // namespace brunq::standin
