#include "standin/standin.h"
#include "standin/demo_texts.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "api/api_client.h"
#include "api/secret_store.h"
#include "api/token_claim.h"
#include "base/encoding.h"
#include "base/runtime.h"
#include "base/time.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"
#include "transcription/stream_connection.h"

namespace brunq::standin {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// Reads the middle part of a token with exactly three parts, without checking any signature: in
// "a.b.c" the dots are at 1 and 3, so one character from position 2 is decoded. Fewer or more
// dots, or bad base64url, give nullopt.
std::optional<json> payload(const std::string& token) {
  auto first = token.find('.');
  // With no dot at all `first` is npos and first + 1 wraps to 0; the search then finds no dot
  // either, and the check below refuses the token.
  auto second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos || token.find('.', second + 1) != std::string::npos)
    return std::nullopt;
  auto bytes = base::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!bytes) return std::nullopt;
  // Exceptions are off, so bytes that are no JSON give a discarded value inside the optional.
  // has_value() therefore speaks for the token's shape alone.
  return json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
}

// Every interface language of the program has its own demo texts: not the English table, the catalog's own
// speaker names, and exactly the placeholders the note fills (English alone has its plural slots). Region
// tags reach the language's table.
TEST(StandinDemoTexts, EveryCatalogLanguageHasItsOwnTextsWithTheNotesPlaceholders) {
  // The languages come from the catalog files themselves, so a language added there fails this
  // test until it has demo texts of its own.
  std::set<std::string> languages;
  for (const auto& entry : std::filesystem::directory_iterator(BRUNQ_WEB_CATALOG_DIR))
    if (entry.path().extension() == ".json") languages.insert(entry.path().stem().string());
  ASSERT_TRUE(languages.contains("en"));
  // More than English must be found, or the comparisons with the English table would be skipped
  // and prove nothing.
  ASSERT_GT(languages.size(), 1u);

  const DemoTexts& english = demo_texts("en");
  EXPECT_TRUE(english.english);
  // Counts the "{}" holes and checks that no other brace is left over. "{} and {x}" has one hole
  // but four braces, and 4 is not 2 * 1, so it gives -1, which no expected count equals.
  const auto placeholders = [](std::string_view text) {
    std::size_t holes = 0, braces = 0;
    for (std::size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++holes;
    for (char c : text) braces += c == '{' || c == '}';
    return braces == 2 * holes ? static_cast<int>(holes) : -1;  // -1: a brace that is no "{}"
  };
  for (const auto& language : languages) {
    SCOPED_TRACE(language);
    std::ifstream in(std::filesystem::path(BRUNQ_WEB_CATALOG_DIR) / (language + ".json"));
    std::stringstream text;
    text << in.rdbuf();
    const json catalog = json::parse(text.str());
    const DemoTexts& texts = demo_texts(language);
    EXPECT_EQ(texts.me, catalog.at("web.meetings.transcript.speaker_me").get<std::string>());
    EXPECT_EQ(texts.others, catalog.at("web.meetings.transcript.speaker_others").get<std::string>());
    EXPECT_NE(texts.workspace.find("Demo workspace"), std::string_view::npos) << texts.workspace;
    // English takes one hole more for the plural ending, so its written_by and spoke_for have 3 +
    // 1 = 4 holes and those of other languages 3.
    const int plural = language == "en" ? 1 : 0;
    EXPECT_EQ(texts.english, language == "en");
    const std::vector<std::tuple<const char*, std::string_view, std::string_view, int>> fields = {
        {"only_you", texts.only_you, english.only_you, 0},
        {"workspace", texts.workspace, english.workspace, 0},
        {"link", texts.link, english.link, 0},
        {"nothing_transcribed", texts.nothing_transcribed, english.nothing_transcribed, 0},
        {"written_by", texts.written_by, english.written_by, 3 + plural},  // lines[, plural], length, speakers
        {"spoke_for", texts.spoke_for, english.spoke_for, 3 + plural},     // who, time, lines[, plural]
        {"first_line", texts.first_line, english.first_line, 3},           // who, at, text
        {"last_line", texts.last_line, english.last_line, 3}};
    for (const auto& [name, value, in_english, holes] : fields) {
      EXPECT_EQ(placeholders(value), holes) << name << ": " << value;
      if (language != "en") {
        // A text equal to the English one would mean an entry copied but not translated.
        EXPECT_NE(value, in_english) << name;
      }
    }
  }

  struct Tag {
    std::string tag, language;
  };
  // The addresses are compared, so a tag must lead to the very table of its language and not to an
  // equal copy. pt-BR has its own table while pt-PT falls back to pt, an underscore works like a
  // hyphen, and zh-CN and the empty tag, having no table, end at English.
  for (const auto& [tag, language] : std::vector<Tag>{{"de-DE", "de"}, {"pt-BR", "pt-BR"}, {"pt-PT", "pt"},
                                                      {"sv_SE", "sv"}, {"ja-JP", "ja"}, {"nb-NO", "nb"},
                                                      {"zh-CN", "en"}, {"", "en"}})
    EXPECT_EQ(&demo_texts(tag), &demo_texts(language)) << tag;
}

// One session is one sid shared by two different tokens of the same user. The last check in the
// loop reads the sub through the program's own token reader, so that both ways of decoding agree.
TEST(StandinTokens, BothTokensAreJwtShapedAndCarrySubAndSid) {
  Standin s;
  auto pair = s.issue_session("user-7");
  for (const auto& token : {pair.access_token, pair.refresh_token}) {
    EXPECT_EQ(token.find('='), std::string::npos) << "no padding";
    auto p = payload(token);
    ASSERT_TRUE(p.has_value()) << token;
    EXPECT_EQ((*p)["sub"], "user-7");
    EXPECT_TRUE((*p)["sid"].is_string());
    EXPECT_EQ(api::token_claim(token, "sub"), "user-7");
  }
  EXPECT_EQ(payload(pair.access_token)->at("sid"), payload(pair.refresh_token)->at("sid"));
  EXPECT_NE(pair.access_token, pair.refresh_token);
}

// Runs the program; reads the port from the first line of its standard output, and with "--provider" the speech
// provider's port from the second.
class Program {
 public:
  // Starts the executable with its standard output on a pipe and returns once the ports are read
  // or the pipe has ended. The arguments are taken by value because execv wants writable strings
  // that stay in place until the program is replaced.
  explicit Program(std::vector<std::string> args) {
    const char* exe = BRUNQ_STANDIN_PROGRAM;
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The pipe becomes the child's standard output; the two original descriptors are then closed
      // so that the new program does not inherit them.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(exe)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(exe, argv.data());
      // Reached only if execv failed. _exit ends the child without running the exit handlers or
      // flushing the buffers it has copied from the test process.
      _exit(127);
    }
    // The parent gives up its write end. If it kept it, the pipe would not end when the child
    // dies, and the read below would wait forever.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    // The read blocks until the program has printed its port. If the child ends without a line,
    // fgets fails and the port stays 0, which the tests check right after the start.
    if (f && std::fgets(line, sizeof line, f)) port_ = static_cast<std::uint16_t>(std::atoi(line));
    // "--demo" brings a provider too and so prints a second line. The line is read only when one
    // of the two options was given, since otherwise the read would wait for text that is not
    // coming.
    const bool provider = std::find(args.begin(), args.end(), "--provider") != args.end() ||
                          std::find(args.begin(), args.end(), "--demo") != args.end();
    if (provider && f && std::fgets(line, sizeof line, f)) {
      provider_port_ = static_cast<std::uint16_t>(std::atoi(line));
    }
    if (f) std::fclose(f);
  }
  // Asks the program to end and waits for it, so that no child is left behind. After a failed fork
  // pid_ is -1, and kill with -1 would signal every process the user may signal; hence the check.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  std::uint16_t provider_port() const { return provider_port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t provider_port_ = 0;
};

class StandinProgram : public ::testing::Test {
 protected:
  // Tokens go to a store in memory instead of the desktop's own. The previous store is kept and
  // put back after each test, since the replacement holds for the whole process.
  void SetUp() override { previous_ = api::replace_secret_store_for_tests(api::make_memory_secret_store()); }
  void TearDown() override { api::replace_secret_store_for_tests(previous_); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }
  // One plain request without any sign-in, for control routes and scripted routes. A body is sent
  // as JSON with its content type; without one neither is set.
  api::HttpResult http(std::string method, std::string url, std::optional<json> body = std::nullopt) {
    api::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    if (body) {
      r.body = body->dump();
      r.headers.push_back({"Content-Type", "application/json"});
    }
    return run(client_.perform(std::move(r)));
  }
  // A client of a demo stand-in (`base_url`) signed in as its user, as the pages sign in; the login's answer.
  std::pair<std::shared_ptr<api::ApiClient>, json> demo_sign_in(const std::string& base_url) {
    auto c = api::new_api_client(base_url, "io.brunq.test", "session");
    auto login = run(c->send_request(api::Method::Post, "/auth/login",
                                     json{{"email", "ada@example.com"}, {"password", "x"}}, api::AuthMode::None));
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // successful answer.
    EXPECT_TRUE(login.has_value()) << login.error().message;
    // On failure the second value is a null json. Callers assert is_object() on it before they use
    // the client.
    if (!login) return {c, json()};
    // From here on the client sends the access token itself and can renew it with the refresh
    // token.
    run(api::set_session(*c, api::Tokens{(*login)["access_token"], (*login)["refresh_token"]}));
    return {c, *login};
  }

  base::Runtime rt_{2, 1};
  api::HttpClient client_{api::default_http_options()};
  std::shared_ptr<api::SecretStore> previous_;
};

TEST_F(StandinProgram, ServesTheRoutesFileAndTakesScriptsThroughItsControlRoutes) {
  test::TempDir dir;
  auto routes = dir / "routes.json";
  std::ofstream(routes) << R"([{"method": "GET", "path": "/v1/ping", "reply": {"status": 200, "json": {"data": "pong"}}}])";
  // Port 0 lets the system pick a free one, which the program then prints; runs side by side do
  // not collide.
  Program p({"--port", "0", "--routes", routes.string()});
  ASSERT_NE(p.port(), 0);

  // The route was given without a query, so the match goes by the path, while the log keeps "x=1"
  // apart from it.
  auto ping = http("GET", p.url() + "/v1/ping?x=1");
  ASSERT_TRUE(ping.has_value()) << ping.error().message;
  EXPECT_EQ(json::parse(ping->body), json({{"data", "pong"}}));

  // Two answers for one route are used up in order: the first PUT gets 409 and the second 204.
  auto scripted = http("POST", p.url() + "/__standin/routes",
                       json{{"method", "PUT"}, {"path", "/v1/x"}, {"replies", {{{"status", 409}}, {{"status", 204}}}}});
  ASSERT_TRUE(scripted.has_value());
  EXPECT_EQ(http("PUT", p.url() + "/v1/x")->status, 409);
  EXPECT_EQ(http("PUT", p.url() + "/v1/x")->status, 204);
  EXPECT_EQ(http("PUT", p.url() + "/v1/x")->status, 204) << "the last answer repeats";
  EXPECT_EQ(http("GET", p.url() + "/v1/unknown")->status, 404);

  auto log = json::parse(http("GET", p.url() + "/__standin/requests")->body);
  // One ping, three PUTs and the request for the unknown path make five. The request that set the
  // script and this reading of the log are left out, so a test's counts are not disturbed by its
  // own control calls.
  ASSERT_EQ(log.size(), 5u) << "control requests are not logged";
  EXPECT_EQ(log[0]["path"], "/v1/ping");
  EXPECT_EQ(log[0]["query"], "x=1");
  EXPECT_EQ(log[1]["method"], "PUT");
}

TEST_F(StandinProgram, DemoModeLetsAnyoneSignIn) {
  Program p({"--port", "0", "--demo"});
  ASSERT_NE(p.port(), 0);
  auto c = api::new_api_client(p.url(), "io.brunq.test", "session");
  auto login = run(c->send_request(api::Method::Post, "/auth/login",
                                   json{{"email", "newcomer@example.com"}, {"password", "anything"}},
                                   api::AuthMode::None));
  ASSERT_TRUE(login.has_value()) << login.error().message;
  ASSERT_TRUE((*login)["access_token"].is_string());
  run(api::set_session(*c, api::Tokens{(*login)["access_token"], (*login)["refresh_token"]}));

  auto state = run(c->get_json("/state"));
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ((*state)["user"]["email"], "newcomer@example.com");
  // The id in the login answer and the one in the state must be the same user, although nobody had
  // created the address before.
  EXPECT_EQ((*state)["user"]["id"], (*login)["user_id"]);
  auto features = run(c->get_json("/policy/features"));
  ASSERT_TRUE(features.has_value());
  EXPECT_EQ((*features)["cloud_transcription"]["available"], true);

  // An expired access token is renewed through the refresh route.
  ASSERT_TRUE(http("POST", p.url() + "/__standin/expire-access").has_value());
  // The caller sees a plain success: the client meets the expired token, renews it and repeats the
  // request. That this happened, and only once, shows in the log alone, which is why the refresh
  // requests are counted below.
  auto again = run(c->get_json("/state"));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  auto log = json::parse(http("GET", p.url() + "/__standin/requests")->body);
  int refreshes = 0;
  for (auto& r : log) refreshes += r["path"] == "/v1/auth/refresh";
  EXPECT_EQ(refreshes, 1);
}

TEST_F(StandinProgram, DemoModeStartsMeetingsOnItsOwnProvider) {
  Program p({"--port", "0", "--demo", "--demo-provider", "soniox"});
  ASSERT_NE(p.provider_port(), 0);
  auto c = api::new_api_client(p.url(), "io.brunq.test", "session");
  auto login = run(c->send_request(api::Method::Post, "/auth/login", json{{"email", "a@example.com"}, {"password", "x"}},
                                   api::AuthMode::None));
  ASSERT_TRUE(login.has_value()) << login.error().message;
  run(api::set_session(*c, api::Tokens{(*login)["access_token"], (*login)["refresh_token"]}));

  auto session = run(c->post_json("/transcription/sessions", json::object()));
  ASSERT_TRUE(session.has_value()) << session.error().message;
  EXPECT_EQ((*session)["provider"], "soniox");
  // The address the service gives out must lead to the port printed on the program's second line,
  // or a meeting could not reach the provider that runs beside it.
  EXPECT_EQ((*session)["url"], "ws://127.0.0.1:" + std::to_string(p.provider_port()) + "/soniox");
  EXPECT_TRUE((*session)["token"].is_string() && !(*session)["token"].get<std::string>().empty());
  auto expires = base::parse_rfc3339((*session)["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  // A floor and not the exact lifetime, so the time the request takes cannot fail the test.
  EXPECT_GT(*expires, std::chrono::system_clock::now() + std::chrono::minutes(50));

  auto meeting = run(c->post_json("/meetings", json{{"kind", "meeting"}}));
  ASSERT_TRUE(meeting.has_value()) << meeting.error().message;
  const std::string id = (*meeting)["id"].get<std::string>();
  ASSERT_FALSE(id.empty());
  // The meeting's own routes answer under its id.
  EXPECT_TRUE(run(c->post_json("/meetings/" + id + "/segments/live", json{{"segments", json::array()}})).has_value());
  EXPECT_TRUE(run(c->patch_json("/meetings/" + id, json{{"ended_at", "2026-01-01T00:00:00.000Z"}})).has_value());
  // A path that merely begins like "/meetings" must not be taken for that route.
  EXPECT_FALSE(run(c->post_json("/meetingsx", json::object())).has_value());
}

// The in-process stand-in, through the same HTTP client.
using StandinService = StandinProgram;

// A large body broken off after its head: the client's request fails, the log holds the head alone, and the
// route's next answer is the next in its list.
TEST_F(StandinService, DropsAnUploadMidRequestThenAnswersTheNext) {
  Standin s;
  s.start();
  // 4 MiB, so that the break comes while the body is still on its way.
  const std::string big(4 * 1024 * 1024, 'x');
  // The list is used up request by request: the first upload is cut off, the second gets its 201.
  // The failed try thus takes one answer, as a client's retry expects.
  s.route("POST", "/v1/upload", {Reply::dropped_mid_request(), Reply::with_json(201, {{"data", nullptr}})});
  auto post = [&] {
    api::HttpRequest r;
    r.method = "POST";
    r.url = s.base_url() + "/v1/upload";
    r.body = big;
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    return run(client_.perform(std::move(r)));
  };
  EXPECT_FALSE(post().has_value());
  auto second = post();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->status, 201);
  auto log = s.requests("POST", "/v1/upload");
  // Both tries are in the log, the broken one with an empty body, so a test can count attempts as
  // well as complete uploads.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].body.empty());
  EXPECT_EQ(log[1].body.size(), big.size());
  // The flag has to survive the way to JSON and back, since scripts sent through the control
  // routes take that form.
  EXPECT_TRUE(Reply::from_json(Reply::dropped_mid_request().to_json()).drop_mid_request);
}

// Demo mode answers the panel's questions: a new chat, an attachment, and an answer in lines whose pieces add up
// to the turn that ends it.
TEST_F(StandinService, DemoModeAnswersAQuestionInLines) {
  Standin s(Options{.demo = true});
  s.start();
  const std::string token = s.issue_session("u1").access_token;
  auto post = [&](const std::string& path, json body) {
    api::HttpRequest r;
    r.method = "POST";
    r.url = s.base_url() + "/v1" + path;
    r.body = body.dump();
    r.headers.push_back({"Content-Type", "application/json"});
    r.headers.push_back({"Authorization", "Bearer " + token});
    return run(client_.perform(std::move(r)));
  };
  auto chat = post("/ask/chats", {{"scope", json::object()}});
  ASSERT_TRUE(chat.has_value());
  const json chat_id = json::parse(chat->body)["data"]["id"];
  ASSERT_TRUE(chat_id.is_string());
  auto attachment = post("/ask/attachments", json::object());
  ASSERT_TRUE(attachment.has_value());
  EXPECT_TRUE(json::parse(attachment->body)["data"]["id"].is_string());

  auto answer = post("/ask/chats/" + chat_id.get<std::string>() + "/turns/stream", {{"question", "Why?"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  // The loop below relies on this last newline. Without it find() would give npos, end + 1 would
  // wrap to 0 and the loop would start again from the beginning.
  ASSERT_TRUE(answer->body.ends_with("\n"));
  std::vector<json> lines;
  for (std::size_t at = 0; at < answer->body.size();) {
    const std::size_t end = answer->body.find('\n', at);
    lines.push_back(json::parse(answer->body.substr(at, end - at)));
    at = end + 1;
  }
  // The least that makes sense: one line for the model, one or more with a delta, and one with the
  // finished turn.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines.front()["model"].is_object());
  std::string text;
  // Takes the lines between the first and the last. Writing i + 1 < size() avoids a subtraction
  // that would wrap for an empty list.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) text += lines[i]["delta"].get<std::string>();
  const json& turn = lines.back()["turn"];
  EXPECT_EQ(turn["question"], "Why?");
  EXPECT_EQ(turn["answer"], text);
  EXPECT_FALSE(text.empty());

  // The whole turn at once, for a caller that does not stream; other chat paths are not there.
  auto whole = post("/ask/chats/c1/turns", {{"question", "Why?"}});
  ASSERT_TRUE(whole.has_value());
  // The chat c1 was not made by this test and still answers, with the same text as the streamed
  // turn, so both forms rest on one answer.
  EXPECT_EQ(json::parse(whole->body)["data"]["answer"], text);
  EXPECT_EQ(post("/ask/chats/c1/other", json::object())->status, 404);
}

// A meeting the demo created answers its page from its segments and finish; another meeting's reads stay empty.
// A logged upload's file part is handed out whole.
TEST_F(StandinService, DemoModeReadsAMeetingBackAndHandsOutAnUploadedFile) {
  Standin s(Options{.demo = true});
  s.start();
  const std::string token = s.issue_session("u1").access_token;
  auto send = [&](const std::string& method, const std::string& path, std::string body = "",
                  std::string type = "application/json") {
    // Sends one request with the user's token and gives back status and JSON. A body that is empty
    // or no JSON becomes a discarded value instead of an exception, so refusals can be sent
    // through it too.
    api::HttpRequest r;
    r.method = method;
    r.url = s.base_url() + path;
    if (!body.empty()) {
      r.body = std::move(body);
      r.headers.push_back({"Content-Type", type});
    }
    r.headers.push_back({"Authorization", "Bearer " + token});
    auto answer = run(client_.perform(std::move(r)));
    EXPECT_TRUE(answer.has_value());
    return std::pair{answer->status, json::parse(answer->body, nullptr, false)};
  };
  const std::string id =
      send("POST", "/v1/meetings", json{{"kind", "meeting"}, {"started_at", "2026-03-01T09:00:00.000Z"}}.dump())
          .second["data"]["id"];
  const std::string meeting = "/v1/meetings/" + id;
  // The names change on the way back: this client_id is read as "id" and speaker_client_id as
  // "speaker_id" in the segments checked below.
  const json segment = {{"client_id", "l1"}, {"start_ms", 0},          {"end_ms", 900},
                        {"text", "Hello"},  {"channel", "microphone"}, {"speaker_client_id", "me"}};
  send("POST", meeting + "/segments",
       json{{"speakers", {{{"client_id", "me"}, {"label", "Me"}}}}, {"segments", {segment}}}.dump());
  send("PATCH", meeting, json{{"ended_at", "2026-03-01T09:30:00.000Z"}}.dump());

  auto [status, detail] = send("GET", meeting);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(detail["data"]["status"], "ready");
  EXPECT_EQ(detail["data"]["untitled"], true);
  // From 09:00 to 09:30 are 30 * 60 = 1800 seconds, counted between started_at and the ended_at
  // sent as the finish. The meeting was given no title and so counts as untitled.
  EXPECT_EQ(detail["data"]["duration_seconds"], 1800);
  EXPECT_EQ(detail["data"]["segment_count"], 1);
  EXPECT_EQ(detail["data"]["user_id"], "u1");
  EXPECT_EQ(send("GET", meeting + "/segments").second["data"],
            json::array({{{"id", "l1"}, {"start_ms", 0}, {"end_ms", 900}, {"text", "Hello"}, {"speaker_id", "me"},
                          {"channel", "microphone"}}}));
  EXPECT_EQ(send("GET", meeting + "/note").first, 404);
  // Reading a meeting that is not known gives null data rather than an error, unlike the missing
  // note above, which is a 404.
  EXPECT_EQ(send("GET", "/v1/meetings/other").second["data"], nullptr);

  // The explicit length keeps the leading zero byte, at which a plain C string would end. 0xff is
  // no valid UTF-8, so the part can travel inside JSON only as base64.
  const std::string bytes("\x00\x01audio\xff", 8);
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"track\"\r\n\r\nmixed\r\n"
                           "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.m4a\"\r\n"
                           "Content-Type: audio/mp4\r\n\r\n" + bytes + "\r\n--b--\r\n";
  send("POST", meeting + "/recordings", body, "multipart/form-data; boundary=b");
  // The upload is the latest entry of the log, so its index is the size less one. Asking for the
  // part goes through a control route and does not shift it.
  const std::size_t upload = s.requests().size() - 1;
  auto part = json::parse(http("GET", s.base_url() + "/__standin/requests/" + std::to_string(upload) + "/parts/1")->body);
  EXPECT_EQ(part["filename"], "t.m4a");
  EXPECT_EQ(part["content_type"], "audio/mp4");
  auto decoded = base::base64_decode(part["data_base64"].get<std::string>());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
  // The body has two parts, 0 for the track and 1 for the file, so index 2 is past the end.
  EXPECT_FALSE(http("GET", s.base_url() + "/__standin/requests/" + std::to_string(upload) + "/parts/2")->status == 200);
}

// The demo answers for the owner of a paid workspace: every permission and a plan counting the meetings recorded;
// a meeting's tracks are listed with an address on the stand-in that serves them whole or by range, a track sent
// again with its client_id is the first one, stored once; the note is there once generation starts and is built
// from the transcript; the e-mail is verified with the demo's code only.
TEST_F(StandinService, DemoModePlaysTracksWritesTheNoteAndVerifiesTheAddress) {
  Standin s(Options{.demo = true});
  s.start();
  auto [c, login] = demo_sign_in(s.base_url());
  ASSERT_TRUE(login.is_object());
  const std::string access = login["access_token"], refresh = login["refresh_token"];
  // Like a page's own request, but with room for another token or more headers. A path that is
  // already a full address is used as it stands, which the track addresses need; an empty token
  // means the access token of the login.
  auto send = [&](const std::string& method, const std::string& path, std::string body = "",
                  std::string type = "application/json", const std::string& token = "",
                  std::vector<api::HttpHeader> extra = {}) {
    api::HttpRequest r;
    r.method = method;
    r.url = path.starts_with("http") ? path : s.base_url() + path;
    if (!body.empty()) {
      r.body = std::move(body);
      r.headers.push_back({"Content-Type", type});
    }
    r.headers.push_back({"Authorization", "Bearer " + (token.empty() ? access : token)});
    for (auto& h : extra) r.headers.push_back(std::move(h));
    auto answer = run(client_.perform(std::move(r)));
    EXPECT_TRUE(answer.has_value());
    // A request that got no answer has failed the check above and gives an empty response, so the
    // test can go on without touching a missing value.
    return answer.value_or(api::HttpResponse{});
  };

  const json state = run(c->get_json("/state")).value();
  for (const char* permission : {"meetings.record", "memory.view", "knowledge.view", "billing.view", "members.view",
                                 "organization.view", "groups.view", "roles.view"})
    EXPECT_EQ(state["capabilities"][permission], true) << permission;
  EXPECT_EQ(state["subscription"]["plan_type"], "pro");
  // Nothing is recorded yet. The meeting finished below runs from 09:00 to 09:02 and brings the
  // count to 2.
  EXPECT_EQ(state["subscription"]["usage"]["cloud_minutes"], 0);
  EXPECT_EQ(state["user"]["email_verified_at"], nullptr);

  const std::string id = run(c->post_json("/meetings", json{{"kind", "meeting"}, {"started_at", "2026-03-01T09:00:00.000Z"}}))
                             .value()["id"];
  const std::string meeting = "/meetings/" + id;
  const json speakers = {{{"client_id", "me"}, {"label", "Me"}}, {{"client_id", "s1"}, {"label", "Grace"}}};
  // Sent with the later line first on purpose: the note below must name "Where are we?" as the
  // first line, so it has to go by start_ms and not by the order of arrival.
  const json segments = {
      {{"client_id", "l2"}, {"start_ms", 4000}, {"end_ms", 9000}, {"text", "Ship it on Friday."}, {"channel", "system"},
       {"speaker_client_id", "s1"}},
      {{"client_id", "l1"}, {"start_ms", 0}, {"end_ms", 3000}, {"text", "Where are we?"}, {"channel", "microphone"},
       {"speaker_client_id", "me"}}};
  ASSERT_TRUE(run(c->post_json(meeting + "/segments", json{{"speakers", speakers}, {"segments", segments}})));
  ASSERT_TRUE(run(c->patch_json(meeting, json{{"ended_at", "2026-03-01T09:02:00.000Z"}})));
  EXPECT_EQ(run(c->get_json("/state")).value()["subscription"]["usage"]["cloud_minutes"], 2);

  // Builds the form by hand, as an app's upload would look, and returns the status alone. The
  // client_id names the upload: "take1:mixed" sent again is the same track, whatever bytes come
  // with it.
  auto upload = [&](const std::string& client_id, const std::string& track, const std::string& bytes) {
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"client_id\"\r\n\r\n" + client_id + "\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"track\"\r\n\r\n" + track + "\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"start_ms\"\r\n\r\n0\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"end_ms\"\r\n\r\n9000\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.m4a\"\r\n"
        "Content-Type: audio/mp4\r\n\r\n" + bytes + "\r\n--b--\r\n";
    return send("POST", "/v1" + meeting + "/recordings", body, "multipart/form-data; boundary=b").status;
  };
  // Sixteen different bytes, each the hex digit of its own offset, so a range answer shows at a
  // glance where it was cut.
  const std::string mixed("0123456789abcdef", 16);
  EXPECT_EQ(upload("take1:mixed", "mixed", mixed), 201);
  // The repeat is answered with 201 like the first, so a client that lost the answer may send
  // again. Its bytes differ, and the download below still gives the first ones.
  EXPECT_EQ(upload("take1:mixed", "mixed", "a repeat of the same upload"), 201);
  EXPECT_EQ(upload("take1:microphone", "microphone", "mic"), 201);
  const json files = run(c->get_json(meeting + "/recordings")).value();
  // Three uploads, two tracks. The order of the list is left open, so the mixed one is looked for
  // by its track.
  ASSERT_EQ(files.size(), 2u) << files;
  const json& file = files[0]["track"] == "mixed" ? files[0] : files[1];
  EXPECT_EQ(file["client_id"], "take1:mixed");
  EXPECT_EQ(file["end_ms"], 9000);
  const std::string url = file["url"];
  ASSERT_TRUE(url.starts_with(s.base_url() + "/storage/")) << url;

  auto whole = send("GET", url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, mixed);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  struct RangeCase {
    std::string asked;
    long status;
    std::string body;
    std::string content_range;
  };
  // On 16 bytes, "10-" runs to the last offset, 15; "-3" means the last three and so starts at 16
  // - 3 = 13; "14-99" is cut at 15. "16-" starts just past the end, and the 416 names the full
  // size instead of a range.
  for (const auto& r : std::vector<RangeCase>{{"bytes=2-5", 206, "2345", "bytes 2-5/16"},
                                              {"bytes=10-", 206, "abcdef", "bytes 10-15/16"},
                                              {"bytes=-3", 206, "def", "bytes 13-15/16"},
                                              {"bytes=14-99", 206, "ef", "bytes 14-15/16"},
                                              {"bytes=16-", 416, "", "bytes */16"}}) {
    auto part = send("GET", url, "", "", "", {{"Range", r.asked}});
    EXPECT_EQ(part.status, r.status) << r.asked;
    EXPECT_EQ(part.body, r.body) << r.asked;
    EXPECT_EQ(part.header("Content-Range"), r.content_range) << r.asked;
  }
  EXPECT_EQ(send("GET", s.base_url() + "/storage/tracks/unknown").status, 404);

  // No note exists before its generation has been started; afterwards the same path answers with a
  // draft.
  EXPECT_EQ(send("GET", "/v1" + meeting + "/note").status, 404);
  ASSERT_TRUE(run(c->post_json(meeting + "/note/generate/start", json::object())));
  const json note = run(c->get_json(meeting + "/note")).value();
  EXPECT_EQ(note["state"], "draft");
  const std::string overview = note["overview"];
  // The figures come from the segments: two lines, the last of which ends at 9000 ms, hence 0:09,
  // and the speakers by their labels in the order they first speak.
  EXPECT_NE(overview.find("2 lines over 0:09, from Me, Grace"), std::string::npos) << overview;
  std::vector<std::string> items;
  for (const auto& item : note["items"]) items.push_back(item["text"]);
  // Me spoke from 0 to 3000 ms, 0:03, and Grace from 4000 to 9000 ms, 0:05. "1 line" shows the
  // singular, where the overview has "2 lines".
  EXPECT_EQ(items, (std::vector<std::string>{"Me spoke for 0:03 in 1 line.", "Grace spoke for 0:05 in 1 line.",
                                             "First line, Me at 0:00: \"Where are we?\"",
                                             "Last line, Grace at 0:04: \"Ship it on Friday.\""}));
  // The last line's item points to the moment it quotes, 4000 ms, so a page can jump there.
  EXPECT_EQ(note["items"][3]["evidence"], json::array({{{"start_ms", 4000}}}));
  // Written again in the language the program sends: the whole tag, else its language, else English.
  struct Written {
    std::string locale, overview, first_item;
  };
  // The whole tag is tried first, which is why pt-BR says "Me falou por" and pt "Me falou
  // durante". sv-SE reaches sv, and th-TH, without a table, ends at English. Starting the
  // generation again writes the note anew in the client's current language.
  for (const auto& w : std::vector<Written>{
           {"de-DE", "Zeilen: 2, Dauer: 0:09, von Me, Grace.", "Me sprach 0:03 lang, Zeilen: 1."},
           {"pt-BR", "linhas: 2, duração: 0:09, de Me, Grace.", "Me falou por 0:03, linhas: 1."},
           {"pt", "linhas: 2, duração: 0:09, de Me, Grace.", "Me falou durante 0:03, linhas: 1."},
           {"sv-SE", "rader: 2, längd: 0:09, talare: Me, Grace.", "Me talade i 0:03, rader: 1."},
           {"th-TH", "2 lines over 0:09, from Me, Grace.", "Me spoke for 0:03 in 1 line."}}) {
    c->set_client_locale(w.locale);
    ASSERT_TRUE(run(c->post_json(meeting + "/note/generate/start", json::object())));
    const json again = run(c->get_json(meeting + "/note")).value();
    EXPECT_NE(again["overview"].get<std::string>().find(w.overview), std::string::npos) << w.locale << again["overview"];
    EXPECT_EQ(again["items"][0]["text"], w.first_item) << w.locale;
  }
  // The client goes back to sending no language, so that the reads below do not depend on the last
  // case.
  c->set_client_locale("");
  const json detail = run(c->get_json(meeting)).value();
  EXPECT_EQ(detail["has_note"], true);
  EXPECT_EQ(detail["stages"][0]["status"], "ready");

  // This route is called with the refresh token of the login and not with the access token that
  // send() uses by default.
  auto verify = [&](const std::string& code) {
    return send("POST", "/v1/auth/email/verify", json{{"code", code}}.dump(), "application/json", refresh).status;
  };
  EXPECT_EQ(verify("000000"), 400);
  // A wrong code leaves the address unverified; the check stands between the two tries so that the
  // later success cannot hide a change made by the first.
  EXPECT_EQ(run(c->get_json("/state")).value()["user"]["email_verified_at"], nullptr);
  EXPECT_EQ(verify("123456"), 200);
  EXPECT_TRUE(run(c->get_json("/state")).value()["user"]["email_verified_at"].is_string());

  // The workspace's people: the user alone, as its owner.
  const json members = run(c->send_request(api::Method::Get, "/organizations/members?status=active&limit=100",
                                           std::nullopt, api::AuthMode::Access, true)).value();
  // The last argument, true, asks the client for the whole answer with "data" and "metadata";
  // without it only the data comes back, as in the other reads.
  ASSERT_EQ(members["data"].size(), 1u);
  EXPECT_EQ(members["data"][0]["user"]["email"], "ada@example.com");
  EXPECT_EQ(members["data"][0]["roles"][0]["role"]["slug"], "owner");
  const std::string membership = members["data"][0]["id"];
  // The id from the list has to lead to one membership, and that one to the same user as the
  // state.
  EXPECT_EQ(run(c->get_json("/organizations/members/" + membership)).value()["user_id"], state["user"]["id"]);
  // The guests: none, the owner is no guest.
  const json guests = run(c->send_request(api::Method::Get, "/organizations/members?role_slug=guest&limit=100",
                                          std::nullopt, api::AuthMode::Access, true)).value();
  EXPECT_EQ(guests["data"], json::array());
  EXPECT_EQ(guests["metadata"]["total"], 0);
}

// The main window's reads in demo mode: the user's own meetings newest first (another user's left out), a search
// through them, the account with the user's changes, and empty answers in the service's shapes for the rest.
TEST_F(StandinService, DemoModeKeepsTheNamesTypedAtSignUp) {
  Standin s(Options{.demo = true});
  s.start();
  // Signing up happens with a client of its own that holds no session; the sign-in below makes
  // another. What the two share is the e-mail address, and the names have to come back by it.
  auto c = api::new_api_client(s.base_url(), "io.brunq.test", "session");
  const json signup = {{"email", "ada@example.com"}, {"password", "x"}, {"first_name", "Ada"}, {"last_name", "Lovelace"}};
  auto created = run(c->send_request(api::Method::Post, "/auth/signup", signup, api::AuthMode::None));
  ASSERT_TRUE(created) << created.error().message;
  auto [signed_in, login] = demo_sign_in(s.base_url());
  ASSERT_TRUE(login.is_object());
  const json account = run(signed_in->get_json("/account")).value();
  EXPECT_EQ(account["first_name"], "Ada");
  EXPECT_EQ(account["last_name"], "Lovelace");
  EXPECT_EQ(run(signed_in->get_json("/state")).value()["user"]["last_name"], "Lovelace");
}

TEST_F(StandinService, DemoModeAnswersThePagesFromWhatTheDemoMade) {
  Standin s(Options{.demo = true});
  s.start();
  auto [c, login] = demo_sign_in(s.base_url());
  ASSERT_TRUE(login.is_object());
  // Creates a meeting and returns its id. Without a title the field is left out altogether, not
  // sent as null or empty.
  auto create = [&](const std::string& started, std::optional<std::string> title) {
    json body = {{"kind", "meeting"}, {"started_at", started}};
    if (title) body["title"] = *title;
    return run(c->post_json("/meetings", body)).value()["id"].get<std::string>();
  };
  const std::string older = create("2026-03-01T09:00:00.000Z", "Budget review");
  const std::string newer = create("2026-03-02T09:00:00.000Z", std::nullopt);
  // The newer meeting has no title, so the word "release" in this line is the one way the search
  // below can find it.
  ASSERT_TRUE(run(c->post_json("/meetings/" + newer + "/segments",
                               json{{"speakers", json::array()},
                                    {"segments", {{{"client_id", "l1"}, {"text", "Ship the release"}}}}})));
  // Another user's meeting, started on the 3rd and thus the newest of the three. If the list did
  // not keep users apart, it would come first.
  const std::string others = s.issue_session("someone-else").access_token;
  api::HttpRequest foreign;
  foreign.method = "POST";
  foreign.url = s.base_url() + "/v1/meetings";
  foreign.body = json{{"kind", "meeting"}, {"started_at", "2026-03-03T09:00:00.000Z"}}.dump();
  foreign.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + others}};
  ASSERT_EQ(run(client_.perform(std::move(foreign)))->status, 201);

  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["id"]);
    return out;
  };
  auto listed = run(c->get_json("/meetings"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{newer, older}));
  EXPECT_EQ((*listed)[0]["segment_count"], 1);
  EXPECT_EQ((*listed)[1]["title"], "Budget review");
  // "release" is found in a transcript line and "Budget" in a title, so the search has to look
  // through both.
  EXPECT_EQ(ids(run(c->get_json("/meetings/search?q=release")).value()), std::vector<std::string>{newer});
  EXPECT_EQ(ids(run(c->get_json("/meetings/search?q=Budget")).value()), std::vector<std::string>{older});
  ASSERT_TRUE(run(c->send_request(api::Method::Delete, "/meetings/" + older, std::nullopt, api::AuthMode::Access)));
  EXPECT_EQ(ids(run(c->get_json("/meetings")).value()), std::vector<std::string>{newer});

  EXPECT_EQ(run(c->get_json("/account")).value()["email"], "ada@example.com");
  // The e-mail is sent along but is not a field the user may change here: the answer keeps the
  // address of the login and takes over the language and the first name. "User" is the last name
  // the demo had made up for this account.
  auto changed = run(c->patch_json("/account", json{{"locale", "de"}, {"first_name", "Ada"}, {"email", "x@y.z"}}));
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(*changed, json({{"email", "ada@example.com"}, {"first_name", "Ada"}, {"last_name", "User"},
                            {"avatar_url", nullptr}, {"locale", "de"}}));
  EXPECT_EQ(run(c->get_json("/state")).value()["user"]["first_name"], "Ada");

  // The whole answer is asked for, because the notice and the failed connections stand in
  // "metadata", which a plain read would drop.
  auto events = run(c->send_request(api::Method::Get, "/calendars/events", std::nullopt, api::AuthMode::Access, true));
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_EQ(*events, json({{"data", json::array()},
                           {"metadata", {{"failed_connection_ids", json::array()}, {"calendars_notice", nullptr}}}}));
  for (const char* path : {"/integrations", "/folders/filing?meeting_id=x", "/folders/suggestions?meeting_id=x"})
    EXPECT_EQ(run(c->get_json(path)).value(), json::array()) << path;
  EXPECT_TRUE(run(c->get_json("/policy/allowance")).value()["label"].is_string());
  // The log tells what each request was answered.
  EXPECT_EQ(s.requests("GET", "/v1/account").at(0).status, 200u);
  EXPECT_EQ(json::parse(http("GET", s.base_url() + "/__standin/requests")->body).back()["status"], 200);
}

// A demo user makes folders and files meetings in them as the pages do: a folder made is listed and read back,
// a meeting filed shows in the folder, in its own folder ids and in its filing rows; a meeting of no one's, a
// blank name and an archived folder are refused; an archived folder leaves the plain list; a deleted meeting
// leaves its folders; another user sees none of it.
TEST_F(StandinService, DemoModeFilesMeetingsInFoldersTheUserMakes) {
  Standin s(Options{.demo = true});
  s.start();
  auto [c, login] = demo_sign_in(s.base_url());
  ASSERT_TRUE(login.is_object());
  // Returns the answer or the error as it is, so one helper serves both the accepted calls and the
  // refused ones, whose status is read from error().
  auto call = [&](api::Method method, const std::string& path, std::optional<json> body = std::nullopt) {
    return run(c->send_request(method, path, std::move(body), api::AuthMode::Access));
  };
  auto meeting = [&](const std::string& title, const std::string& started) {
    return run(c->post_json("/meetings", json{{"kind", "meeting"}, {"title", title}, {"started_at", started}}))
        .value()["id"].get<std::string>();
  };
  const std::string weekly = meeting("Weekly", "2026-03-01T09:00:00.000Z");
  const std::string retro = meeting("Retro", "2026-03-02T09:00:00.000Z");
  EXPECT_EQ(run(c->get_json("/state")).value()["can_create_folder"]["available"], true);

  // The name is stored without the blanks around it. The same trimming turns the three blanks
  // refused below into an empty name.
  auto made = call(api::Method::Post, "/folders", json{{"name", "  Launch  "}, {"visibility", "private"}});
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const std::string folder = (*made)["id"];
  EXPECT_EQ((*made)["name"], "Launch");
  EXPECT_EQ((*made)["status"], "active");
  EXPECT_EQ((*made)["meetings"], json::array());
  // The audience is a text made for each answer in the client's language, not stored with the
  // folder, so the same folder reads "Only you" and then "Nur du".
  for (const auto& [locale, audience] : std::vector<std::pair<std::string, std::string>>{{"", "Only you"}, {"de", "Nur du"}}) {
    c->set_client_locale(locale);
    EXPECT_EQ(run(c->get_json("/folders/" + folder)).value()["audience"], audience) << locale;
  }
  c->set_client_locale("");
  // A name of blanks, a name of 121 characters and an unknown visibility are refused with 422
  // before anything is stored.
  for (const json& refused : {json{{"name", "   "}}, json{{"name", std::string(121, 'x')}},
                              json{{"name", "x"}, {"visibility", "everyone"}}}) {
    auto answer = call(api::Method::Post, "/folders", refused);
    ASSERT_FALSE(answer.has_value()) << refused;
    EXPECT_EQ(answer.error().status, 422) << refused;
  }

  ASSERT_TRUE(call(api::Method::Put, "/folders/" + folder + "/meetings/" + weekly));
  // Weekly is already in the folder from the PUT above, so it is neither added nor refused; Retro
  // is added and the unknown id refused. One bad id does not stop the others.
  auto bulk = call(api::Method::Post, "/folders/" + folder + "/meetings",
                   json{{"meeting_ids", {weekly, retro, "not-a-meeting"}}});
  ASSERT_TRUE(bulk.has_value()) << bulk.error().message;
  EXPECT_EQ(*bulk, json({{"added", {retro}}, {"refused", {"not-a-meeting"}}}));
  EXPECT_EQ(call(api::Method::Put, "/folders/" + folder + "/meetings/not-a-meeting").error().status, 404);

  auto read = run(c->get_json("/folders/" + folder)).value();
  ASSERT_EQ(read["meetings"].size(), 2u);
  EXPECT_EQ(read["meetings"][0]["id"], weekly);
  EXPECT_EQ(read["meetings"][0]["title"], "Weekly");
  EXPECT_EQ(read["meeting_count"], 2);
  // The latest start among the folder's meetings: Retro's on the 2nd, not Weekly's on the 1st.
  EXPECT_EQ(read["last_meeting_at"], "2026-03-02T09:00:00.000Z");
  EXPECT_EQ(run(c->get_json("/meetings/" + weekly)).value()["folder_ids"], json::array({folder}));
  auto rows = run(c->get_json("/folders/filing?meeting_id=" + weekly)).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["folder_id"], folder);
  EXPECT_EQ(rows[0]["contains"], true);

  ASSERT_TRUE(call(api::Method::Delete, "/folders/" + folder + "/meetings/" + weekly));
  EXPECT_EQ(run(c->get_json("/meetings/" + weekly)).value()["folder_ids"], json::array());
  // The row stays and says false. The filing list names the user's folders and tells for each
  // whether it holds the meeting.
  EXPECT_EQ(run(c->get_json("/folders/filing?meeting_id=" + weekly)).value()[0]["contains"], false);
  ASSERT_TRUE(call(api::Method::Delete, "/meetings/" + retro));
  // Weekly was taken out and Retro deleted; the count falls to 0 only if a deleted meeting also
  // leaves its folders.
  EXPECT_EQ(run(c->get_json("/folders/" + folder)).value()["meeting_count"], 0);

  auto renamed = call(api::Method::Patch, "/folders/" + folder, json{{"name", "Launch plan"}});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message;
  EXPECT_EQ((*renamed)["name"], "Launch plan");
  EXPECT_EQ(call(api::Method::Patch, "/folders/" + folder, json{{"name", " "}}).error().status, 422);
  // The invitation link: made, stopped, and gone with the link access.
  auto linked = call(api::Method::Post, "/folders/" + folder + "/link", json{{"role", "collaborator"}, {"max_uses", 5}});
  ASSERT_TRUE(linked.has_value()) << linked.error().message;
  EXPECT_EQ((*linked)["visibility"], "link");
  EXPECT_EQ((*linked)["link"]["status"], "active");
  EXPECT_EQ((*linked)["link"]["max_uses"], 5);
  EXPECT_TRUE((*linked)["link"]["url"].get<std::string>().starts_with(s.base_url() + "/join/"));
  EXPECT_EQ(call(api::Method::Post, "/folders/" + folder + "/link", json{{"max_uses", 0}}).error().status, 422);
  auto stopped = call(api::Method::Delete, "/folders/" + folder + "/link");
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  // Stopping the link keeps its entry, marked revoked and without an address. Only when the folder
  // is set back to private does the link become null.
  EXPECT_EQ((*stopped)["link"]["status"], "revoked");
  EXPECT_EQ((*stopped)["link"]["url"], nullptr);
  EXPECT_EQ(call(api::Method::Patch, "/folders/" + folder, json{{"visibility", "private"}}).value()["link"], nullptr);
  // Archiving is a change to the folder and no deletion: the plain list leaves it out,
  // include_archived brings it back, and filing into it is answered with 409.
  ASSERT_TRUE(call(api::Method::Patch, "/folders/" + folder, json{{"archived", true}}));
  EXPECT_EQ(run(c->get_json("/folders")).value(), json::array());
  auto all = run(c->get_json("/folders?include_archived=true")).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["status"], "archived");
  EXPECT_EQ(all[0]["name"], "Launch plan");
  EXPECT_EQ(call(api::Method::Put, "/folders/" + folder + "/meetings/" + weekly).error().status, 409);
  EXPECT_EQ(run(c->get_json("/folders?scope=browse")).value(), json::array());

  api::HttpRequest foreign;
  foreign.method = "GET";
  foreign.url = s.base_url() + "/v1/folders/" + folder;
  foreign.headers = {{"Authorization", "Bearer " + s.issue_session("someone-else").access_token}};
  // A folder of another user is answered like one that does not exist, so its id reveals nothing.
  EXPECT_EQ(run(client_.perform(std::move(foreign)))->status, 404);

  ASSERT_TRUE(call(api::Method::Delete, "/folders/" + folder));
  EXPECT_EQ(call(api::Method::Get, "/folders/" + folder).error().status, 404);
  EXPECT_EQ(run(c->get_json("/folders?include_archived=true")).value(), json::array());
}

// With a state file the demo keeps its users, sessions and meetings from one run to the next: the same e-mail is
// the same user, a session issued before still works, the meeting left behind is listed. Without one a new run
// makes the same e-mail another user; a damaged file starts the demo afresh.
TEST_F(StandinService, DemoStateKeepsUsersSessionsAndMeetingsAcrossRuns) {
  test::TempDir dir;
  const auto file = dir / "demo" / "standin-state.json";
  auto login = [&](Standin& s) {
    auto c = api::new_api_client(s.base_url(), "io.brunq.test", "session");
    auto answer = run(c->send_request(api::Method::Post, "/auth/login",
                                      json{{"email", "newcomer@example.com"}, {"password", "x"}}, api::AuthMode::None));
    EXPECT_TRUE(answer.has_value()) << answer.error().message;
    run(api::set_session(*c, api::Tokens{(*answer)["access_token"], (*answer)["refresh_token"]}));
    return std::pair{c, (*answer)["user_id"].get<std::string>()};
  };
  api::Tokens kept;
  std::string user;
  std::string meeting;
  {
    Standin first(Options{.demo = true, .demo_state_file = file});
    first.start();
    auto [c, id] = login(first);
    user = id;
    meeting = run(c->post_json("/meetings", json{{"kind", "meeting"}, {"started_at", "2026-03-01T09:00:00.000Z"}}))
                  .value()["id"];
    ASSERT_TRUE(run(c->post_json("/folders", json{{"name", "Kept"}})));
    kept = run(c->session_tokens()).value();
  }
  Standin second(Options{.demo = true, .demo_state_file = file});
  second.start();
  auto resumed = api::new_api_client(second.base_url(), "io.brunq.test", "session");
  run(api::set_session(*resumed, kept));
  auto listed = run(resumed->get_json("/meetings"));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], meeting);
  // No end was ever sent for the meeting, and a new run does not finish it by itself.
  EXPECT_EQ((*listed)[0]["status"], "recording");
  EXPECT_EQ(run(resumed->get_json("/state")).value()["user"]["id"], user);
  EXPECT_EQ(run(resumed->get_json("/folders")).value().at(0)["name"], "Kept");
  EXPECT_EQ(login(second).second, user);

  Standin forgetful(Options{.demo = true});
  forgetful.start();
  EXPECT_NE(login(forgetful).second, user);

  std::ofstream(file) << "{not json";
  Standin afresh(Options{.demo = true, .demo_state_file = file});
  afresh.start();
  auto [c, id] = login(afresh);
  EXPECT_NE(id, user);
  EXPECT_EQ(run(c->get_json("/meetings")).value(), json::array());
}

// What a meeting's page writes is kept and read back as the service gives it, also by the next run on the same
// state file: the title, the note's overview, items (added, edited, done, owned, removed) and review, a speaker's
// name, tags, share links, live lines before the final ones, a screenshot and its image. A write the demo cannot
// carry out, or one the service
// would refuse, is answered with an error and changes nothing.
TEST_F(StandinService, DemoModeKeepsWhatTheMeetingPageWritesAcrossRuns) {
  test::TempDir dir;
  const auto file = dir / "standin-state.json";
  api::Tokens kept;
  std::string id, live, added, action, launch;
  // A PNG's signature and header chunk: 3 by 2 pixels.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x03\0\0\0\x02", 24) + "pixels";
  auto check = [&](Standin& s) {
    auto c = api::new_api_client(s.base_url(), "io.brunq.test", "session");
    run(api::set_session(*c, kept));
    const json meeting = run(c->get_json("/meetings/" + id)).value();
    EXPECT_EQ(meeting["title"], "Launch review");
    EXPECT_EQ(meeting["untitled"], false);
    EXPECT_EQ(meeting["tags"], json::array({{{"id", launch}, {"name", "Launch"}}}));
    EXPECT_EQ(meeting["speakers"].at(0)["person_name"], "Ada Lovelace");
    const json note = run(c->get_json("/meetings/" + id + "/note")).value();
    EXPECT_EQ(note["overview"], "Our own overview");
    EXPECT_EQ(note["state"], "reviewed");
    EXPECT_TRUE(note["reviewed_at"].is_string());
    std::map<std::string, json> items;
    // The items are looked up by id, so the checks do not depend on the order in which the note
    // lists them.
    for (const auto& item : note["items"]) items[item["id"]] = item;
    EXPECT_FALSE(items.contains("item-2"));
    EXPECT_EQ(items["item-1"]["text"], "Edited line");
    EXPECT_EQ(items[added]["text"], "Call the printer");
    EXPECT_EQ(items[added]["kind"], "key_point");
    EXPECT_EQ(items[added]["evidence"], json::array());
    EXPECT_TRUE(items[action]["completed_at"].is_string());
    EXPECT_EQ(items[action]["owner_name"], "Ada");
    EXPECT_EQ(items[action]["due_at"], "2026-04-01");
    const json links = run(c->get_json("/meetings/" + id + "/share-links")).value();
    // Two links were made and one revoked: a revoked link is gone from the list and not merely
    // marked.
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0]["scope"], "note");
    EXPECT_EQ(links[0]["status"], "active");
    const json lines = run(c->get_json("/meetings/" + live + "/segments")).value();
    // Of the live lines a and b, a was removed and b was sent again with a new text, which
    // replaced the old one instead of adding a third.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["text"], "Second, corrected");
    const json shots = run(c->get_json("/meetings/" + live + "/annotations")).value();
    // The same form was sent twice with one client_id and is kept once.
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0]["kind"], "screenshot");
    EXPECT_EQ(shots[0]["at_ms"], 1500);
    // Read from the image itself: after 8 bytes of signature and 8 of chunk length and name come
    // the width and the height, 4 bytes each with the highest first, so 00 00 00 03 is 3. The form
    // carried no sizes.
    EXPECT_EQ(shots[0]["image_width"], 3);
    EXPECT_EQ(shots[0]["image_height"], 2);
    // Fetched without a token, as an image element in a page would do it, so the address alone has
    // to be enough.
    auto image = http("GET", shots[0]["image_url"]);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->body, png);
  };
  {
    Standin first(Options{.demo = true, .demo_state_file = file});
    first.start();
    auto [c, login] = demo_sign_in(first.base_url());
    ASSERT_TRUE(login.is_object());
    auto call = [&](api::Method method, const std::string& path, std::optional<json> body = std::nullopt) {
      return run(c->send_request(method, path, std::move(body), api::AuthMode::Access));
    };
    auto create = [&] {
      return run(c->post_json("/meetings", json{{"kind", "meeting"}, {"started_at", "2026-03-01T09:00:00.000Z"}}))
          .value()["id"].get<std::string>();
    };
    id = create();
    live = create();
    const std::string m = "/meetings/" + id;
    ASSERT_TRUE(call(api::Method::Post, m + "/segments",
                     json{{"speakers", {{{"client_id", "me"}, {"label", "Me"}}}},
                          {"segments", {{{"client_id", "l1"}, {"text", "Hello"}, {"speaker_client_id", "me"}},
                                        {{"client_id", "l2"}, {"text", "Bye"}, {"speaker_client_id", "me"}}}}}));
    // Generating the note gives it the items item-1 and item-2, which the writes below edit and
    // delete. It has to come before them.
    ASSERT_TRUE(call(api::Method::Post, m + "/note/generate/start"));
    // Run in this order: the second live push corrects and removes lines that the first one
    // brought. A null body means that the request is sent without one.
    const std::vector<std::tuple<api::Method, std::string, json>> writes = {
        {api::Method::Patch, m, {{"title", "  Launch review "}}},
        {api::Method::Patch, m + "/note", {{"overview", "Our own overview"}}},
        {api::Method::Patch, m + "/note/items/item-1", {{"text", "Edited line"}}},
        {api::Method::Delete, m + "/note/items/item-2", nullptr},
        {api::Method::Post, m + "/note/review", nullptr},
        {api::Method::Patch, m + "/speakers/me", {{"person_name", "Ada Lovelace"}}},
        {api::Method::Post, "/meetings/" + live + "/segments/live",
         {{"segments", {{{"client_id", "a"}, {"text", "First"}}, {{"client_id", "b"}, {"text", "Second"}}}}}},
        {api::Method::Post, "/meetings/" + live + "/segments/live",
         {{"segments", {{{"client_id", "b"}, {"text", "Second, corrected"}}}}, {"removed_client_ids", {"a"}}}},
    };
    api::MultipartForm shot;
    shot.file("file", "screenshot.png", "image/png", png).text("client_id", "s1").text("at_ms", "1500");
    // The second sending stands for a client that did not see the first answer; it must succeed as
    // well.
    for (int twice = 0; twice < 2; ++twice)
      EXPECT_TRUE(run(c->post_multipart("/meetings/" + live + "/annotations/screenshots", shot)).has_value());
    for (const auto& [method, path, body] : writes) {
      auto answer = call(method, path, body.is_null() ? std::nullopt : std::optional<json>(body));
      EXPECT_TRUE(answer.has_value()) << path << ": " << answer.error().message;
    }
    // The service picks the ids of new items, so they are kept for the checks. The blanks around
    // the text are gone when it is read back.
    added = call(api::Method::Post, m + "/note/items", json{{"kind", "key_point"}, {"text", " Call the printer "}})
                .value()["id"];
    action = call(api::Method::Post, m + "/note/items", json{{"kind", "action_item"}, {"text", "Send the deck"}})
                 .value()["id"];
    // Two separate changes to one item: the second leaves out "completed", and the check that
    // completed_at is still set shows that fields not sent stay as they were.
    ASSERT_TRUE(call(api::Method::Patch, m + "/note/items/" + action, json{{"completed", true}}));
    ASSERT_TRUE(call(api::Method::Patch, m + "/note/items/" + action, json{{"owner_name", " Ada "}, {"due_at", "2026-04-01"}}));
    launch = call(api::Method::Post, m + "/tags", json{{"name", "Launch"}}).value()["id"];
    // The name matches without regard to case, so the tag made a moment ago is given back and its
    // spelling "Launch" stays.
    EXPECT_EQ(call(api::Method::Post, m + "/tags", json{{"name", "launch"}}).value()["id"], launch);
    const std::string budget = call(api::Method::Post, m + "/tags", json{{"name", "Budget"}}).value()["id"];
    ASSERT_TRUE(call(api::Method::Delete, m + "/tags/" + budget));
    ASSERT_TRUE(call(api::Method::Post, m + "/share-links", json{{"scope", "note"}}));
    const std::string revoked = call(api::Method::Post, m + "/share-links", json{{"scope", "transcript"}}).value()["id"];
    ASSERT_TRUE(call(api::Method::Delete, "/share-links/" + revoked));

    // Refused, with the service's error body, and nothing changed (checked below).
    const std::vector<std::tuple<api::Method, std::string, json, int>> refused = {
        {api::Method::Post, m + "/tags/generate", nullptr, 501},
        {api::Method::Post, m + "/not-a-route", json::object(), 501},
        {api::Method::Put, m + "/note", json{{"overview", "x"}}, 501},
        {api::Method::Patch, m, json{{"title", "   "}}, 422},
        {api::Method::Post, m + "/note/items", json{{"kind", "wish"}, {"text", "x"}}, 422},
        {api::Method::Post, m + "/note/items", json{{"kind", "key_point"}, {"text", "  "}}, 422},
        {api::Method::Patch, m + "/note/items/" + action, json{{"due_at", "next week"}}, 422},
        {api::Method::Post, m + "/share-links", json{{"scope", "everything"}}, 422},
        {api::Method::Patch, m + "/note/items/no-such-item", json{{"text", "x"}}, 404},
        {api::Method::Patch, m + "/speakers/nobody", json{{"person_name", "x"}}, 404},
        {api::Method::Delete, "/share-links/" + revoked, nullptr, 404},
        {api::Method::Post, "/meetings/no-such-meeting/note/items", json{{"kind", "key_point"}, {"text", "x"}}, 404},
        // A meeting nobody made is not adopted by its finish.
        {api::Method::Patch, "/meetings/no-such-meeting", json{{"ended_at", "2026-03-01T10:00:00.000Z"}}, 404},
        {api::Method::Post, "/meetings/no-such-meeting/note/generate/start", nullptr, 404},
    };
    // Three kinds of refusal: 501 for a write the demo does not carry out, 422 for a value out of
    // range, 404 for something unknown, such as a link already revoked. The message must not be
    // empty, since a page may show it.
    for (const auto& [method, path, body, status] : refused) {
      auto answer = call(method, path, body.is_null() ? std::nullopt : std::optional<json>(body));
      ASSERT_FALSE(answer.has_value()) << path;
      EXPECT_EQ(answer.error().status, status) << path;
      EXPECT_FALSE(answer.error().message.empty()) << path;
    }
    // A meeting this demo never made but got lines of becomes the user's as the program finishes it, its end and
    // lines kept.
    ASSERT_TRUE(call(api::Method::Post, "/meetings/made-elsewhere/segments/live",
                     json{{"segments", {{{"client_id", "e1"}, {"text", "Made elsewhere"}}}}}));
    // Its live lines are what sets this meeting apart from no-such-meeting above, whose finish was
    // refused with 404: they make the id known before the finish arrives.
    ASSERT_TRUE(call(api::Method::Patch, "/meetings/made-elsewhere", json{{"ended_at", "2026-03-01T10:00:00.000Z"}}));
    EXPECT_EQ(run(c->get_json("/meetings/made-elsewhere")).value()["status"], "ready");
    EXPECT_EQ(run(c->get_json("/meetings/made-elsewhere/segments")).value().at(0)["text"], "Made elsewhere");
    // So does one the test says was made elsewhere, without lines.
    first.add_meeting("told-of");
    // add_meeting() makes the id known without any lines, so the finish is accepted here too.
    ASSERT_TRUE(call(api::Method::Patch, "/meetings/told-of", json{{"ended_at", "2026-03-01T10:00:00.000Z"}}));
    EXPECT_EQ(run(c->get_json("/meetings/told-of")).value()["status"], "ready");
    kept = run(c->session_tokens()).value();
    check(first);
  }
  Standin second(Options{.demo = true, .demo_state_file = file});
  second.start();
  check(second);
}

// A live push is applied as its answer leaves, and the state file holds it then, with nothing written after it:
// a stand-in killed right after answering keeps the line it took.
TEST_F(StandinService, DemoStateHoldsTheLastLivePushItAnswered) {
  test::TempDir dir;
  const auto file = dir / "standin-state.json";
  Standin service(Options{.demo = true, .demo_state_file = file});
  service.start();
  auto [c, login] = demo_sign_in(service.base_url());
  ASSERT_TRUE(login.is_object());
  const std::string id =
      run(c->post_json("/meetings", json{{"kind", "meeting"}, {"started_at", "2026-03-01T09:00:00.000Z"}}))
          .value()["id"];
  // Each push with the texts the file must hold after it: one line, then two, then one again. The
  // last push brings no lines and only removes a, so a removal alone has to be written as well.
  const std::vector<std::pair<json, std::vector<std::string>>> pushes = {
      {{{"segments", {{{"client_id", "a"}, {"text", "First"}}}}}, {"First"}},
      {{{"segments", {{{"client_id", "b"}, {"text", "Second"}}}}}, {"First", "Second"}},
      {{{"segments", json::array()}, {"removed_client_ids", {"a"}}}, {"Second"}},
  };
  for (const auto& [push, texts] : pushes) {
    SCOPED_TRACE(push.dump());
    ASSERT_TRUE(run(c->post_json("/meetings/" + id + "/segments/live", push)));
    // Read directly after the answer, with no wait: a file written later would still hold the
    // state before this push.
    std::ifstream in(file);
    const json state = json::parse(in, nullptr, false);
    ASSERT_TRUE(state.is_object());
    std::vector<std::string> kept;
    for (const auto& line : state["meetings"][id]["segments"]) kept.push_back(line["text"]);
    EXPECT_EQ(kept, texts);
  }
}

// The workspace's tags are those on the user's meetings, each name once: a tag added to a second meeting by a
// name in use is the same tag (its id), and a tag gone from every meeting is gone from the list.
TEST_F(StandinService, DemoWorkspaceListsTheTagsOfItsMeetings) {
  Standin service(Options{.demo = true});
  service.start();
  auto [c, login] = demo_sign_in(service.base_url());
  ASSERT_TRUE(login.is_object());
  auto call = [&](api::Method method, const std::string& path, std::optional<json> body = std::nullopt) {
    return run(c->send_request(method, path, std::move(body), api::AuthMode::Access));
  };
  auto create = [&] {
    return run(c->post_json("/meetings", json{{"kind", "meeting"}, {"started_at", "2026-03-01T09:00:00.000Z"}}))
        .value()["id"].get<std::string>();
  };
  auto names = [&] {
    std::vector<std::string> out;
    // Held in a variable because value() here belongs to a temporary that would be gone before the
    // loop reads its first tag.
    const json tags = run(c->get_json("/tags")).value();
    for (const auto& tag : tags) out.push_back(tag["name"]);
    return out;
  };
  EXPECT_EQ(run(c->get_json("/tags")).value(), json::array());
  const std::string first = create(), second = create();
  const json launch = call(api::Method::Post, "/meetings/" + first + "/tags", json{{"name", "Launch"}}).value();
  const json budget = call(api::Method::Post, "/meetings/" + first + "/tags", json{{"name", "Budget"}}).value();
  // Blanks and case are ignored when the name is compared, and the answer is the tag of the first
  // meeting with its id and spelling, not a new one called "launch".
  const json again = call(api::Method::Post, "/meetings/" + second + "/tags", json{{"name", " launch "}}).value();
  EXPECT_EQ(again, launch);
  // Sorted by name: Budget comes first although Launch was made before it. Launch is on two
  // meetings and still appears once.
  EXPECT_EQ(names(), (std::vector<std::string>{"Budget", "Launch"}));
  EXPECT_EQ(run(c->get_json("/tags")).value(), json::array({budget, launch}));
  EXPECT_EQ(run(c->get_json("/meetings/" + second)).value()["tags"], json::array({launch}));

  ASSERT_TRUE(call(api::Method::Delete, "/meetings/" + first + "/tags/" + budget["id"].get<std::string>()));
  ASSERT_TRUE(call(api::Method::Delete, "/meetings/" + first + "/tags/" + launch["id"].get<std::string>()));
  EXPECT_EQ(names(), (std::vector<std::string>{"Launch"})) << "still on the second meeting";
  // Launch is now on the second meeting alone, so deleting that meeting takes the tag's last use
  // away and the list becomes empty.
  ASSERT_TRUE(call(api::Method::Delete, "/meetings/" + second));
  EXPECT_EQ(names(), std::vector<std::string>{});
}

// Stopped, the port refuses; started again, the same port serves the same routes, log and sessions.
TEST_F(StandinService, StartsAgainOnItsPortWithItsRoutesAndSessions) {
  Standin s;
  s.start();
  const std::uint16_t port = s.port();
  const std::string url = s.base_url() + "/v1/ping";
  auto tokens = s.issue_session("user-1");
  // The route asks for an access token, so an answer of 200 after the restart shows that the
  // session was kept along with the route.
  s.route("GET", "/v1/ping", Reply::with_json(200, {{"data", "pong"}}), Auth::access);
  auto get = [&] {
    api::HttpRequest r;
    r.url = url;
    r.headers.push_back({"Authorization", "Bearer " + tokens.access_token});
    return run(client_.perform(std::move(r)));
  };
  ASSERT_EQ(get().value().status, 200);
  s.stop();
  // With the listener gone the request ends in an error without a status, not in an answer with
  // one.
  EXPECT_FALSE(get().has_value());
  s.start();
  EXPECT_EQ(s.port(), port);
  auto again = get();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->status, 200);
  // One request before the stop and one after the restart. The one in between did not arrive and
  // is not counted.
  EXPECT_EQ(s.count("GET", "/v1/ping"), 2u);
}

// An answer held at a gate goes when the test releases it; releases made ahead let later arrivals pass at once;
// the pieces of a chunked answer wait one by one; a stop lets every held answer go into its broken connection.
TEST_F(StandinService, HoldsAnswersAtAGateUntilTheTestReleasesThem) {
  using namespace std::chrono_literals;
  Standin s;
  s.start();
  // This hold is set through the JSON form and the next one on the Reply itself, so both ways of
  // naming a gate are covered.
  s.add_routes(json{{"method", "GET"}, {"path", "/v1/held"}, {"reply", {{"json", {{"data", "late"}}}, {"hold", "g"}}}});
  Reply pieces;
  pieces.chunks = {"a", "b", "c"};
  // The gate applies to every piece: "a", "b" and "c" need one release each before the answer is
  // complete.
  pieces.chunk_hold = "p";
  s.route("GET", "/v1/pieces", pieces);
  // Returns the future without waiting, since a held answer would block the test before it could
  // release it.
  auto get = [&](const std::string& path) {
    api::HttpRequest r;
    r.url = s.base_url() + path;
    return asio::co_spawn(rt_.executor(), client_.perform(std::move(r)), asio::use_future);
  };
  // A wait of 0 s asks without blocking. It says something only after wait_held() has shown that
  // the request is at its gate; before that it might simply not have arrived.
  const auto pending = [](auto& future) { return future.wait_for(0s) != std::future_status::ready; };

  auto first = get("/v1/held");
  ASSERT_TRUE(s.wait_held("g", 1, 10s));
  EXPECT_TRUE(pending(first));
  EXPECT_EQ(s.count("GET", "/v1/held"), 1u) << "a held request is logged on arrival";
  s.release("g");
  // The wait has a limit, so a release that does not work fails the test instead of stopping it.
  auto answered = test::bounded_get(first);
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  EXPECT_EQ(json::parse(answered->body), json({{"data", "late"}}));
  EXPECT_EQ(s.held("g"), 0u);

  // Released ahead through the control route: the next request passes at once.
  ASSERT_EQ(http("POST", s.base_url() + "/__standin/gates/release", json{{"gate", "g"}}).value().status, 200);
  // A release with nobody waiting is stored and not lost: none held, one in hand. The next request
  // uses it up.
  EXPECT_EQ(json::parse(http("GET", s.base_url() + "/__standin/gates").value().body),
            json({{"g", {{"held", 0}, {"released", 1}}}}));
  EXPECT_EQ(test::bounded_get(get("/v1/held")).value().status, 200);

  // Two pieces released ahead; the third waits for its own release.
  s.release("p", 2);
  // Two releases let "a" and "b" pass, so the one answer found at the gate below is waiting with
  // "c".
  auto chunked = get("/v1/pieces");
  ASSERT_TRUE(s.wait_held("p", 1, 10s));
  EXPECT_TRUE(pending(chunked));
  s.release("p");
  EXPECT_EQ(test::bounded_get(chunked).value().body, "abc");

  // A stop ends a held answer's request; started again, the service holds and releases as before.
  auto cut = get("/v1/held");
  ASSERT_TRUE(s.wait_held("g", 1, 10s));
  s.stop();
  EXPECT_EQ(s.held("g"), 0u);
  // The stop empties the gate, but the client gets an error and not the late answer, because the
  // connection is gone by then.
  EXPECT_FALSE(test::bounded_get(cut).has_value());
  s.start();
  // Released before the request is made, so a gate that was in use at the stop must count releases
  // again after the restart.
  s.release("g");
  EXPECT_EQ(test::bounded_get(get("/v1/held")).value().status, 200);
  EXPECT_EQ(Reply::from_json(pieces.to_json()).chunk_hold, "p");
}

}  // namespace
}  // namespace brunq::standin

namespace brunq::standin {
namespace {

// The program's speech provider, in demo mode, answers a Soniox stream with a final line about the loud stretch.
TEST(StandinProgramProvider, ShowsLiveTextForLoudAudio) {
  Program p({"--port", "0", "--provider"});
  // The port is on the program's second line; 0 would mean that the line did not come and that the
  // address below leads nowhere.
  ASSERT_NE(p.provider_port(), 0);
  base::Runtime runtime(2, 1);
  transcription::StreamSettings s;
  s.provider = transcription::TranscriptionProvider::Soniox;
  s.url = "ws://127.0.0.1:" + std::to_string(p.provider_port()) + "/soniox";
  s.token = "t";
  auto [audio_tx, audio_rx] = base::make_channel<transcription::ConnectionAudio>();
  auto [ended_tx, ended_rx] = base::make_channel<transcription::ConnectionEvent>();
  auto [events_tx, events_rx] = base::make_channel<transcription::SessionEvent>();
  std::vector<std::int16_t> loud(1920 * 8);  // 0.96 s: whole frames, as the stand-in measures per frame
  // A square wave that changes sign every 8 samples, at 16 samples a period, with an amplitude of
  // 6000, so the sound is equally loud throughout.
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 8) % 2 ? 6000 : -6000;
  audio_tx.send(transcription::ConnectionAudio(std::move(loud)));
  // 16000 zero samples, one second of silence, so that the loud stretch has an end before the
  // finish mark closes the stream.
  audio_tx.send(transcription::ConnectionAudio(std::vector<std::int16_t>(16000)));
  audio_tx.send(transcription::ConnectionAudio(transcription::FinishMark{}));
  // The audio and the finish mark are in the channel before the connection starts, so it can send
  // them one after another and then end without anyone feeding it.
  runtime.spawn(transcription::run_stream_connection(std::move(s), 1, 0.0, transcription::ChannelKind::Microphone,
                                                     nullptr, 0, transcription::StreamTimings{}, std::move(audio_rx),
                                                     std::move(ended_tx), std::move(events_tx)));
  // The end of the connection comes first and the events are read after it, so try_recv() needs no
  // waiting. The limit of 10 seconds keeps a connection that does not finish from blocking the
  // test.
  auto ended = ended_rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(std::get<transcription::ConnectionEnded>(*ended).error, std::nullopt);
  std::optional<transcription::TranscriptSegment> final_line;
  while (auto e = events_rx.try_recv()) {
    // Interim lines are passed over; of the final ones the last is kept.
    if (auto* seg = std::get_if<transcription::TranscriptSegment>(&*e); seg && seg->is_final) final_line = *seg;
  }
  ASSERT_TRUE(final_line.has_value());
  // 0.96 s is shown with one decimal as 1.0. The second of silence is not counted, or the figure
  // would be nearer to 2.
  EXPECT_EQ(final_line->text, "Heard 1.0 seconds of speech, line 1.");
}

}  // namespace
}  // namespace brunq::standin
