// The service passthrough and the service files end to end: brunq-headless signed in against the stand-in
// service, with its own library, private folders and fake opener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "base/encoding.h"
#include "standin/standin.h"
#include "store/library.h"
#include "store/store.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace brunq::test {
namespace {

namespace fs = std::filesystem;
// The entry name launch() stores the session under. It has to be the one the program looks its
// session up by, or the program would start signed out.
constexpr const char* kPassthroughAppId = "io.brunq.desktop";

// Binary mode keeps every byte as it is on disk. A file that cannot be opened reads as an empty
// string, so a comparison with expected content fails instead of throwing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The shape every failed command is compared with, whole. A null `code` becomes a JSON null under
// "error", not a missing key, and it is tested first because json cannot be built from a null char
// pointer. error_object(404, "gone") gives {"error":null,"message":"gone","status":404}.
json error_object(int status, const char* message, const char* code = nullptr) {
  return json{{"error", code ? json(code) : json(nullptr)}, {"message", message}, {"status", status}};
}

class HeadlessPassthrough : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.start();
    // The signed-in user "u1" in workspace "w1".
    service_.route("GET", "/v1/state",
                   standin::Reply::with_json(200, {{"data", {{"user", {{"id", "u1"}}}, {"organization", {{"id", "w1"}}}}}}),
                   standin::Auth::access);
  }

  // Starts the program signed in as "u1". It returns void because the ASSERT_ macros leave by a
  // plain `return`.
  void launch(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("BRUNQ_API_URL", service_.base_url());
    // Built but not started: the home folder is needed for the credentials file, which must be
    // written before the program runs.
    app_.emplace(Headless::Options{.env = std::move(env), .start = false});
    auto pair = service_.issue_session("u1");
    auto secrets = api::make_file_secret_store(app_->home() / "credentials.json");
    ASSERT_TRUE(secrets->write(api::CredentialEntry{kPassthroughAppId, "session"},
                               api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
    app_->start();
    // Asked once before any test goes on, so the program has been told the user "u1" and workspace
    // "w1" that page() looks under.
    auto state = app_->invoke("account_state");
    ASSERT_TRUE(state) << state.error();
  }

  // The value is the response body and the error is the object error_object() describes. Without a
  // `body` argument the command gets an explicit null.
  std::expected<json, json> web(const char* method, const std::string& path, json body = nullptr) {
    return app_->invoke("web_request", {{"method", method}, {"path", path}, {"body", std::move(body)}});
  }
  // Reads the kept page straight from the library on disk, opened anew for each call, so it shows
  // what was stored and not what the program answers. No page and a library that does not open
  // both give nullopt.
  std::optional<std::string> page(const std::string& path, const std::string& owner = "u1",
                                  const std::string& workspace = "w1") {
    auto library = store::open_library(app_->app_data_dir());
    if (!library) return std::nullopt;
    return library->get_cached_page(owner, workspace, path);
  }

  // Declared before `app_`, so it is destroyed after it: the program is gone before its service
  // is.
  standin::Standin service_;
  std::optional<Headless> app_;
};

TEST_F(HeadlessPassthrough, ObjectsAreKeptPerUserWorkspaceAndPathAndAnsweredOfflineLater) {
  // The body carries its own "offline": false to show two things: it is stored as it came, and the
  // offline answer later overwrites the field.
  service_.route("GET", "/v1/folders", standin::Reply::with_json(200, {{"items", {1, 2}}, {"offline", false}}),
                 standin::Auth::access);
  // Echoing the query gives each query a body of its own, so mixed-up pages would show.
  service_.route(
      "GET", "/v1/meetings",
      [](const standin::LoggedRequest& r) { return standin::Reply::with_json(200, {{"query", r.query}}); },
      standin::Auth::access);
  service_.route("GET", "/v1/list", standin::Reply::with_json(200, json::array({1, 2})), standin::Auth::access);
  // The replies are given in turn: the first GET finds the page, the second gets the 404.
  service_.route("GET", "/v1/gone",
                 std::vector<standin::Reply>{standin::Reply::with_json(200, {{"id", "g"}}),
                                             standin::Reply::with_json(404, {{"message", "no such page"}})},
                 standin::Auth::access);
  launch();

  EXPECT_EQ(web("GET", "/folders"), json({{"items", {1, 2}}, {"offline", false}}));
  EXPECT_EQ(page("/folders"), R"({"items":[1,2],"offline":false})");
  EXPECT_EQ(page("/folders", "u2"), std::nullopt);
  EXPECT_EQ(page("/folders", "u1", ""), std::nullopt);

  // Two queries of one route are two pages.
  EXPECT_EQ(web("get", "/meetings?folder=a"), json({{"query", "folder=a"}}));
  EXPECT_EQ(web("GET", "/meetings?folder=b"), json({{"query", "folder=b"}}));
  // This one was requested as "get" in lower case and is kept all the same.
  EXPECT_EQ(page("/meetings?folder=a"), R"({"query":"folder=a"})");
  EXPECT_EQ(page("/meetings?folder=b"), R"({"query":"folder=b"})");

  // An array is answered, never kept.
  EXPECT_EQ(web("GET", "/list"), json::array({1, 2}));
  EXPECT_EQ(page("/list"), std::nullopt);

  // A page the service no longer has is forgotten.
  EXPECT_TRUE(web("GET", "/gone"));
  // Checked before the 404, so that the page's later absence means it was removed and not that it
  // was never stored.
  EXPECT_TRUE(page("/gone"));
  EXPECT_EQ(web("GET", "/gone"), std::unexpected(error_object(404, "no such page")));
  EXPECT_EQ(page("/gone"), std::nullopt);

  // `api` keeps nothing.
  service_.route("GET", "/v1/plain", standin::Reply::with_json(200, {{"data", {{"id", 1}}}}), standin::Auth::access);
  EXPECT_EQ(app_->invoke("api", {{"method", "GET"}, {"path", "/plain"}, {"body", nullptr}}), json({{"id", 1}}));
  EXPECT_EQ(page("/plain"), std::nullopt);

  // Unreachable: the kept object comes back marked offline (true even where it said false); anything else
  // fails as the transfer did.
  service_.stop();
  EXPECT_EQ(web("GET", "/folders"), json({{"items", {1, 2}}, {"offline", true}}));
  EXPECT_EQ(web("GET", "/meetings?folder=b"), json({{"query", "folder=b"}, {"offline", true}}));
  // None of the three has a page, each for its own reason: an array, a page dropped on a 404, and
  // a path fetched only through `api`.
  for (const char* path : {"/list", "/gone", "/plain"}) {
    auto r = web("GET", path);
    ASSERT_FALSE(r) << path;
    // Status 0 stands for a request that got no HTTP answer at all.
    EXPECT_EQ(r.error()["status"], 0) << path;
  }
  // Only GET is answered from the pages.
  auto post = web("POST", "/folders", {{"name", "x"}});
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error()["status"], 0);
  // "/folders" does have a kept page, so this failure shows that `api` does not fall back on it.
  auto unwrapped = app_->invoke("api", {{"method", "GET"}, {"path", "/folders"}, {"body", nullptr}});
  ASSERT_FALSE(unwrapped);
  EXPECT_EQ(unwrapped.error()["status"], 0);
  EXPECT_EQ(app_->finish(), 0);
}

TEST_F(HeadlessPassthrough, AStoredBodyThatIsNotAnObjectIsNoPage) {
  launch();
  {
    // Bodies the program would not store itself are put in directly. The block closes this handle
    // on the library before the program is asked.
    auto library = store::open_library(app_->app_data_dir());
    ASSERT_TRUE(library);
    // "[1]" parses but is an array, while "{" below does not parse at all. Both must end as the
    // plain transfer failure, status 0, not as an answer or a parse error.
    library->put_cached_page("u1", "w1", "/odd", "[1]");
    library->put_cached_page("u1", "w1", "/broken", "{");
  }
  service_.stop();
  for (const char* path : {"/odd", "/broken"}) {
    auto r = web("GET", path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error()["status"], 0) << path;
  }
  EXPECT_EQ(app_->finish(), 0);
}

TEST_F(HeadlessPassthrough, DeletingAMeetingRemovesItFromThisComputerOnceTheServiceAgrees) {
  struct Case {
    const char* path;
    // What the service answers, and also the status expected in the command's error when it is not
    // a success.
    unsigned status;
    const char* purged;  // the meeting whose folders go, if any
  } cases[] = {
      {"/meetings/m200", 200, "m200"},      {"/meetings/m204", 204, "m204"},
      {"/meetings/m404", 404, "m404"},      {"/meetings/mq?hard=1", 200, "mq"},
      {"/meetings/m500", 500, nullptr},     {"/meetings/mn/notes", 200, nullptr},
      {"/meetings/", 404, nullptr},
      // The transfer sends this one as "/meetings/"; the answered 404 must not purge "." (the whole folders).
      {"/meetings/.", 404, nullptr},
  };
  for (const auto& c : cases) {
    // No route of its own: it arrives as "/meetings/", which the case before it has already
    // routed.
    if (std::string_view(c.path).ends_with("/.")) continue;
    // Routes are matched without the query: "/meetings/mq?hard=1" becomes "/v1/meetings/mq".
    // Without a '?', find() gives npos and substr() keeps the whole path.
    std::string route = "/v1" + std::string(c.path).substr(0, std::string(c.path).find('?'));
    service_.route("DELETE", route,
                   c.status == 204 ? standin::Reply::with_text(204, "")
                                   : standin::Reply::with_json(c.status, {{"message", "answered"}}),
                   standin::Auth::access);
  }
  launch();
  const fs::path data = app_->app_data_dir();
  // "keep" is named by no request, so it goes only if a purge reaches beyond its own meeting.
  for (const char* id : {"m200", "m204", "m404", "mq", "m500", "mn", "keep"}) {
    fs::create_directories(data / "recordings" / id);
    fs::create_directories(data / "screenshots" / id);
  }

  for (const auto& c : cases) {
    auto r = web("DELETE", c.path);
    // The 404 for "m404" is still reported as an error, although its folders are purged: a meeting
    // the service does not have counts as deleted.
    EXPECT_EQ(r.has_value(), c.status < 300) << c.path;
    if (!r) {
      EXPECT_EQ(r.error()["status"], c.status) << c.path;
    }
    if (c.purged) {
      // The purge is done before the answer.
      EXPECT_FALSE(fs::exists(data / "recordings" / c.purged)) << c.path;
      EXPECT_FALSE(fs::exists(data / "screenshots" / c.purged)) << c.path;
    }
  }
  // "m500" stays because the service failed, "mn" because the path named its notes and not the
  // meeting, and "keep" because neither "/meetings/" nor "/meetings/." names a meeting.
  for (const char* id : {"m500", "mn", "keep"}) {
    EXPECT_TRUE(fs::exists(data / "recordings" / id)) << id;
    EXPECT_TRUE(fs::exists(data / "screenshots" / id)) << id;
  }

  // Pages that mention a removed meeting are no longer kept; others still are.
  service_.route("GET", "/v1/meetings/m200x", standin::Reply::with_json(200, {{"id", "m200x"}}), standin::Auth::access);
  service_.route("GET", "/v1/meetings/other", standin::Reply::with_json(200, {{"id", "other"}}), standin::Auth::access);
  EXPECT_EQ(web("GET", "/meetings/m200x"), json({{"id", "m200x"}}));
  EXPECT_EQ(web("GET", "/meetings/other"), json({{"id", "other"}}));
  // "m200x" was never deleted, but its path and body contain the deleted id "m200". The page is
  // answered as usual and just not stored.
  EXPECT_EQ(page("/meetings/m200x"), std::nullopt);
  EXPECT_TRUE(page("/meetings/other"));
  EXPECT_EQ(app_->finish(), 0);
}

TEST_F(HeadlessPassthrough, ApiTakesTheEnvelopeOffAndWebRequestAnswersTheBodyWhole) {
  service_.route("POST", "/v1/wrapped", standin::Reply::with_json(200, {{"data", {{"id", 1}}}}), standin::Auth::access);
  service_.route("PATCH", "/v1/empty", standin::Reply::with_text(200, ""), standin::Auth::access);
  service_.route("PUT", "/v1/refused", standin::Reply::with_json(422, {{"message", "bad"}, {"error", "invalid"}}),
                 standin::Auth::access);
  launch();
  // Sends the same body each time, so the answers differ only by command, method and path.
  auto call = [&](const char* command, const char* method, const char* path) {
    return app_->invoke(command, {{"method", method}, {"path", path}, {"body", {{"a", 1}}}});
  };
  EXPECT_EQ(call("web_request", "POST", "/wrapped"), json({{"data", {{"id", 1}}}}));
  EXPECT_EQ(call("api", "POST", "/wrapped"), json({{"id", 1}}));
  EXPECT_EQ(call("web_request", "PATCH", "/empty"), json(nullptr));
  EXPECT_EQ(call("api", "patch", "/empty"), json(nullptr));
  EXPECT_EQ(call("api", "PUT", "/refused"), std::unexpected(error_object(422, "bad", "invalid")));
  auto sent = service_.requests("POST", "/v1/wrapped");
  // One request from each command. The first, checked below, is from web_request and shows the
  // body went out unchanged.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json, json({{"a", 1}}));

  // Refused before anything is sent, the path before the method.
  const auto before = service_.requests().size();
  // "%61" is an encoded "a", so this is "/auth/refresh" in disguise. The check must look at the
  // decoded path, while the message repeats it as written.
  EXPECT_EQ(call("web_request", "GET", "/%61uth/refresh"),
            std::unexpected(error_object(400, "path not allowed: /%61uth/refresh")));
  // "%2e%2e" is "..", which makes the path "/auth". HEAD is not allowed either, so the path
  // message shows which check comes first.
  EXPECT_EQ(call("api", "HEAD", "/x/%2e%2e/auth"),
            std::unexpected(error_object(400, "path not allowed: /x/%2e%2e/auth")));
  EXPECT_EQ(call("api", "head", "/meetings"), std::unexpected(error_object(400, "method not allowed: HEAD")));
  EXPECT_EQ(service_.requests().size(), before);
  EXPECT_EQ(app_->finish(), 0);
}

// ---- open_api_file ----

TEST_F(HeadlessPassthrough, AServiceFileIsSavedPrivatelyAndHandedToTheOpener) {
  // The length is passed because the body has a zero byte inside: 4 + 1 + 5 = 10 bytes. Without it
  // the string would end after "%PDF".
  service_.route("GET", "/v1/exports/report.pdf/download",
                 standin::Reply{.status = 200,
                                .headers = {{"Content-Disposition", "attachment; filename=\"Q3 report.pdf\""}},
                                .body = std::string("%PDF\0bytes", 10)},
                 standin::Auth::access);
  service_.route("GET", "/v1/exports/plain.csv/download", standin::Reply::with_text(200, "a,b\n"),
                 standin::Auth::access);
  service_.route("GET", "/v1/exports/tool.sh/download", standin::Reply::with_text(200, "#!/bin/sh\n"),
                 standin::Auth::access);
  service_.route("GET", "/v1/exports/missing.pdf/download", standin::Reply::with_json(404, {{"message", "gone"}}),
                 standin::Auth::access);
  launch();
  const fs::path folder = app_->runtime_dir() / "brunq-files";

  EXPECT_EQ(app_->invoke("open_api_file", {{"path", "/backend-api/v1/exports/report.pdf/download"}}), json(nullptr));
  EXPECT_EQ(read_all(folder / "Q3 report.pdf"), std::string("%PDF\0bytes", 10));
  struct stat st {};
  // lstat() does not follow links, so the mode is that of the entry itself. The 0777 mask drops
  // the file type bits.
  ASSERT_EQ(::lstat((folder / "Q3 report.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the bearer and the locale are added.
  auto sent = service_.requests("GET", "/v1/exports/report.pdf/download");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].header("Authorization"));
  EXPECT_EQ(sent[0].header("X-Brunq-Locale"), "en");
  EXPECT_FALSE(sent[0].header("X-Device-Key"));

  // Without a name in the answer, the path names the file; the prefix is dropped only in front.
  EXPECT_EQ(app_->invoke("open_api_file", {{"path", "/exports/plain.csv/download"}}), json(nullptr));
  // The name comes from the segment before "/download".
  EXPECT_EQ(read_all(folder / "plain.csv"), "a,b\n");
  EXPECT_EQ(app_->dump("opened"), json::array({(folder / "Q3 report.pdf").string(), (folder / "plain.csv").string()}));

  // A type that is not opened writes nothing.
  EXPECT_EQ(app_->invoke("open_api_file", {{"path", "/backend-api/v1/exports/tool.sh/download"}}),
            std::unexpected(error_object(0, "not opening a .sh file", "unsupported_file")));
  EXPECT_FALSE(fs::exists(folder / "tool.sh"));
  EXPECT_EQ(app_->invoke("open_api_file", {{"path", "/exports/missing.pdf/download"}}),
            std::unexpected(error_object(404, "gone")));
  // The message names "/auth/x", so the prefix is taken off before the path is checked. Checked
  // the other way round, the prefix would hide "/auth".
  EXPECT_EQ(app_->invoke("open_api_file", {{"path", "/backend-api/v1/auth/x"}}),
            std::unexpected(error_object(400, "path not allowed: /auth/x")));
  // Just the two saved files: the refused and failed requests left nothing behind, not even a
  // partial file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
  EXPECT_EQ(app_->dump("opened").size(), 2u);
  EXPECT_EQ(app_->finish(), 0);
}

TEST_F(HeadlessPassthrough, AFirstRefusalRefreshesOnceAndAPlantedLinkIsRefused) {
  service_.route("GET", "/v1/files/a/notes.txt/", standin::Reply::with_text(200, "hello"), standin::Auth::access);
  launch();
  // Drops what the launch requested, so the counts below cover this command alone.
  service_.clear_log();
  service_.expire_access_tokens();
  EXPECT_EQ(app_->invoke("open_api_file", {{"path", "/files/a/notes.txt/"}}), json(nullptr));
  // The refused request and its repeat with the refreshed token.
  EXPECT_EQ(service_.count("GET", "/v1/files/a/notes.txt/"), 2u);
  EXPECT_EQ(service_.count("POST", "/v1/auth/refresh"), 1u);
  const fs::path folder = app_->runtime_dir() / "brunq-files";
  EXPECT_EQ(read_all(folder / "notes.txt"), "hello");

  // The folder replaced by a link to another: refused, nothing written there, nothing opened.
  TempDir elsewhere;
  fs::remove_all(folder);
  fs::create_directory_symlink(elsewhere.path(), folder);
  auto r = app_->invoke("open_api_file", {{"path", "/files/a/notes.txt/"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()["status"], 0);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // Still the one file from before the folder was replaced.
  EXPECT_EQ(app_->dump("opened").size(), 1u);
  EXPECT_EQ(app_->finish(), 0);
}

// ---- fetch_storage ----

TEST(HeadlessStorage, BytesFromTheStorageHostOverHttpsAndNothingElse) {
  TempDir certs_dir;
  auto certs = standin::make_test_certificates(certs_dir.path());
  standin::Standin storage(standin::Options{.cert_file = certs.cert_file, .key_file = certs.key_file});
  storage.start();
  std::string bytes;
  // All 256 byte values, so any text conversion or cut at a zero byte on the way to base64 would
  // show.
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  const std::string host = "files.storage.brunq.io:" + std::to_string(storage.port());
  storage.route("GET", "/media/a.bin", standin::Reply::with_text(200, bytes));
  storage.route("GET", "/media/secret.bin", standin::Reply::with_text(403, "no"));
  // Points at a file that does exist, so a followed redirect would succeed and raise the count for
  // "a.bin".
  storage.route("GET", "/media/moved.bin",
                standin::Reply{.status = 302, .headers = {{"Location", "https://" + host + "/media/a.bin"}}});
  storage.route("GET", "/media/odd.bin", standin::Reply::with_text(599, ""));
  // The program is given the test authority's certificate, and the storage host name with its port
  // is directed to this machine.
  Headless app(Headless::Options{.env = {{"BRUNQ_TEST_CA_FILE", certs.ca_file.string()},
                                         {"BRUNQ_TEST_RESOLVE", host + ":127.0.0.1"}}});

  auto got = app.invoke("fetch_storage", {{"url", "https://" + host + "/media/a.bin?sig=x"}});
  ASSERT_TRUE(got) << got.error();
  auto decoded = base::base64_decode(got->get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
  EXPECT_FALSE(storage.requests("GET", "/media/a.bin")[0].header("Authorization"));

  EXPECT_EQ(app.invoke("fetch_storage", {{"url", "https://" + host + "/media/secret.bin"}}),
            std::unexpected(error_object(403, "403 Forbidden")));
  EXPECT_EQ(app.invoke("fetch_storage", {{"url", "https://" + host + "/media/moved.bin"}}),
            std::unexpected(error_object(302, "302 Found")));
  // 599 has no standard reason phrase, so the message needs a filler where "Forbidden" or "Found"
  // would stand.
  EXPECT_EQ(app.invoke("fetch_storage", {{"url", "https://" + host + "/media/odd.bin"}}),
            std::unexpected(error_object(599, "599 <unknown status code>")));
  EXPECT_EQ(storage.count("GET", "/media/a.bin"), 1u);  // the redirect was not followed

  // Refused in turn for plain http, for an address in place of the host name, for a host that ends
  // in "storage.brunq.io" without a dot before it, and for not being a URL.
  for (std::string url : {"http://" + host + "/media/a.bin", "https://127.0.0.1:" + std::to_string(storage.port()) +
                              "/media/a.bin", std::string("https://evilstorage.brunq.io/x"), std::string("nope")})
    EXPECT_EQ(app.invoke("fetch_storage", {{"url", url}}), std::unexpected(error_object(400, "not a storage url")))
        << url;
  // Unchanged, so the refused URLs that point at this server were turned down before any request
  // for the file.
  EXPECT_EQ(storage.count("GET", "/media/a.bin"), 1u);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace brunq::test
