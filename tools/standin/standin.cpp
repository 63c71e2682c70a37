#include "standin/standin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/socket.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/time.h"
#include "standin/demo_account.h"
#include "standin/demo_folders.h"
#include "standin/demo_meeting_edits.h"
#include "standin/demo_meetings.h"
#include "standin/demo_pages.h"
#include "standin/demo_state.h"
#include "standin/multipart.h"
#include "standin/loopback.h"

namespace brunq::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// The HTTP date of now (IMF-fixdate).
std::string http_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

// The one code with which the demo verifies an e-mail address (it sends no e-mail).
constexpr const char* kDemoVerificationCode = "123456";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Auth auth_from_text(std::string_view t) {
  if (t == "access") return Auth::access;
  if (t == "refresh") return Auth::refresh;
  return Auth::none;
}

}  // namespace

// ---- Reply ----------------------------------------------------------------------------------------------

Reply Reply::with_json(unsigned status, Json body) {
  Reply r;
  r.status = status;
  r.json = std::move(body);
  return r;
}

Reply Reply::with_text(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

Reply Reply::dropped_mid_request() {
  Reply r;
  r.drop_mid_request = true;
  return r;
}

Reply Reply::from_json(const Json& j) {
  Reply r;
  r.status = j.value("status", 200u);
  if (auto h = j.find("headers"); h != j.end() && h->is_object())
    for (auto& [k, v] : h->items()) r.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  if (auto v = j.find("json"); v != j.end()) r.json = *v;
  if (auto v = j.find("body"); v != j.end() && v->is_string()) r.body = v->get<std::string>();
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.hold = j.value("hold", "");
  if (auto c = j.find("chunks"); c != j.end() && c->is_array())
    for (auto& piece : *c) r.chunks.push_back(piece.is_string() ? piece.get<std::string>() : piece.dump());
  r.chunk_delay = std::chrono::milliseconds(j.value("chunk_delay_ms", 0));
  r.chunk_hold = j.value("chunk_hold", "");
  r.drop = j.value("drop", false);
  if (auto v = j.find("announced_length"); v != j.end() && v->is_number_unsigned())
    r.announced_length = v->get<std::uint64_t>();
  r.drop_mid_request = j.value("drop_mid_request", false);
  return r;
}

Json Reply::to_json() const {
  Json j = {{"status", status}, {"delay_ms", delay.count()}, {"chunk_delay_ms", chunk_delay.count()},
            {"drop", drop}};
  Json h = Json::object();
  for (auto& [k, v] : headers) h[k] = v;
  j["headers"] = h;
  if (json) j["json"] = *json;
  if (body) j["body"] = *body;
  j["chunks"] = chunks;
  if (announced_length) j["announced_length"] = *announced_length;
  if (drop_mid_request) j["drop_mid_request"] = true;
  if (!hold.empty()) j["hold"] = hold;
  if (!chunk_hold.empty()) j["chunk_hold"] = chunk_hold;
  return j;
}

// ---- LoggedRequest --------------------------------------------------------------------------------------

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> LoggedRequest::bearer() const {
  auto h = header("Authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  return h->substr(7);
}

Json LoggedRequest::to_json() const {
  Json j = {{"method", method}, {"path", path}, {"query", query}};
  Json h = Json::array();
  for (auto& [k, v] : headers) h.push_back({k, v});
  j["headers"] = h;
  j["json"] = json ? *json : Json(nullptr);
  Json p = Json::array();
  for (auto& part : parts) {
    Json e = {{"name", part.name}, {"content_type", part.content_type}, {"size", part.size}};
    e["filename"] = part.filename ? Json(*part.filename) : Json(nullptr);
    if (!part.filename) e["value"] = part.data;
    p.push_back(e);
  }
  j["parts"] = p;
  j["body_size"] = body.size();
  j["status"] = status;
  return j;
}

// ---- tokens -------------------------------------------------------------------------------------------

std::string make_token(const Json& claims) {
  static const std::string header = base::base64url_encode(std::string_view(R"({"alg":"HS256","typ":"JWT"})"));
  return header + "." + base::base64url_encode(claims.dump()) + "." + base::base64url_encode(base::random_bytes(32));
}

// ---- the server ---------------------------------------------------------------------------------------

class Standin::Impl {
 public:
  explicit Impl(Options o) : options(std::move(o)), acceptor(io) {}

  struct Route {
    Auth auth = Auth::none;
    std::vector<Reply> replies;  // used when handler is empty
    std::size_t next = 0;
    Handler handler;
  };

  struct Session {
    std::string sub;
    std::string sid;
    std::string org = "org-demo";  // the workspace the session is for
  };

  Options options;
  // Descriptors of the connections being served: used on the serving thread, and by stop() once it has ended.
  // Declared before `io`, whose destruction ends the suspended connections that remove themselves here.
  std::set<int> open_connections;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  std::thread thread;
  std::uint16_t bound_port = 0;
  bool running = false;

  mutable std::mutex mutex;
  std::vector<LoggedRequest> log;
  std::size_t log_cleared = 0;  // entries removed from the front of `log` so far: positions stay countable
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Route>> routes;    // scripted
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Route>> builtins;  // refresh, demo
  // An answer held at a gate: its connection sleeps on `timer` until a release cancels it.
  struct GateWaiter {
    explicit GateWaiter(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool released = false;  // under `mutex`
  };
  struct Gate {
    std::size_t permits = 0;  // releases not used yet: later arrivals pass at once
    std::deque<std::shared_ptr<GateWaiter>> waiting;
  };
  std::map<std::string, Gate, std::less<>> gates;
  mutable std::condition_variable gates_changed;  // with `mutex`
  // Built-in answers for every path under a prefix (method, prefix, route); the longest prefix wins.
  std::vector<std::tuple<std::string, std::string, std::shared_ptr<Route>>> prefix_builtins;
  std::map<std::string, Session> access_tokens;
  std::map<std::string, Session> refresh_tokens;
  std::map<std::string, std::string> demo_users;  // e-mail -> user id
  struct DemoNotebook {
    std::string text;
    std::int64_t revision = 0;
  };
  std::map<std::string, DemoNotebook> demo_notebooks;  // request path -> notebook
  DemoMeetings demo_meetings;
  // Other meetings' lines: the live pushes applied until a final list comes, then that list.
  std::map<std::string, Json> other_segments;         // meeting id -> its lines
  std::set<std::string> other_final;                  // meetings whose final list came
  // The take tracks uploaded to each meeting's "/recordings" path, in arrival order, one per "client_id".
  std::map<std::string, Json> demo_recordings;  // request path -> array of stored uploads
  struct HandoffGrant {
    std::string challenge;
    std::string email;
  };
  std::map<std::string, HandoffGrant> handoff_codes;  // one-time code -> what its start page was given
  std::map<std::string, std::vector<std::string>> device_links;  // device key -> linked session ids

  std::map<std::string, Json> demo_accounts;  // user id -> the account fields the user changed
  std::set<std::string> demo_verified;         // users whose e-mail address is verified
  DemoFolders demo_folders;                    // every demo user's folders
  std::map<std::string, std::string> demo_track_bytes;  // track id -> its file, when no state file keeps it

  // ---- the demo's state, kept across runs when a state file is named (see demo_state.h) ----
  static Json sessions_json(const std::map<std::string, Session>& sessions) {
    Json out = Json::object();
    for (const auto& [token, s] : sessions) out[token] = {{"sub", s.sub}, {"sid", s.sid}, {"org", s.org}};
    return out;
  }
  static std::map<std::string, Session> sessions_from(const Json& j) {
    std::map<std::string, Session> out;
    if (!j.is_object()) return out;
    for (const auto& [token, s] : j.items())
      if (s.is_object()) out[token] = Session{s.value("sub", ""), s.value("sid", ""), s.value("org", "org-demo")};
    return out;
  }
  // Called under `mutex`.
  Json state_json() const {
    Json meetings = Json::object();
    for (const auto& [id, m] : demo_meetings) meetings[id] = m.to_json();
    Json notebooks = Json::object();
    for (const auto& [path, n] : demo_notebooks) notebooks[path] = {{"text", n.text}, {"revision", n.revision}};
    Json recordings = Json::object();
    for (const auto& [path, stored] : demo_recordings) recordings[path] = stored;
    return {{"users", demo_users},       {"accounts", demo_accounts},
            {"access_tokens", sessions_json(access_tokens)}, {"refresh_tokens", sessions_json(refresh_tokens)},
            {"meetings", meetings},      {"notebooks", notebooks}, {"verified", demo_verified},
            {"recordings", recordings}, {"folders", demo_folders.to_json()}};
  }
  void load_state(const Json& state) {
    auto object = [&](const char* key) { return state.contains(key) && state[key].is_object() ? state[key] : Json::object(); };
    // Named: a range-for over items() of a temporary would outlive it.
    const Json users = object("users"), accounts = object("accounts"), meetings = object("meetings"),
               notebooks = object("notebooks"), recordings = object("recordings");
    for (const auto& [path, stored] : recordings.items())
      if (stored.is_array()) demo_recordings[path] = stored;
    for (const auto& [email, id] : users.items())
      if (id.is_string()) demo_users[email] = id.get<std::string>();
    for (const auto& [id, fields] : accounts.items()) demo_accounts[id] = fields;
    access_tokens = sessions_from(object("access_tokens"));
    refresh_tokens = sessions_from(object("refresh_tokens"));
    for (const auto& [id, m] : meetings.items())
      if (m.is_object()) demo_meetings[id] = DemoMeeting::from_json(m);
    for (const auto& [path, n] : notebooks.items())
      if (n.is_object()) demo_notebooks[path] = DemoNotebook{n.value("text", ""), n.value("revision", std::int64_t{0})};
    if (state.contains("folders")) demo_folders.load(state["folders"]);
    if (state.contains("verified") && state["verified"].is_array())
      for (const auto& user : state["verified"])
        if (user.is_string()) demo_verified.insert(user.get<std::string>());
  }

  static Json demo_organizations() { return Json::array({{{"id", "org-demo"}, {"name", "Demo workspace"}}}); }
  // The workspaces every demo user belongs to.
  static Json demo_workspaces() {
    return Json::array(
        {{{"id", "org-demo"}, {"name", "Demo workspace"}}, {{"id", "org-second"}, {"name", "Second workspace"}}});
  }
  static std::optional<Json> demo_workspace(const std::string& id) {
    for (const auto& w : demo_workspaces())
      if (w["id"] == id) return w;
    return std::nullopt;
  }

  TokenPair issue(const Session& s) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    Json claims = {{"sub", s.sub}, {"sid", s.sid}, {"iat", now}, {"jti", base::new_uuid_v4()}};
    Json access = claims, refresh = claims;
    access["typ"] = "access";
    access["exp"] = now + 3600;
    refresh["typ"] = "refresh";
    refresh["exp"] = now + 30 * 24 * 3600;
    TokenPair pair{make_token(access), make_token(refresh)};
    access_tokens[pair.access_token] = s;
    refresh_tokens[pair.refresh_token] = s;
    return pair;
  }

  static Json token_json(const TokenPair& t) {
    return {{"access_token", t.access_token}, {"refresh_token", t.refresh_token}};
  }

  void add_builtin(std::string method, std::string path, Auth auth, Handler h) {
    auto r = std::make_shared<Route>();
    r->auth = auth;
    r->handler = std::move(h);
    builtins[{std::move(method), std::move(path)}] = std::move(r);
  }

  void add_builtin_prefix(std::string method, std::string prefix, Auth auth, Handler h) {
    auto r = std::make_shared<Route>();
    r->auth = auth;
    r->handler = std::move(h);
    prefix_builtins.emplace_back(std::move(method), std::move(prefix), std::move(r));
  }

  std::shared_ptr<Route> prefix_builtin(const std::string& method, const std::string& path) const {
    std::shared_ptr<Route> found;
    std::size_t longest = 0;
    for (const auto& [m, prefix, route] : prefix_builtins) {
      if (m == method && path.starts_with(prefix) && prefix.size() > longest) {
        found = route;
        longest = prefix.size();
      }
    }
    return found;
  }

  // A demo transcription session: the stand-in provider's stream URL, a fresh key for an hour.
  Json demo_transcription_session() const {
    const bool soniox = options.demo_provider == "soniox";
    const auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
    return {{"endpoint_slug", "standin-" + options.demo_provider},
            {"provider", options.demo_provider},
            {"url", options.demo_provider_url},
            {"token", base::new_uuid_v4()},
            {"model", soniox ? "stt-rt-preview" : "nova-3"},
            {"expires_at", base::format_rfc3339(expires)}};
  }

  void install_meeting_demo() {
    add_builtin("POST", "/v1/transcription/sessions", Auth::access,
                [this](const LoggedRequest&) { return Reply::with_json(200, {{"data", demo_transcription_session()}}); });
    add_builtin("POST", "/v1/transcription/usage", Auth::access,
                [](const LoggedRequest&) { return Reply::with_json(200, {{"data", nullptr}}); });
    add_builtin("POST", "/v1/meetings", Auth::access, [this](const LoggedRequest& req) {
      std::lock_guard g(mutex);
      auto session = access_tokens.find(req.bearer().value_or(""));
      std::string org = session == access_tokens.end() ? "org-demo" : session->second.org;
      std::string id = base::new_uuid_v4();
      demo_meetings[id] = DemoMeeting{session == access_tokens.end() ? "" : session->second.sub,
                                      req.json && req.json->is_object() ? *req.json : Json::object()};
      return Reply::with_json(201, {{"data", {{"id", id}, {"organization_id", org}}}});
    });
    // The user's folders: listed, made, changed, deleted, and the user's meetings filed in them.
    for (const char* method : {"GET", "POST"})
      add_builtin(method, "/v1/folders", Auth::access, [this](const LoggedRequest& req) { return folder_route(req); });
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"})
      add_builtin_prefix(method, "/v1/folders/", Auth::access, [this](const LoggedRequest& req) { return folder_route(req); });
    // The routes of a meeting: live and final segments, its update, its deletion, its note (generated and edited),
    // its speakers, tags and share links, its screenshots, and its notebook. A write the demo does not keep is
    // refused, never answered as if it were done.
    for (const char* method : {"POST", "PATCH", "GET", "PUT", "DELETE"}) {
      add_builtin_prefix(method, "/v1/meetings/", Auth::access, [this, method = std::string(method)](const LoggedRequest& req) {
        if (req.path.ends_with("/notebook")) return demo_notebook(method, req);
        if (auto answer = demo_meeting(method, req)) return *answer;
        if (req.path.ends_with("/recordings") && (method == "POST" || method == "GET"))
          return demo_recordings_route(method, req);
        if (auto answer = other_meeting_segments(method, req)) return *answer;
        if (method == "GET") return Reply::with_json(200, {{"data", nullptr}});
        return Reply::with_json(404, {{"message", "No such meeting"}, {"error", "not_found"}});
      });
    }
    add_builtin_prefix("DELETE", "/v1/share-links/", Auth::access, [this](const LoggedRequest& req) {
      const std::string_view id = std::string_view(req.path).substr(std::string_view("/v1/share-links/").size());
      std::lock_guard g(mutex);
      const std::string user = access_tokens.at(req.bearer().value_or("")).sub;
      for (auto& [_, m] : demo_meetings)
        if (m.user_id == user && revoke_share_link(m.edits, id)) return Reply::with_json(200, {{"data", nullptr}});
      return Reply::with_json(404, {{"message", "No such share link"}, {"error", "not_found"}});
    });
  }

  Reply folder_route(const LoggedRequest& req) {
    std::lock_guard g(mutex);
    DemoFolders::Asker asker;
    asker.user = access_tokens.at(req.bearer().value_or("")).sub;
    const Json account = demo_account(email_of(asker.user),
                                      demo_accounts.contains(asker.user) ? demo_accounts.at(asker.user) : Json::object());
    asker.name = account.value("first_name", std::string()) + " " + account.value("last_name", std::string());
    asker.origin = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(bound_port);
    asker.locale = req.header("X-Brunq-Locale").value_or("");
    for (const auto& [id, m] : demo_meetings)
      if (m.user_id == asker.user) asker.meetings[id] = demo_meeting_detail(id, m, demo_folders.folder_ids(id));
    const auto answer = demo_folders.answer(req.method, std::string_view(req.path).substr(3), req.query,
                                            req.json.value_or(Json()), asker,
                                            base::format_rfc3339(std::chrono::system_clock::now()));
    if (!answer) return Reply::with_json(404, {{"message", "no such route"}, {"error", "not_found"}});
    return Reply::with_json(answer->first, answer->second);
  }

  // Questions about a meeting: new chats, attachments, and one short answer to every question, streamed as
  // newline-delimited JSON in pieces a moment apart (or whole, from "/turns").
  void install_ask_demo() {
    add_builtin("POST", "/v1/ask/chats", Auth::access, [](const LoggedRequest&) {
      return Reply::with_json(201, {{"data", {{"id", base::new_uuid_v4()}, {"model", nullptr}}}});
    });
    add_builtin("POST", "/v1/ask/attachments", Auth::access,
                [](const LoggedRequest&) { return Reply::with_json(201, {{"data", {{"id", base::new_uuid_v4()}}}}); });
    add_builtin_prefix("POST", "/v1/ask/chats/", Auth::access, [](const LoggedRequest& req) {
      const bool streamed = req.path.ends_with("/turns/stream");
      if (!streamed && !req.path.ends_with("/turns"))
        return Reply::with_json(404, {{"message", "not found"}, {"error", "not_found"}});
      std::string question = req.json && req.json->is_object() ? req.json->value("question", "") : "";
      const std::vector<std::string> deltas = {"This answer ", "comes from ", "the stand-in service."};
      std::string text;
      for (const auto& d : deltas) text += d;
      Json turn = {{"id", base::new_uuid_v4()}, {"question", question}, {"status", "completed"}, {"answer", text},
                   {"citations", Json::array()}, {"attachments", Json::array()}};
      if (!streamed) return Reply::with_json(201, {{"data", turn}});
      Reply r;
      r.headers = {{"Content-Type", "application/x-ndjson"}};
      r.chunks.push_back(Json{{"model", {{"id", "standin"}, {"name", "Stand-in"}}}}.dump() + "\n");
      for (const auto& d : deltas) r.chunks.push_back(Json{{"delta", d}}.dump() + "\n");
      r.chunks.push_back(Json{{"turn", turn}}.dump() + "\n");
      r.chunk_delay = std::chrono::milliseconds(150);
      return r;
    });
  }

  // The main window's pages: the signed-in user's meetings (newest first), a search through their titles and
  // lines, the account, and empty answers for what the demo has nothing of.
  void install_page_demo() {
    for (const auto& [path, body] : demo_empty_reads())
      add_builtin("GET", path, Auth::access, [body](const LoggedRequest&) { return Reply::with_json(200, body); });
    // The workspace, billing and people pages: the same paths for every user, answered for the one asking.
    for (const auto& [path, body] : demo_workspace_reads("", "")) {
      (void)body;
      if (path.starts_with("/v1/organizations/members/membership-")) continue;  // the prefix route below
      add_builtin("GET", path, Auth::access, [this, path](const LoggedRequest& req) {
        std::lock_guard g(mutex);
        const std::string user = access_tokens.at(req.bearer().value_or("")).sub;
        for (auto& [p, answer] : demo_workspace_reads(user, email_of(user)))
          if (p == path) return Reply::with_json(200, with_role(std::move(answer), query_value(req.query, "role_slug")));
        return Reply::with_json(404, {{"message", "not found"}, {"error", "not_found"}});
      });
    }
    add_builtin_prefix("GET", "/v1/organizations/members/", Auth::access, [this](const LoggedRequest& req) {
      std::lock_guard g(mutex);
      const std::string user = access_tokens.at(req.bearer().value_or("")).sub;
      for (auto& [p, answer] : demo_workspace_reads(user, email_of(user)))
        if (p == req.path) return Reply::with_json(200, answer);
      return Reply::with_json(404, {{"message", "No such member"}, {"error", "not_found"}});
    });
    add_builtin_prefix("GET", "/storage/tracks/", Auth::none, [this](const LoggedRequest& req) { return serve_track(req); });
    add_builtin("GET", "/v1/meetings", Auth::access,
                [this](const LoggedRequest& req) { return Reply::with_json(200, {{"data", user_meetings(req, "")}}); });
    add_builtin("GET", "/v1/tags", Auth::access, [this](const LoggedRequest& req) {
      std::lock_guard g(mutex);
      return Reply::with_json(200,
                              {{"data", workspace_tags(demo_meetings, access_tokens.at(req.bearer().value_or("")).sub)}});
    });
    add_builtin("GET", "/v1/meetings/search", Auth::access, [this](const LoggedRequest& req) {
      return Reply::with_json(200, {{"data", user_meetings(req, query_value(req.query, "q").value_or(""))}});
    });
    for (const char* method : {"GET", "PATCH"}) {
      add_builtin(method, "/v1/account", Auth::access, [this, method = std::string(method)](const LoggedRequest& req) {
        std::lock_guard g(mutex);
        const std::string user = access_tokens.at(req.bearer().value_or("")).sub;
        Json& changed = demo_accounts[user];
        if (!changed.is_object()) changed = Json::object();
        if (method == "PATCH") changed.update(demo_account_change(req.json.value_or(Json::object())));
        return Reply::with_json(200, {{"data", demo_account(email_of(user), changed)}});
      });
    }
  }

  // The e-mail a demo user signed in with; empty for a user the demo did not sign in. Called under `mutex`.
  std::string email_of(const std::string& user) const {
    for (const auto& [email, id] : demo_users)
      if (id == user) return email;
    return {};
  }

  // The meetings of the request's user, newest first; with `search`, those whose title or a line holds it
  // (case as typed).
  Json user_meetings(const LoggedRequest& req, const std::string& search) {
    std::lock_guard g(mutex);
    auto session = access_tokens.find(req.bearer().value_or(""));
    const std::string user = session == access_tokens.end() ? "" : session->second.sub;
    std::vector<Json> found;
    for (const auto& [id, m] : demo_meetings) {
      if (m.user_id != user || (!search.empty() && !meeting_mentions(m, search))) continue;
      Json summary = demo_meeting_detail(id, m, demo_folders.folder_ids(id));
      summary["in_person"] = false;
      found.push_back(std::move(summary));
    }
    std::stable_sort(found.begin(), found.end(), [](const Json& a, const Json& b) {
      return a.value("started_at", "") > b.value("started_at", "");
    });
    return found;
  }

  // One notebook per meeting path: GET answers it; PUT based on its revision replaces it and raises the
  // revision, one based on another revision is answered 409.
  Reply demo_notebook(const std::string& method, const LoggedRequest& req) {
    std::lock_guard g(mutex);
    DemoNotebook& notebook = demo_notebooks[req.path];
    if (method == "PUT") {
      const bool valid = req.json && req.json->is_object() && req.json->contains("text") &&
                         (*req.json)["text"].is_string() && req.json->contains("revision") &&
                         (*req.json)["revision"].is_number_integer();
      if (!valid) return Reply::with_json(400, {{"message", "text and revision are required"}, {"error", "invalid"}});
      if ((*req.json)["revision"].get<std::int64_t>() != notebook.revision)
        return Reply::with_json(409, {{"message", "the notebook has changed"}, {"error", "revision_conflict"}});
      notebook.text = (*req.json)["text"].get<std::string>();
      ++notebook.revision;
    } else if (method != "GET") {
      return Reply::with_json(405, {{"message", "method not allowed"}});
    }
    return Reply::with_json(200, {{"data", {{"text", notebook.text}, {"revision", notebook.revision}}}});
  }

  // A meeting's take tracks: GET lists them; POST stores one multipart upload, keyed by its "client_id", so a
  // repeat (a client that never heard the answer and sent the track again) is the same upload: it is answered as
  // the first one was and not stored again.
  Reply demo_recordings_route(const std::string& method, const LoggedRequest& req) {
    std::lock_guard g(mutex);
    Json& stored = demo_recordings[req.path];
    if (!stored.is_array()) stored = Json::array();
    if (method == "GET") return Reply::with_json(200, {{"data", stored}});
    Json fields = Json::object();
    std::optional<std::size_t> file_size;
    for (const Part& part : req.parts) {
      if (part.filename)
        file_size = part.data.size();
      else
        fields[part.name] = part.data;
    }
    const std::string client_id = fields.value("client_id", "");
    if (client_id.empty() || !file_size)
      return Reply::with_json(400, {{"message", "a file and a client_id are required"}, {"error", "invalid"}});
    for (const Json& upload : stored)
      if (upload.value("client_id", "") == client_id) return Reply::with_json(201, {{"data", upload}});
    auto number = [&](const char* name) {
      Json value = Json::parse(fields.value(name, ""), nullptr, false);
      return value.is_number_integer() ? value : Json();
    };
    Json upload = {{"id", base::new_uuid_v4()},       {"client_id", client_id},
                   {"track", fields.value("track", Json())}, {"kind", fields.value("kind", Json())},
                   {"start_ms", number("start_ms")}, {"end_ms", number("end_ms")},
                   {"size", *file_size}};
    stored.push_back(upload);
    return Reply::with_json(201, {{"data", upload}});
  }

  // The routes of a meeting the demo created (demo_meetings.h), with what they use of the stand-in.
  std::optional<Reply> demo_meeting(const std::string& method, const LoggedRequest& req) {
    std::lock_guard g(mutex);
    auto session = access_tokens.find(req.bearer().value_or(""));
    DemoMeetingHost host{
        .meetings = demo_meetings,
        .other_segments = other_segments,
        .folders = demo_folders,
        .user = session == access_tokens.end() ? "" : session->second.sub,
        .live_push_reply = [this](const Json& body, std::function<Json*()> lines) {
          return live_push_reply(body, std::move(lines));
        },
        .receive_track = [this](DemoMeeting& m, const LoggedRequest& r) { return receive_track(m, r); },
        .receive_screenshot = [this](DemoMeeting& m, const LoggedRequest& r) { return receive_screenshot(m, r); },
        .forget_track = [this](const std::string& id) { forget_track(id); },
        .storage_url = [this](const std::string& id) { return storage_url(id); }};
    return demo_meeting_route(host, method, req);
  }

  // ---- the demo's stored tracks: an upload is kept, listed with an address on the stand-in, and served from there
  // with byte ranges, as object storage serves them. Called under `mutex`.
  std::optional<std::filesystem::path> track_folder() const {
    if (!options.demo_state_file) return std::nullopt;
    return options.demo_state_file->parent_path() / "standin-tracks";
  }
  // The text parts of a multipart request into `fields`; its (last) file part, if any.
  static const Part* form_fields(const LoggedRequest& req, std::map<std::string, std::string>& fields) {
    const Part* file = nullptr;
    for (const auto& part : req.parts) {
      if (part.filename) file = &part;
      else fields[part.name] = part.data;
    }
    return file;
  }
  Reply receive_track(DemoMeeting& m, const LoggedRequest& req) {
    std::map<std::string, std::string> fields;
    const Part* file = form_fields(req, fields);
    if (!file) return Reply::with_json(400, {{"message", "a file is required"}, {"error", "validation_failed"}});
    auto number = [&](const char* key) -> std::int64_t {
      try {
        return std::stoll(fields[key]);
      } catch (const std::exception&) {
        return 0;
      }
    };
    Json track = {{"id", base::new_uuid_v4()},
                  {"client_id", fields["client_id"]},
                  {"track", fields["track"]},
                  {"start_ms", number("start_ms")},
                  {"end_ms", number("end_ms")},
                  {"created_at", base::format_rfc3339(std::chrono::system_clock::now())}};
    // A repeat of an upload (a client that never heard the answer sends the track again with its client_id) is
    // the first one: answered as it was, and not stored again.
    if (!fields["client_id"].empty())
      for (const Json& kept : m.tracks)
        if (kept.value("client_id", "") == fields["client_id"]) return Reply::with_json(201, {{"data", kept}});
    if (auto failed = keep_file(track["id"], file->data)) return *failed;
    m.tracks.push_back(track);
    return Reply::with_json(201, {{"data", track}});
  }
  // Keeps a stored file's bytes beside the state file (in memory without one); the answer when that fails.
  std::optional<Reply> keep_file(const std::string& id, const std::string& data) {
    if (auto folder = track_folder()) {
      std::error_code ec;
      std::filesystem::create_directories(*folder, ec);
      if (auto written = base::write_file_atomic(*folder / id, data); !written)
        return Reply::with_json(500, {{"message", "cannot keep the file: " + written.error().message()}});
    } else {
      demo_track_bytes[id] = data;
    }
    return std::nullopt;
  }
  // POST "/annotations/screenshots": a PNG "file" with "client_id" and "at_ms", kept and listed as an annotation.
  // A repeat of a client_id is the first one.
  Reply receive_screenshot(DemoMeeting& m, const LoggedRequest& req) {
    std::map<std::string, std::string> fields;
    const Part* file = form_fields(req, fields);
    const Json at = Json::parse(fields["at_ms"], nullptr, false);
    if (!file || fields["client_id"].empty() || !at.is_number_unsigned())
      return Reply::with_json(422, {{"message", "a file, a client_id and at_ms are required"}, {"error", "validation_failed"}});
    for (const Json& kept : m.screenshots)
      if (kept.value("client_id", "") == fields["client_id"]) return Reply::with_json(201, {{"data", kept}});
    // A PNG's width and height are the first fields of its header chunk, big-endian, from byte 16.
    auto header_number = [&](std::size_t at_byte) -> Json {
      const std::string& d = file->data;
      if (d.size() < 24 || !d.starts_with("\x89PNG")) return nullptr;
      std::uint32_t n = 0;
      for (std::size_t i = at_byte; i < at_byte + 4; ++i) n = (n << 8) | static_cast<unsigned char>(d[i]);
      return n;
    };
    Json shot = {{"id", base::new_uuid_v4()}, {"client_id", fields["client_id"]}, {"kind", "screenshot"},
                 {"at_ms", at},               {"text", nullptr},                  {"image_width", header_number(16)},
                 {"image_height", header_number(20)}};
    if (auto failed = keep_file(shot["id"], file->data)) return *failed;
    m.screenshots.push_back(shot);
    return Reply::with_json(201, {{"data", shot}});
  }
  void forget_track(const std::string& id) {
    if (id.empty() || id.find('/') != std::string::npos) return;
    demo_track_bytes.erase(id);
    if (auto folder = track_folder()) {
      std::error_code ec;
      std::filesystem::remove(*folder / id, ec);
    }
  }
  std::string storage_url(const std::string& id) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(bound_port) + "/storage/tracks/" + id;
  }
  // GET "/storage/tracks/{id}": the whole file, or the one byte range asked for (206), as audio/mp4.
  Reply serve_track(const LoggedRequest& req) {
    const std::string id = req.path.substr(std::string_view("/storage/tracks/").size());
    std::optional<std::string> bytes;
    const char* type = "audio/mp4";
    {
      std::lock_guard g(mutex);
      bool known = false;
      for (const auto& [_, m] : demo_meetings) {
        for (const auto& track : m.tracks) known = known || track.value("id", "") == id;
        for (const auto& shot : m.screenshots)
          if (shot.value("id", "") == id) {
            known = true;
            type = "image/png";
          }
      }
      if (known) {
        if (auto kept = demo_track_bytes.find(id); kept != demo_track_bytes.end()) bytes = kept->second;
        else if (auto folder = track_folder())
          if (auto read = base::read_file(*folder / id)) bytes = std::move(*read);
      }
    }
    if (!bytes) return Reply::with_text(404, "no such file");
    Reply r;
    // Readable by the pages of another origin too (the waveform fetches what the player plays), as a bucket
    // that serves an application's recordings is.
    r.headers = {{"Content-Type", type}, {"Accept-Ranges", "bytes"}, {"Access-Control-Allow-Origin", "*"}};
    auto asked = req.header("Range");
    if (!asked) {
      r.body = std::move(*bytes);
      return r;
    }
    auto range = byte_range(*asked, bytes->size());
    if (!range) {
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(bytes->size()));
      r.body = "";
      return r;
    }
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->second) + "/" + std::to_string(bytes->size()));
    r.body = bytes->substr(range->first, range->second - range->first + 1);
    return r;
  }

  // A live push's answer, applied to the meeting's lines as it leaves (apply_live_push). A meeting whose final
  // list has come (`lines` answers none) keeps that list whatever a push applied later carries.
  Reply live_push_reply(const Json& body, std::function<Json*()> lines) {
    Reply reply = Reply::with_json(200, {{"data", nullptr}});
    reply.on_answer = [this, body, lines = std::move(lines)] {
      std::lock_guard g(mutex);
      if (Json* list = lines()) apply_live_push(*list, body);
    };
    return reply;
  }

  // The lines of a meeting the demo did not create: its live pushes applied until a "/segments" list is posted,
  // then that list, answered to GET (empty before any); a deletion forgets them. None for any other route.
  std::optional<Reply> other_meeting_segments(const std::string& method, const LoggedRequest& req) {
    std::string_view rest = std::string_view(req.path).substr(std::string_view("/v1/meetings/").size());
    const std::string id(rest.substr(0, rest.find('/')));
    const std::string_view sub = rest.substr(id.size());
    const Json body = req.json && req.json->is_object() ? *req.json : Json::object();
    if (method == "POST" && sub == "/segments/live") {
      return live_push_reply(body, [this, id]() -> Json* {
        if (other_final.contains(id)) return nullptr;
        return &other_segments[id];
      });
    }
    std::lock_guard g(mutex);
    if (method == "DELETE" && sub.empty()) {
      // A deleted meeting is gone with its lines: the same id starts afresh.
      other_segments.erase(id);
      other_final.erase(id);
      return Reply::with_json(200, {{"data", nullptr}});
    }
    if (sub != "/segments") return std::nullopt;
    if (method == "POST") {
      other_segments[id] = body.value("segments", Json::array());
      other_final.insert(id);
      return Reply::with_json(200, {{"data", nullptr}});
    }
    if (method != "GET") return std::nullopt;
    auto found = other_segments.find(id);
    return Reply::with_json(200, {{"data", found == other_segments.end() ? Json::array() : found->second}});
  }

  void install_builtins() {
    // The refresh rotates the pair: the old refresh token is spent.
    add_builtin("POST", "/v1/auth/refresh", Auth::none, [this](const LoggedRequest& req) {
      std::lock_guard g(mutex);
      auto bearer = req.bearer();
      auto it = bearer ? refresh_tokens.find(*bearer) : refresh_tokens.end();
      if (it == refresh_tokens.end())
        return Reply::with_json(401, {{"message", "the session has ended"}, {"error", "invalid_refresh_token"}});
      Session s = it->second;
      refresh_tokens.erase(it);
      return Reply::with_json(200, {{"data", token_json(issue(s))}});
    });
    for (const char* provider : {"sso", "apple", "google"})
      add_builtin("GET", std::string("/v1/auth/") + provider + "/start", Auth::none,
                  [this](const LoggedRequest& req) { return start_page(req); });
    add_builtin("POST", "/v1/auth/handoff", Auth::none, [this](const LoggedRequest& req) { return handoff(req); });
    // Device links: the sessions linked under each device key, in link order, each once.
    add_builtin("POST", "/v1/auth/device/sessions", Auth::access, [this](const LoggedRequest& req) {
      auto key = req.header("X-Device-Key");
      if (!key || key->empty())
        return Reply::with_json(400, {{"message", "a device key is required"}, {"error", "device_key_required"}});
      std::lock_guard g(mutex);
      const Session& s = access_tokens.at(*req.bearer());
      auto& linked = device_links[*key];
      if (std::find(linked.begin(), linked.end(), s.sid) == linked.end()) linked.push_back(s.sid);
      return Reply::with_json(200, {{"data", nullptr}});
    });
    add_builtin("GET", "/v1/auth/device/accounts", Auth::access, [this](const LoggedRequest& req) {
      auto key = req.header("X-Device-Key");
      if (!key || key->empty())
        return Reply::with_json(400, {{"message", "a device key is required"}, {"error", "device_key_required"}});
      std::lock_guard g(mutex);
      Json accounts = Json::array();
      for (const std::string& sid : device_links[*key]) {
        bool alive = std::any_of(refresh_tokens.begin(), refresh_tokens.end(),
                                 [&](const auto& entry) { return entry.second.sid == sid; });
        accounts.push_back({{"session_id", sid}, {"signed_in", alive}, {"organizations", demo_organizations()}});
      }
      return Reply::with_json(200, {{"data", {{"accounts", accounts}}}});
    });
    if (!options.demo) return;
    install_sign_in_demo();
    install_account_demo();
  }

  // Every other sign-in route answers as a willing service would; a scripted route replaces one.
  void install_sign_in_demo() {
    // The names typed at sign-up are the account's from then on.
    add_builtin("POST", "/v1/auth/signup", Auth::none, [this](const LoggedRequest& req) {
      if (!req.json || !req.json->is_object() || req.json->value("email", "").empty())
        return Reply::with_json(400, {{"message", "an e-mail address is required"}, {"error", "validation_failed"}});
      std::lock_guard g(mutex);
      auto& user = demo_users[req.json->value("email", "")];
      if (user.empty()) user = base::new_uuid_v4();
      Json& account = demo_accounts[user];
      if (!account.is_object()) account = Json::object();
      Json names = demo_account_change(*req.json);
      names.erase("locale");
      account.update(names);
      return Reply::with_json(201, {{"data", {{"created", true}}}});
    });
    add_builtin("POST", "/v1/auth/email/resend", Auth::refresh,
                [](const LoggedRequest&) { return Reply::with_json(200, {{"data", {{"sent", true}}}}); });
    // The demo sends no e-mail: its one code verifies the address.
    add_builtin("POST", "/v1/auth/email/verify", Auth::refresh, [this](const LoggedRequest& req) {
      const std::string code = req.json && req.json->is_object() ? req.json->value("code", "") : "";
      if (code != kDemoVerificationCode)
        return Reply::with_json(400, {{"message", std::string("That code is not valid. The demo accepts ") +
                                                      kDemoVerificationCode + "."},
                                      {"error", "invalid_code"}});
      std::lock_guard g(mutex);
      demo_verified.insert(refresh_tokens.at(*req.bearer()).sub);
      return Reply::with_json(200, {{"data", {{"verified", true}}}});
    });
    for (const char* path : {"/v1/auth/forgot-password", "/v1/auth/magic-auth/send"})
      add_builtin("POST", path, Auth::none,
                  [](const LoggedRequest&) { return Reply::with_json(200, {{"data", {{"sent", true}}}}); });
    add_builtin("POST", "/v1/auth/magic-auth/verify", Auth::none, [this](const LoggedRequest& req) {
      std::string email = req.json && req.json->is_object() ? req.json->value("email", "") : "";
      std::string code = req.json && req.json->is_object() ? req.json->value("code", "") : "";
      if (email.empty() || code.empty())
        return Reply::with_json(400, {{"message", "the code is not valid"}, {"error", "invalid_code"}});
      return Reply::with_json(200, {{"data", demo_sign_in(email)}});
    });
    add_builtin("POST", "/v1/auth/mfa/verify", Auth::none, [this](const LoggedRequest& req) {
      std::string token = req.json && req.json->is_object() ? req.json->value("pending_authentication_token", "") : "";
      if (token.empty())
        return Reply::with_json(400, {{"message", "the code is not valid"}, {"error", "invalid_code"}});
      return Reply::with_json(200, {{"data", demo_sign_in("mfa@demo.invalid")}});
    });
    add_builtin("GET", "/v1/auth/sso/lookup", Auth::none, [](const LoggedRequest& req) {
      bool sso = req.query.find("%40sso.") != std::string::npos;
      return Reply::with_json(200, {{"data", {{"sso", sso}}}});
    });

    add_builtin("POST", "/v1/auth/login", Auth::none, [this](const LoggedRequest& req) {
      std::string email = req.json && req.json->is_object() ? req.json->value("email", "") : "";
      std::string password = req.json && req.json->is_object() ? req.json->value("password", "") : "";
      if (email.empty() || password.empty())
        return Reply::with_json(400, {{"message", Json::array({"email and password are required"})},
                                      {"error", "validation_failed"}});
      std::lock_guard g(mutex);
      auto& user = demo_users[email];
      if (user.empty()) user = base::new_uuid_v4();
      Json data = token_json(issue(Session{user, base::new_uuid_v4()}));
      data["status"] = "authenticated";
      data["user_id"] = user;
      data["organization_id"] = "org-demo";
      return Reply::with_json(200, {{"data", data}});
    });
    add_builtin("POST", "/v1/auth/logout", Auth::none, [this](const LoggedRequest& req) {
      std::lock_guard g(mutex);
      if (auto b = req.bearer()) refresh_tokens.erase(*b);
      return Reply::with_json(200, {{"data", nullptr}});
    });
    // Ends every session linked under the device key, and the caller's own.
    add_builtin("POST", "/v1/auth/device/sign-out-all", Auth::refresh, [this](const LoggedRequest& req) {
      auto key = req.header("X-Device-Key");
      if (!key || key->empty())
        return Reply::with_json(400, {{"message", "a device key is required"}, {"error", "device_key_required"}});
      std::lock_guard g(mutex);
      std::set<std::string> ended(device_links[*key].begin(), device_links[*key].end());
      ended.insert(refresh_tokens.at(*req.bearer()).sid);
      std::erase_if(access_tokens, [&](const auto& entry) { return ended.contains(entry.second.sid); });
      std::erase_if(refresh_tokens, [&](const auto& entry) { return ended.contains(entry.second.sid); });
      device_links.erase(*key);
      return Reply::with_json(200, {{"data", {{"ended", ended.size()}}}});
    });
  }

  // Who a demo user is and what the service grants, the demo's meetings, questions and pages, and the workspaces
  // to switch between.
  void install_account_demo() {
    add_builtin("GET", "/v1/state", Auth::access, [this](const LoggedRequest& req) {
      std::lock_guard g(mutex);
      auto session = access_tokens.find(req.bearer().value_or(""));
      if (session == access_tokens.end())
        return Reply::with_json(401, {{"message", "Unauthorized"}, {"error", "unauthorized"}});
      std::string sub = session->second.sub;
      std::string email = email_of(sub);
      const Json account = demo_account(email, demo_accounts.contains(sub) ? demo_accounts.at(sub) : Json::object());
      Json user = {{"id", sub}, {"email", email}, {"first_name", account["first_name"]}, {"last_name", account["last_name"]},
                   {"email_verified_at", demo_verified.contains(sub) ? Json("2026-01-01T00:00:00Z") : Json()}};
      Json org = demo_workspace(session->second.org).value_or(Json{{"id", session->second.org}});
      // The owner of a paid workspace: every permission, a plan whose usage counts the meetings recorded.
      std::int64_t recorded = 0;
      for (const auto& [id, m] : demo_meetings)
        if (m.user_id == sub)
          if (auto seconds = demo_meeting_detail(id, m, Json::array())["duration_seconds"]; seconds.is_number_integer())
            recorded += seconds.get<std::int64_t>();
      return Reply::with_json(200, {{"data",
                                     {{"user", user},
                                      {"organization", org},
                                      {"subscription", demo_subscription(recorded)},
                                      {"can_create_folder", {{"available", true}, {"message", nullptr}}},
                                      {"capabilities", demo_capabilities()}}}});
    });
    install_meeting_demo();
    install_ask_demo();
    install_page_demo();
    add_builtin("GET", "/v1/policy/features", Auth::access, [](const LoggedRequest&) {
      Json features = Json::object();
      for (auto name : {"recording", "cloud_transcription", "in_person_meetings", "ask", "cloud_meetings", "notes"})
        features[name] = {{"available", true}, {"message", ""}};
      return Reply::with_json(200, {{"data", features}});
    });
    // The analytics service's batch endpoint, for development runs with a test analytics key.
    add_builtin("POST", "/batch/", Auth::none,
                [](const LoggedRequest&) { return Reply::with_json(200, {{"status", "Ok"}}); });
    add_builtin("GET", "/v1/organizations", Auth::refresh,
                [](const LoggedRequest&) { return Reply::with_json(200, {{"data", demo_workspaces()}}); });
    // A session of the same user for another workspace; the old refresh token is spent.
    add_builtin("POST", "/v1/auth/select-organization", Auth::refresh, [this](const LoggedRequest& req) {
      std::string id = req.json && req.json->is_object() ? req.json->value("organization_id", "") : "";
      if (!demo_workspace(id))
        return Reply::with_json(404, {{"message", "no such workspace"}, {"error", "organization_not_found"}});
      std::lock_guard g(mutex);
      auto it = refresh_tokens.find(*req.bearer());
      Session s = it->second;
      refresh_tokens.erase(it);
      s.org = id;
      Json data = token_json(issue(s));
      data["organization_id"] = id;
      return Reply::with_json(200, {{"data", data}});
    });
  }

  // A full sign-in answer for a demo user (created on first use).
  Json demo_sign_in(const std::string& email) {
    std::lock_guard g(mutex);
    auto& user = demo_users[email];
    if (user.empty()) user = base::new_uuid_v4();
    Json data = token_json(issue(Session{user, base::new_uuid_v4()}));
    data["status"] = "authenticated";
    data["user_id"] = user;
    data["organization_id"] = "org-demo";
    return data;
  }

  // A member list narrowed to the members holding the role `slug` ("role_slug"); other answers as they are.
  static Json with_role(Json answer, const std::optional<std::string>& slug) {
    if (!slug || !answer.contains("metadata") || !answer["data"].is_array()) return answer;
    Json kept = Json::array();
    for (auto& member : answer["data"]) {
      for (const auto& held : member.value("roles", Json::array()))
        if (held.contains("role") && held["role"].value("slug", "") == *slug) {
          kept.push_back(member);
          break;
        }
    }
    answer["metadata"]["total"] = kept.size();
    answer["data"] = std::move(kept);
    return answer;
  }

  static std::optional<std::string> query_value(const std::string& query, std::string_view key) {
    if (!boost::urls::parse_query(query)) return std::nullopt;  // the view below would throw
    std::optional<std::string> found;
    for (auto p : boost::urls::params_view(query, boost::urls::encoding_opts(/*space_as_plus=*/true)))
      if (p.key == key) found = std::move(p.value);
    return found;
  }

  static std::string s256(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  }

  Reply start_page(const LoggedRequest& req) {
    auto challenge = query_value(req.query, "code_challenge");
    if (!challenge || challenge->empty() || query_value(req.query, "code_challenge_method") != "S256")
      return Reply::with_text(400, "a code_challenge with code_challenge_method=S256 is required");
    std::string code = base::new_uuid_v4();
    {
      std::lock_guard g(mutex);
      handoff_codes[code] = HandoffGrant{*challenge, query_value(req.query, "email").value_or("browser@demo.invalid")};
    }
    Reply r;
    r.status = 302;
    r.headers.emplace_back("Location", options.app_scheme + "://auth?code=" + code);
    r.body = "";
    return r;
  }

  Reply handoff(const LoggedRequest& req) {
    std::string code = req.json && req.json->is_object() ? req.json->value("code", "") : "";
    std::string verifier = req.json && req.json->is_object() ? req.json->value("code_verifier", "") : "";
    std::string email;
    {
      std::lock_guard g(mutex);
      auto it = handoff_codes.find(code);
      if (it == handoff_codes.end())
        return Reply::with_json(400, {{"message", "the sign-in code is not valid"}, {"error", "invalid_grant"}});
      HandoffGrant grant = it->second;
      handoff_codes.erase(it);  // one use, whatever the verifier
      if (s256(verifier) != grant.challenge)
        return Reply::with_json(400, {{"message", "the code verifier does not match"}, {"error", "invalid_grant"}});
      email = grant.email;
    }
    return Reply::with_json(200, {{"data", demo_sign_in(email)}});
  }

  // The route a request takes (scripted, built-in, built-in prefix), or null. Called under `mutex`.
  std::shared_ptr<Route> find_route(const LoggedRequest& req) const {
    auto key = std::make_pair(req.method, req.path);
    if (auto it = routes.find(key); it != routes.end()) return it->second;
    if (auto b = builtins.find(key); b != builtins.end()) return b->second;
    return prefix_builtin(req.method, req.path);
  }
  // The answer of the built-in (or demo) route for the request, as if no route were scripted for it.
  Reply built_in_reply(const LoggedRequest& req) {
    std::shared_ptr<Route> route;
    {
      std::lock_guard g(mutex);
      if (auto b = builtins.find(std::make_pair(req.method, req.path)); b != builtins.end())
        route = b->second;
      else
        route = prefix_builtin(req.method, req.path);
    }
    if (!route || !route->handler)
      return Reply::with_json(404, {{"message", "no built-in route for " + req.method + " " + req.path}, {"error", "not_found"}});
    return route->handler(req);
  }

  // Whether the request carries the token the route demands. Called under `mutex`.
  bool authorized(const Route& route, const LoggedRequest& req) const {
    if (route.auth == Auth::none) return true;
    auto bearer = req.bearer();
    auto& valid = route.auth == Auth::access ? access_tokens : refresh_tokens;
    return bearer && valid.contains(*bearer);
  }

  // For a request whose head alone has arrived: when its route's next answer drops it mid-request, that answer
  // is taken and the head logged, in one step, so that no other request takes the same answer.
  bool take_drop_mid_request(const LoggedRequest& head) {
    std::lock_guard g(mutex);
    auto route = find_route(head);
    if (!route || route->handler || route->replies.empty() || !authorized(*route, head)) return false;
    const std::size_t i = std::min(route->next, route->replies.size() - 1);
    if (!route->replies[i].drop_mid_request) return false;
    ++route->next;
    log.push_back(head);
    return true;
  }

  // Answers a request and notes the status in its log entry.
  Reply dispatch(const LoggedRequest& req) {
    std::size_t position = 0;
    Reply reply = answer(req, position);
    std::lock_guard g(mutex);
    if (position >= log_cleared && position - log_cleared < log.size()) log[position - log_cleared].status = reply.status;
    return reply;
  }

  // A demo keeping its state writes it once a request that may change it is answered, after what the answer
  // applies as it leaves (a live push), so a killed stand-in loses nothing it answered.
  void keep_state_after(const std::string& method) {
    if (!options.demo || !options.demo_state_file || method == "GET") return;
    std::lock_guard g(mutex);
    save_demo_state(*options.demo_state_file, state_json());
  }

  // Finds the answer for a request; logs it first, so the log keeps arrival order. `position` is its place in
  // the log counted from the first request ever logged.
  Reply answer(const LoggedRequest& req, std::size_t& position) {
    std::shared_ptr<Route> route;
    {
      std::lock_guard g(mutex);
      position = log_cleared + log.size();
      log.push_back(req);
      route = find_route(req);
      if (!route)
        return Reply::with_json(404, {{"message", "no route for " + req.method + " " + req.path}, {"error", "not_found"}});
      if (!authorized(*route, req))
        return Reply::with_json(401, {{"message", "Unauthorized"}, {"error", "unauthorized"}});
      if (!route->handler) {
        if (route->replies.empty()) return Reply::with_json(200, nullptr);
        std::size_t i = std::min(route->next, route->replies.size() - 1);
        ++route->next;
        return route->replies[i];
      }
    }
    try {
      return route->handler(req);
    } catch (const std::exception& e) {
      return Reply::with_json(500, {{"message", std::string("stand-in handler failed: ") + e.what()}});
    }
  }

  // Passes the gate at once when a release is unused; otherwise waits in line until one comes (or a stop).
  asio::awaitable<void> pass_gate(const std::string& name) {
    const auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<GateWaiter>(executor);
    bool passed = false;
    {
      std::lock_guard g(mutex);
      Gate& gate = gates[name];
      passed = gate.permits > 0;
      if (passed)
        --gate.permits;
      else
        gate.waiting.push_back(waiter);
    }
    if (passed) co_return;
    gates_changed.notify_all();
    // A release's cancel is posted to this thread, so it comes only once the wait below has begun.
    for (;;) {
      {
        std::lock_guard g(mutex);
        passed = waiter->released;
      }
      if (passed) co_return;
      co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Lets `count` waiters of the gate go, the rest of `count` staying as unused releases. Called under `mutex`;
  // the waiters let go are added to `out` for wake().
  static void let_go(Gate& gate, std::size_t count, std::vector<std::shared_ptr<GateWaiter>>& out) {
    while (count > 0 && !gate.waiting.empty()) {
      gate.waiting.front()->released = true;
      out.push_back(std::move(gate.waiting.front()));
      gate.waiting.pop_front();
      --count;
    }
    gate.permits += count;
  }

  // Their timers belong to the serving thread: cancelled there.
  void wake(const std::vector<std::shared_ptr<GateWaiter>>& released) {
    for (const auto& w : released) asio::post(io, [w] { w->timer.cancel(); });
    gates_changed.notify_all();
  }

  void release(const std::string& name, std::size_t count) {
    std::vector<std::shared_ptr<GateWaiter>> released;
    {
      std::lock_guard g(mutex);
      let_go(gates[name], count, released);
    }
    wake(released);
  }

  // Every waiter of every gate goes; unused releases stay as they were.
  void release_all() {
    std::vector<std::shared_ptr<GateWaiter>> released;
    {
      std::lock_guard g(mutex);
      for (auto& [name, gate] : gates) {
        const std::size_t permits = gate.permits;
        let_go(gate, gate.waiting.size(), released);
        gate.permits = permits;
      }
    }
    wake(released);
  }

  // Called under `mutex`.
  std::size_t held(std::string_view name) const {
    auto it = gates.find(name);
    return it == gates.end() ? 0 : it->second.waiting.size();
  }

  Json control(const http::request<http::string_body>& req, const std::string& path, unsigned& status) {
    status = 200;
    auto body = Json::parse(req.body(), nullptr, false);
    std::string method(req.method_string());
    if (path == "/__standin/routes" && method == "POST") {
      add_routes(body);
      return {{"ok", true}};
    }
    if (path == "/__standin/routes" && method == "DELETE") {
      std::lock_guard g(mutex);
      routes.clear();
      return {{"ok", true}};
    }
    if (path == "/__standin/requests" && method == "GET") {
      std::lock_guard g(mutex);
      Json out = Json::array();
      for (auto& r : log) out.push_back(r.to_json());
      return out;
    }
    // One part of a logged multipart request, its bytes in base64: a test reads an uploaded file whole.
    if (path.starts_with("/__standin/requests/") && method == "GET") {
      unsigned long request = 0, part = 0;
      char rest = 0;
      if (std::sscanf(path.c_str(), "/__standin/requests/%lu/parts/%lu%c", &request, &part, &rest) == 2) {
        std::lock_guard g(mutex);
        if (request < log.size() && part < log[request].parts.size()) {
          const Part& p = log[request].parts[part];
          return {{"name", p.name},
                  {"filename", p.filename ? Json(*p.filename) : Json(nullptr)},
                  {"content_type", p.content_type},
                  {"data_base64", base::base64_encode(std::string_view(p.data))}};
        }
        status = 404;
        return {{"message", "no such request part"}};
      }
    }
    if (path == "/__standin/requests" && method == "DELETE") {
      std::lock_guard g(mutex);
      log_cleared += log.size();
      log.clear();
      return {{"ok", true}};
    }
    if (path == "/__standin/sessions" && method == "POST") {
      std::string user = body.is_object() ? body.value("user_id", "user-1") : "user-1";
      std::lock_guard g(mutex);
      return token_json(issue(Session{user, base::new_uuid_v4()}));
    }
    if (path == "/__standin/expire-access" && method == "POST") {
      std::lock_guard g(mutex);
      access_tokens.clear();
      return {{"ok", true}};
    }
    if (path == "/__standin/gates/release" && method == "POST") {
      if (!body.is_object() || !body.contains("gate") || !body["gate"].is_string())
        throw std::invalid_argument("a release needs \"gate\"");
      release(body["gate"].get<std::string>(), body.value("count", std::size_t{1}));
      return {{"ok", true}};
    }
    if (path == "/__standin/gates" && method == "GET") {
      std::lock_guard g(mutex);
      Json out = Json::object();
      for (const auto& [name, gate] : gates) out[name] = {{"held", gate.waiting.size()}, {"released", gate.permits}};
      return out;
    }
    status = 404;
    return {{"message", "unknown control route"}};
  }

  void add_routes(const Json& defs) {
    if (defs.is_array()) {
      for (auto& d : defs) add_routes(d);
      return;
    }
    if (!defs.is_object() || !defs.contains("method") || !defs.contains("path"))
      throw std::invalid_argument("a route needs \"method\" and \"path\"");
    auto r = std::make_shared<Route>();
    r->auth = auth_from_text(defs.value("auth", "none"));
    if (auto rs = defs.find("replies"); rs != defs.end() && rs->is_array())
      for (auto& one : *rs) r->replies.push_back(Reply::from_json(one));
    else if (auto one = defs.find("reply"); one != defs.end())
      r->replies.push_back(Reply::from_json(*one));
    std::lock_guard g(mutex);
    routes[{upper(defs["method"].get<std::string>()), defs["path"].get<std::string>()}] = std::move(r);
  }

  static LoggedRequest to_logged(const http::request<http::string_body>& req) {
    LoggedRequest r;
    r.method = std::string(req.method_string());
    std::string target(req.target());
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    for (auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    std::string type(req[http::field::content_type]);
    if (type.find("application/json") != std::string::npos) {
      auto parsed = Json::parse(r.body, nullptr, false);
      if (!parsed.is_discarded()) r.json = std::move(parsed);
    } else if (type.starts_with("multipart/form-data")) {
      r.parts = parse_multipart(type, r.body);
    }
    return r;
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(1024ull * 1024 * 1024);
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (hec) co_return;
      {
        std::string_view head_target = parser.get().target();
        if (!head_target.starts_with("/__standin/") &&
            take_drop_mid_request(to_logged(http::request<http::string_body>(parser.get().base()))))
          co_return;  // closed with the body unread: the client sees the connection reset while it sends
      }
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto req = parser.release();
      bool keep_alive = req.keep_alive();
      std::string target(req.target());
      std::string path = target.substr(0, target.find('?'));

      if (path.starts_with("/__standin/")) {
        unsigned status = 200;
        Json answer;
        try {
          answer = control(req, path, status);
        } catch (const std::exception& e) {
          status = 400;
          answer = {{"message", e.what()}};
        }
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.result(status);
        res.set(http::field::content_type, "application/json");
        res.body() = answer.dump();
        res.keep_alive(keep_alive);
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !keep_alive) co_return;
        continue;
      }

      const std::string method(req.method_string());
      Reply reply = dispatch(to_logged(req));
      if (reply.delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, reply.delay);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (!reply.hold.empty()) co_await pass_gate(reply.hold);
      if (reply.on_answer) reply.on_answer();
      keep_state_after(method);
      if (reply.drop && reply.chunks.empty()) co_return;  // the caller closes the connection without an answer

      if (!reply.chunks.empty()) {
        http::response<http::empty_body> res{http::status::ok, req.version()};
        res.result(reply.status);
        for (auto& [k, v] : reply.headers) res.set(k, v);
        res.chunked(true);
        res.keep_alive(false);
        http::response_serializer<http::empty_body> sr{res};
        auto [hec, hn] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        for (auto& piece : reply.chunks) {
          if (reply.chunk_delay.count() > 0) {
            asio::steady_timer t(co_await asio::this_coro::executor, reply.chunk_delay);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          if (!reply.chunk_hold.empty()) co_await pass_gate(reply.chunk_hold);
          auto [cec, cn] =
              co_await asio::async_write(stream, http::make_chunk(asio::buffer(piece)), asio::as_tuple(asio::use_awaitable));
          if (cec) co_return;
        }
        // A dropped stream ends without its last chunk: the client sees the transfer break.
        if (!reply.drop)
          co_await asio::async_write(stream, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
        co_return;
      }

      http::response<http::string_body> res{http::status::ok, req.version()};
      res.result(reply.status);
      // As a service does, every answer says when it was made, unless the script says otherwise.
      res.set(http::field::date, http_date_now());
      bool has_type = false;
      for (auto& [k, v] : reply.headers) {
        res.set(k, v);
        if (iequals(k, "Content-Type")) has_type = true;
      }
      if (reply.body) {
        res.body() = *reply.body;
      } else if (reply.json) {
        res.body() = reply.json->dump();
        if (!has_type) res.set(http::field::content_type, "application/json");
      }
      res.keep_alive(keep_alive && !reply.announced_length);
      res.prepare_payload();
      if (reply.announced_length) res.content_length(*reply.announced_length);
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !keep_alive || reply.announced_length) co_return;
    }
  }

  // Connection frames live in `io`, which the Impl owns: they hold no reference to it.
  asio::awaitable<void> connection(tcp::socket socket) {
    // Known while it is open, so a stop can end it (see Standin::stop).
    const int fd = socket.native_handle();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    open_connections.insert(fd);
    struct Forget {
      std::set<int>& open;
      int fd;
      ~Forget() { open.erase(fd); }
    } forget{open_connections, fd};
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await serve(stream);
    } else {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

Standin::Standin(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->install_builtins();
  const Options& o = impl_->options;
  if (o.demo && o.demo_state_file)
    if (auto state = load_demo_state(*o.demo_state_file)) impl_->load_state(*state);
}

Standin::~Standin() { stop(); }

void Standin::start() {
  auto& im = *impl_;
  if (im.running) return;
  im.tls = server_tls(im.options.cert_file, im.options.key_file);
  // Once stopped, the port it had (0 the first time: the option's, or a free one).
  im.bound_port = listen_on_loopback(im.acceptor, im.bound_port != 0 ? im.bound_port : im.options.port);
  im.io.restart();
  asio::co_spawn(im.io, im.accept_loop(), asio::detached);
  im.running = true;
  im.thread = std::thread([impl = impl_] { impl->io.run(); });
}

void Standin::stop() {
  auto& im = *impl_;
  if (!im.running) return;
  im.running = false;
  im.io.stop();
  if (im.thread.joinable()) im.thread.join();
  // The serving thread is gone: close the listening socket here, so the port refuses connections at once.
  // Suspended connections are destroyed with `io`; until then they are shut down, so a client holding one
  // open sees the service gone instead of waiting for an answer.
  boost::system::error_code ec;
  im.acceptor.close(ec);
  for (int fd : im.open_connections) ::shutdown(fd, SHUT_RDWR);
  im.open_connections.clear();
  // Held answers go too, into their broken connections, once the service runs again (or with it).
  im.release_all();
}

std::uint16_t Standin::port() const { return impl_->bound_port; }

std::string Standin::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->bound_port);
}

void Standin::route(std::string method, std::string path, Reply reply, Auth auth) {
  route(std::move(method), std::move(path), std::vector<Reply>{std::move(reply)}, auth);
}

void Standin::route(std::string method, std::string path, std::vector<Reply> replies, Auth auth) {
  auto r = std::make_shared<Impl::Route>();
  r->auth = auth;
  r->replies = std::move(replies);
  std::lock_guard g(impl_->mutex);
  impl_->routes[{upper(std::move(method)), std::move(path)}] = std::move(r);
}

void Standin::route(std::string method, std::string path, Handler handler, Auth auth) {
  auto r = std::make_shared<Impl::Route>();
  r->auth = auth;
  r->handler = std::move(handler);
  std::lock_guard g(impl_->mutex);
  impl_->routes[{upper(std::move(method)), std::move(path)}] = std::move(r);
}

void Standin::add_routes(const Json& definitions) { impl_->add_routes(definitions); }

void Standin::clear_routes() {
  std::lock_guard g(impl_->mutex);
  impl_->routes.clear();
}

std::vector<LoggedRequest> Standin::requests() const {
  std::lock_guard g(impl_->mutex);
  return impl_->log;
}

std::vector<LoggedRequest> Standin::requests(std::string_view method, std::string_view path) const {
  std::lock_guard g(impl_->mutex);
  std::vector<LoggedRequest> out;
  for (auto& r : impl_->log)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t Standin::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

Reply Standin::built_in_reply(const LoggedRequest& request) const { return impl_->built_in_reply(request); }

void Standin::release(const std::string& gate, std::size_t count) { impl_->release(gate, count); }

std::size_t Standin::held(const std::string& gate) const {
  std::lock_guard g(impl_->mutex);
  return impl_->held(gate);
}

bool Standin::wait_held(const std::string& gate, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->gates_changed.wait_for(lock, timeout, [&] { return impl_->held(gate) >= count; });
}

void Standin::add_meeting(const std::string& id) {
  std::lock_guard g(impl_->mutex);
  impl_->other_segments.try_emplace(id, Json::array());
}

void Standin::clear_log() {
  std::lock_guard g(impl_->mutex);
  impl_->log_cleared += impl_->log.size();
  impl_->log.clear();
}

TokenPair Standin::issue_session(const std::string& user_id) {
  std::lock_guard g(impl_->mutex);
  return impl_->issue(Impl::Session{user_id, base::new_uuid_v4()});
}

void Standin::expire_access_tokens() {
  std::lock_guard g(impl_->mutex);
  impl_->access_tokens.clear();
}

void Standin::revoke_sessions() {
  std::lock_guard g(impl_->mutex);
  impl_->access_tokens.clear();
  impl_->refresh_tokens.clear();
}

std::string_view control_routes_help() {
  return "control routes (outside /v1):\n"
         "  POST   /__standin/routes          add route definitions (JSON object or array)\n"
         "  DELETE /__standin/routes          remove scripted routes\n"
         "  GET    /__standin/requests        the request log (JSON array)\n"
         "  GET    /__standin/requests/N/parts/M  part M of logged request N: {name, filename, content_type,\n"
         "                                     data_base64}\n"
         "  DELETE /__standin/requests        empty the log\n"
         "  POST   /__standin/sessions        {\"user_id\"} -> {access_token, refresh_token}\n"
         "  POST   /__standin/expire-access   refuse every current access token\n"
         "  POST   /__standin/gates/release   {\"gate\", \"count\"}: let `count` (default 1) held answers or pieces\n"
         "                                     go; releases beyond those waiting let later arrivals pass\n"
         "  GET    /__standin/gates           {gate: {held, released}}: answers waiting, releases unused\n"
         "route definition: {\"method\", \"path\", \"auth\": \"access\"|\"refresh\"|\"none\",\n"
         "  \"reply\": {\"status\", \"headers\", \"json\", \"body\", \"delay_ms\", \"hold\", \"chunks\",\n"
         "             \"chunk_delay_ms\", \"chunk_hold\", \"drop\", \"announced_length\", \"drop_mid_request\"}\n"
         "  or \"replies\": [...] (in order; the last repeats)}\n";
}

}  // namespace brunq::standin
