// A stand-in speech provider on 127.0.0.1: a WebSocket server that speaks the Deepgram and Soniox live protocols
// (the path picks one: "/deepgram..." or "/soniox..."), answering in the services' own message shapes.
//
// Every connection is recorded: the request target and query, the handshake headers in order, every frame with
// its time since the connection was accepted, the client's close frame and how the connection ended. Nothing
// unknown is refused. The n-th connection follows the n-th script, if one was given; without a script (or a
// finish step) a stream is ended as the services end it after the finish message: Deepgram sends "Metadata",
// Soniox a message with "finished": true.
//
// Demo mode makes a development run show live text without recognising anything: a stretch of audio frames
// above about -40 dBFS, ended by 0.6 s below it, is an utterance; while it lasts interim results grow, and at its
// end a final line says how long it was ("Heard 2.4 seconds of speech."), timed to that stretch. Every 5 s of
// silence get an empty result, as the services answer silence too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brunq::standin {

struct ProviderTrigger {
  enum class Kind {
    open,         // right after the handshake
    audio_bytes,  // once the binary frames received add up to `bytes`
    finish,       // on the finish message (Deepgram "CloseStream", Soniox an empty text frame)
    keepalive,    // on a keep-alive message
    after,        // `after` from the handshake
  };
  Kind kind = Kind::open;
  std::size_t bytes = 0;
  std::chrono::milliseconds after{0};
};

struct ProviderAction {
  enum class Kind { text, binary, ping, close, drop, delay, stop_reading };
  Kind kind = Kind::text;
  std::string text;            // text and binary: the message
  std::uint16_t code = 0;      // close: the status code; 0 sends a close frame without one
  std::string reason;          // close
  std::chrono::milliseconds delay{0};

  static ProviderAction send_text(std::string text);
  static ProviderAction send_binary(std::string bytes);
  static ProviderAction send_ping();
  static ProviderAction close(std::uint16_t code, std::string reason = {});
  static ProviderAction drop_connection();  // closes the TCP connection without a close frame
  static ProviderAction wait(std::chrono::milliseconds delay);
  static ProviderAction stop_reading();     // reads no further frame
};

// Each step runs once, at its trigger's first occasion; with `repeat`, at every occasion (every `bytes` of audio
// for audio_bytes, every `after` for after).
struct ProviderStep {
  ProviderTrigger when;
  std::vector<ProviderAction> actions;
  bool repeat = false;
};

struct ProviderScript {
  std::optional<unsigned> refuse_status;  // answer the handshake with this HTTP status
  bool silent_handshake = false;          // read the handshake request and never answer it
  std::vector<ProviderStep> steps;
};

struct ProviderFrame {
  enum class Opcode { text, binary, ping, pong };
  Opcode opcode = Opcode::text;
  std::string payload;
  std::chrono::milliseconds at{0};  // since the connection was accepted
};

struct ProviderConnection {
  std::string protocol;  // "deepgram", "soniox" or empty
  std::string target;    // as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::vector<ProviderFrame> frames;
  std::size_t audio_bytes = 0;  // in all binary frames received, also when they are not kept
  std::optional<std::pair<std::uint16_t, std::string>> client_close;  // code 0: no status code
  std::string ended;  // empty while open; "client closed", "provider closed", "connection ended", "dropped",
                      // "refused", "not answered", "stopped reading" or "failed: {reason}"

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first
  std::optional<std::string> query_value(std::string_view key) const;
  std::vector<const ProviderFrame*> frames_of(ProviderFrame::Opcode opcode) const;
};

struct ProviderOptions {
  std::uint16_t port = 0;  // 0: a free port
  bool demo = false;
  // wss when both are set (PEM files).
  std::optional<std::filesystem::path> cert_file;
  std::optional<std::filesystem::path> key_file;
  // Keep every binary frame in the log; without, only their bytes are counted, so that a long run stays small.
  bool keep_audio = true;
};

class Provider {
 public:
  explicit Provider(ProviderOptions options = {});
  ~Provider();  // stops
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own. Throws when it cannot bind or load the certificate.
  void start();
  void stop();
  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" (wss with TLS) followed by `path_and_query`.
  std::string url(std::string_view path_and_query) const;

  // The script of the next connection without one (thread-safe).
  void script(ProviderScript script);
  // The script of every later connection that script() gave none (thread-safe): a provider that misbehaves the
  // same way on every stream.
  void script_every(ProviderScript script);
  // Every key a handshake has carried so far has expired: a handshake with one of them is answered 401, as the
  // services refuse an expired key. Keys not seen yet are taken.
  void expire_keys();
  std::vector<ProviderConnection> connections() const;
  // Waits until `count` connections have ended; false at the time-out.
  bool wait_ended(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for the connections so far; false at the time-out.
  bool wait_for(const std::function<bool(const std::vector<ProviderConnection>&)>& done,
                std::chrono::milliseconds timeout) const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brunq::standin
