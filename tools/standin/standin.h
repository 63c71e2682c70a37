// A stand-in for the maker's service on 127.0.0.1, for tests and for `make run`.
//
// Answers are scripted per route (method + path without query): status, headers, JSON or text body, a delay,
// a hold at a named gate until the test releases it, a chunked stream of given pieces, or a dropped connection
// (after the request, or mid-request before its body). Every request to "/v1" is logged in arrival order. The
// stand-in also issues JWT-shaped session tokens and keeps track of which are valid, so a route can demand a
// valid access (or refresh) token and "/v1/auth/refresh" rotates tokens as the service would.
//
// The browser sign-in is served in every mode: GET "/v1/auth/{sso,apple,google}/start" keeps the query's
// code_challenge and redirects to the application's "auth" link with a one-time code, which POST
// "/v1/auth/handoff" exchanges for a new session only together with a code_verifier whose S256 is that
// challenge.
//
// The control routes live outside "/v1", under "/__standin/" (see control_routes_help()).
#pragma once

#include <nlohmann/json.hpp>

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

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<nlohmann::json> json;  // the body as JSON (Content-Type application/json unless set)
  std::optional<std::string> body;     // the body as given; wins over `json`
  std::chrono::milliseconds delay{0};  // before the answer starts
  // When set: the answer waits at this gate (after `delay`) until Standin::release lets it go, so a test can act
  // while a request is surely in flight. A slow service is `delay`; a hold is for ordering.
  std::string hold;
  std::vector<std::string> chunks;     // when set: a chunked answer made of these pieces, in order
  std::chrono::milliseconds chunk_delay{0};  // before each piece
  std::string chunk_hold;              // when set: each piece waits at this gate (after `chunk_delay`)
  bool drop = false;                   // close the connection instead of answering; with `chunks`: after
                                       // the pieces, instead of the last chunk
  // The Content-Length announced instead of the body's own size (the body is sent as it is, and the
  // connection closed after it): a server that promises more than it sends.
  std::optional<std::uint64_t> announced_length;
  // Close the connection as soon as the request's head has arrived, without reading its body: a client still
  // sending (an upload) sees the connection break mid-request. The request is logged without its body.
  bool drop_mid_request = false;
  // Run as the answer leaves, after its delay and hold: what the service does with a request it has received
  // but not yet applied (a live push applied late, after a later request). Not part of the JSON form.
  std::function<void()> on_answer;

  static Reply with_json(unsigned status, nlohmann::json body);
  static Reply with_text(unsigned status, std::string body);
  static Reply dropped();
  static Reply dropped_mid_request();
  // {"status", "headers": {name: value}, "json", "body", "delay_ms", "hold", "chunks", "chunk_delay_ms",
  //  "chunk_hold", "drop", "announced_length", "drop_mid_request"}
  static Reply from_json(const nlohmann::json& j);
  nlohmann::json to_json() const;
};

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // empty when the part named none
  std::size_t size = 0;
  std::string data;
};

struct LoggedRequest {
  std::string method;
  std::string path;   // as sent, percent-escapes kept, without the query
  std::string query;  // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::optional<nlohmann::json> json;  // the body, when it was sent as JSON and parses
  std::vector<Part> parts;             // the parts of a multipart/form-data body, in order
  unsigned status = 0;                 // the status it was answered with; 0 while unanswered or when dropped

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The bearer token of "Authorization", if any.
  std::optional<std::string> bearer() const;
  nlohmann::json to_json() const;
};

// Which token a route demands; a request without a valid one gets 401.
enum class Auth { none, access, refresh };

using Handler = std::function<Reply(const LoggedRequest&)>;

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
};

struct Options {
  std::uint16_t port = 0;  // 0: a free port
  bool demo = false;       // default answers for the sign-in flows, refresh, state, features,
                           // analytics batches, the device sign-out and two workspaces to switch between,
                           // transcription sessions, meeting creation and the routes of a running meeting
                           // (a meeting it created answers its page's reads from its segments and finish;
                           // any other meeting answers GET "/segments" with its lines; the lines are the live
                           // pushes applied as they are answered until a "/segments" list is posted, then
                           // that list, which no later live push changes; a
                           // meeting's take tracks are kept per "client_id": a repeated upload is the first
                           // one, answered again and stored once),
                           // new chats, attachments and a short streamed answer to every question, and the
                           // reads of the main window's pages: the user's meetings, a search through them, the
                           // account, and empty answers for the rest (see demo_pages.h). A demo user owns a
                           // paid workspace: every permission, a plan counting the meetings recorded, the user
                           // as its one member (see demo_account.h). A meeting's uploaded tracks are listed
                           // and served under "/storage/tracks/" with byte ranges; starting note generation
                           // writes a note from the transcript; what a meeting's page changes (title, note,
                           // speakers' names, tags, share links) and its live lines and screenshots are kept and
                           // read back (see demo_meeting_edits.h), and any other write under a meeting is
                           // refused (501, or 404 for a meeting it did not create), never answered as done;
                           // the code 123456 verifies the e-mail address
  // Demo mode only: the file that keeps the demo's users, sessions, meetings and notebooks across runs (read at
  // construction, written after every change). Without it they live as long as the stand-in.
  std::optional<std::filesystem::path> demo_state_file;
  // What demo transcription sessions name: "deepgram" or "soniox", and the stream URL they give.
  std::string demo_provider = "deepgram";
  std::string demo_provider_url;
  // The scheme of the application's deep links: the browser sign-in's start pages send the browser to
  // "<scheme>://auth?code=…".
  std::string app_scheme = "io.brunq.desktop";
  // HTTPS when both are set (PEM files).
  std::optional<std::filesystem::path> cert_file;
  std::optional<std::filesystem::path> key_file;
};

class Standin {
 public:
  explicit Standin(Options options = {});
  ~Standin();  // stops
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own. Throws when it cannot bind or load the certificate.
  // After a stop it serves again on the port it had, with its routes, log and sessions kept: a service that went
  // away and came back.
  void start();
  // Closes the port and breaks every open connection.
  void stop();
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS), without "/v1".
  std::string base_url() const;

  // ---- scripting (thread-safe; a later route for the same method and path replaces the earlier one) ----
  void route(std::string method, std::string path, Reply reply, Auth auth = Auth::none);
  // Answers in order; the last one repeats.
  void route(std::string method, std::string path, std::vector<Reply> replies, Auth auth = Auth::none);
  void route(std::string method, std::string path, Handler handler, Auth auth = Auth::none);
  // A JSON route definition, or an array of them:
  // {"method", "path", "auth": "access"|"refresh"|"none", "reply": {...} or "replies": [...]}.
  void add_routes(const nlohmann::json& definitions);
  void clear_routes();  // built-in and demo answers stay
  // The answer the built-in (or demo) route gives to `request`, as if nothing were scripted for it; 404 when there
  // is none. Logs nothing and checks no token: a scripted handler can build on it (hold the demo's answer back,
  // say), and a test can read the demo's state through it.
  Reply built_in_reply(const LoggedRequest& request) const;

  // ---- the request log ----
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_log();

  // ---- gates: answers (or pieces of one) held until the test lets them go ----
  // Lets the next `count` passages through the gate: the answers waiting there now first, in arrival order, and
  // then as many later arrivals. A stop lets everything waiting go (into connections it broke), so a held answer
  // never outlives the service.
  void release(const std::string& gate, std::size_t count = 1);
  // How many answers (or pieces) wait at the gate now.
  std::size_t held(const std::string& gate) const;
  // Waits until at least `count` wait at the gate; false at the time-out.
  bool wait_held(const std::string& gate, std::size_t count, std::chrono::milliseconds timeout) const;

  // ---- sessions ----
  // A fresh session for `user_id`; both tokens carry "sub" (the user id) and "sid" (a new session id).
  TokenPair issue_session(const std::string& user_id);
  // From now on the current access tokens are refused; refresh tokens still work.
  void expire_access_tokens();
  // Every token is refused, refresh tokens too.
  void revoke_sessions();

  // ---- meetings ----
  // A meeting made elsewhere (a test's own route, a library a test wrote): from now on the stand-in holds it,
  // without lines, so that its finish is kept as a demo meeting's is. A finish of a meeting it neither made,
  // holds lines of, nor was told of here is answered 404, as the service answers it. `id` as the request path
  // carries it (percent-encoded).
  void add_meeting(const std::string& id);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

// A JWT-shaped token: header.payload.signature, each base64url without padding; the payload holds `claims`.
std::string make_token(const nlohmann::json& claims);

struct TestCertificates {
  std::filesystem::path ca_file;    // the authority a client must trust
  std::filesystem::path cert_file;  // the server certificate for 127.0.0.1, localhost and files.storage.brunq.io
  std::filesystem::path key_file;
};
// Makes a throw-away certificate authority and a server certificate signed by it in `dir`, with the openssl
// program. Throws when openssl fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// The control routes, for the program's --help.
std::string_view control_routes_help();

}  // namespace brunq::standin
