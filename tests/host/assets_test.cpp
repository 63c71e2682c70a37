// The asset server: lookup order and fallbacks, media types, headers and the policy, against a table packed
// by the build's own packer from tests/host/fixtures/site.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/encoding.h"
#include "core/config.h"
#include "host/assets.h"
#include "host/host_config.h"

namespace brunq::test {
// Declared by hand instead of through a header: gtk_host_test.cpp carries the same declaration, so
// a change of signature has to be made in both.
host::AssetTable fixture_assets();
}

namespace {

using brunq::host::AssetEntry;
using brunq::host::AssetTable;
using brunq::host::serve_asset;

// `rel` must not begin with a slash: joining an absolute path would replace the fixture folder
// instead of extending it, which is why callers cut the first character off asset paths. A file
// that cannot be opened reads as an empty string, not as an error.
std::string fixture_file(const std::string& rel) {
  std::ifstream in(std::filesystem::path(BRUNQ_FIXTURE_SITE) / rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names are compared exactly, case included, and the first match wins. An absent header gives "",
// so a test that expects "" cannot tell absent from empty.
std::string header(const brunq::host::AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return {};
}

// Compared as one whole string, so the order of the directives and the spaces at the ends of the
// joined literals count.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data: blob: https:; media-src 'self' blob: https://*.storage.brunq.io; "
    "style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src ipc: http://ipc.localhost "
    "wss://stt-rt.soniox.com";

TEST(AssetTable, IsSortedAndHoldsEveryFixtureFileWithItsBytes) {
  AssetTable table = brunq::test::fixture_assets();
  size_t files = 0;
  // Adds 1 for a regular file and 0 for a folder, as the table has entries for files only.
  for (auto& e : std::filesystem::recursive_directory_iterator(BRUNQ_FIXTURE_SITE)) files += e.is_regular_file();
  ASSERT_EQ(table.entries().size(), files);
  // Strictly less, so this rules out duplicates as well as disorder. With the equal count above, a
  // file packed twice cannot hide one that was left out.
  for (size_t i = 1; i < table.entries().size(); ++i)
    EXPECT_LT(table.entries()[i - 1].path, table.entries()[i].path);
  for (const auto& e : table.entries()) {
    auto bytes = table.get(e.path);
    ASSERT_TRUE(bytes) << e.path;
    // Table paths start with a slash: "/assets/x.js" is read from "assets/x.js" below the fixture
    // folder.
    EXPECT_EQ(*bytes, fixture_file(std::string(e.path.substr(1)))) << e.path;
  }
}

// The packed files' pages are given back once the start-up has read them: every file reads the same after it,
// and again after a second release.
TEST(AssetTable, ReadsEveryFileAlikeAfterItsPagesWereReleased) {
  AssetTable table = brunq::test::fixture_assets();
  // The second round releases pages that the reads of the first have touched again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_GT(table.release_pages(), 0u);  // assets/noise.bin spans whole pages
    for (const auto& e : table.entries()) {
      auto bytes = table.get(e.path);
      ASSERT_TRUE(bytes) << e.path;
      EXPECT_EQ(*bytes, fixture_file(std::string(e.path.substr(1)))) << e.path;
    }
  }
}

TEST(AssetServer, ResolvesPathsInTheFallbackOrder) {
  AssetTable table = brunq::test::fixture_assets();
  struct Case {
    std::string_view request;
    std::string_view served;
  };
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},                           // the origin's root
      {"/panel", "/panel.html"},                      // ".html" appended
      {"/docs", "/docs"},                             // the path itself comes before "docs.html"
      {"/sub", "/sub/index.html"},                    // "/index.html" appended
      {"/sub/", "/sub/index.html"},
      {"/settings/general", "/index.html"},           // a route of the main window's router
      {"/assets/missing-12345678.js", "/index.html"}, // any other unknown path
      {"/assets/main-AbC_12-x.js", "/assets/main-AbC_12-x.js"},
      {"/Index.html", "/index.html"},                 // paths are case-sensitive: no match, fallback
  };
  // The fallback answers 200 as well: "/assets/missing-12345678.js" gets the index page, not a
  // 404. resolved_path names the entry that was served, not the path that was asked for, so
  // "/panel" reports "/panel.html".
  for (const auto& c : cases) {
    auto r = serve_asset(table, c.request);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.resolved_path, c.served) << c.request;
    EXPECT_EQ(r.body, fixture_file(std::string(c.served.substr(1)))) << c.request;
  }
}

TEST(AssetServer, TypesFilesByContentWhereTheyCarryASignatureElseByExtension) {
  AssetTable table = brunq::test::fixture_assets();
  struct Case {
    std::string_view path;
    std::string_view mime;
  };
  // The last two cases have neither a known signature nor a known extension and end at the generic
  // binary type.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/main-AbC_12-x.js", "text/javascript"},
      {"/assets/styles-Xy12_abc.css", "text/css"},
      {"/icon.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/assets/logo-q1w2e3r4.png", "image/png"},
      {"/picture.bin", "image/png"},  // by content, whatever the name says
      {"/cover.jpg", "image/jpeg"},
      {"/shot.webp", "image/webp"},
      {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", "application/font-woff"},
      {"/assets/jetbrains-mono-latin-400-normal-6-qcROiO.woff", "application/font-woff"},
      {"/sound.mp3", "audio/mpeg"},
      {"/docs", "application/octet-stream"},
      {"/notes.xyz", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(table, c.path);
    EXPECT_EQ(r.mime, c.mime) << c.path;
    // The header must equal the type exactly, so a parameter such as a charset would fail here.
    EXPECT_EQ(header(r, "Content-Type"), c.mime) << c.path;
  }
}

TEST(AssetServer, PagesCarryThePolicyAndOtherFilesDoNot) {
  AssetTable table = brunq::test::fixture_assets();
  // No file has this name, so the index page is served. The policy therefore has to follow the
  // file served, not the look of the requested path.
  auto page = serve_asset(table, "/settings/general");
  EXPECT_EQ(header(page, "Content-Security-Policy"), kPolicy);
  EXPECT_EQ(header(page, "Cache-Control"), "no-store");
  EXPECT_EQ(header(page, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(serve_asset(table, "/panel"), "Content-Security-Policy"), kPolicy);
  for (auto path : {"/assets/main-AbC_12-x.js", "/assets/styles-Xy12_abc.css", "/icon.svg"})
    EXPECT_EQ(header(serve_asset(table, path), "Content-Security-Policy"), "") << path;
  // An empty argument must build the very text that served pages carry, so the two cannot drift
  // apart.
  EXPECT_EQ(brunq::host::content_security_policy({}), kPolicy);
}

TEST(AssetServer, OnlyTheBuildsHashedAssetsMayBeKept) {
  AssetTable table = brunq::test::fixture_assets();
  // 31536000 seconds are 365 days. Keeping a file that long works because a hashed name changes
  // with its content, while pages must be fetched anew to name the current files. The last case
  // has "/assets/" in the middle of its path and must not count as a hashed asset.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/assets/main-AbC_12-x.js", "max-age=31536000, immutable"},
      {"/assets/styles-Xy12_abc.css", "max-age=31536000, immutable"},
      {"/settings/general", "no-store"},
      {"/icon.svg", "no-store"},
      {"/nothing/assets/x.js", "no-store"},
  };
  for (const auto& [path, cache] : cases) EXPECT_EQ(header(serve_asset(table, path), "Cache-Control"), cache) << path;
}

TEST(AssetServer, AnUnknownPathWithoutAnIndexPageIsNotFound) {
  // With no entries even the last fallback, "/index.html", is missing, which is what leads to the
  // 404.
  AssetTable empty;
  auto r = serve_asset(empty, "/nothing-here");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("no web interface"), std::string::npos);
  EXPECT_TRUE(r.resolved_path.empty());
  EXPECT_EQ(header(r, "Content-Security-Policy"), "");
}

TEST(AssetServer, ACorruptStreamAnswersAServerErrorNotGarbage) {
  static const AssetEntry entries[] = {{"/index.html", "not brotli at all", 100}};
  AssetTable table(entries);
  // A stream that does not decode yields no bytes at all, not a partial result.
  EXPECT_FALSE(table.get("/index.html"));
  auto r = serve_asset(table, "/index.html");
  // The path is in the table, so this is a failed decode and must stay distinct from the 404 of an
  // unknown path.
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("decoded"), std::string::npos);
}

TEST(AssetServer, TakesThePathOfOurOriginsUrlsOnly) {
  using brunq::host::asset_path_of_url;
  struct Case {
    std::string_view url;
    std::optional<std::string> path;
  };
  // Scheme and host match in any case, the port is ignored, and query and fragment are cut off:
  // "/meetings/42?tab=notes#top" leaves "/meetings/42". Refusals have to see the decoded path,
  // since "%2e%2e" is ".." and "%00" a zero byte. The host must match as a whole, so "localhostx"
  // is refused.
  const Case cases[] = {
      {"brunq-ui://localhost/", "/"},
      {"brunq-ui://localhost", "/"},
      {"brunq-ui://localhost/index.html", "/index.html"},
      {"brunq-ui://localhost/meetings/42?tab=notes#top", "/meetings/42"},
      {"brunq-ui://localhost/a%20b.js", "/a b.js"},
      {"BRUNQ-UI://LOCALHOST/x.js", "/x.js"},
      {"brunq-ui://localhost:8080/x.js", "/x.js"},
      {"brunq-ui://localhost/../secret", std::nullopt},
      {"brunq-ui://localhost/a/%2e%2e/b", std::nullopt},
      {"brunq-ui://localhost/a%00b", std::nullopt},
      {"brunq-ui://localhostx/", std::nullopt},
      {"brunq-ui://evil.example/", std::nullopt},
      {"https://localhost/index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_of_url(c.url), c.path) << c.url;
}

// Recordings play (and the waveform reads them) from the object-storage hosts; a build that takes its service address
// from the environment also from that service's origin (the stand-in serves them itself), a production build never.
TEST(HostConfig, AdmitsTheServiceOriginForMediaOnlyWhereTheBuildTakesItsAddress) {
  constexpr std::string_view own = "'self' blob: https://*.storage.brunq.io";
  struct Case {
    bool overrides;
    std::string_view api_url;
    std::string extra;
  };
  const Case cases[] = {
      {false, "http://127.0.0.1:4010", ""},
      {true, "http://127.0.0.1:4010", " http://127.0.0.1:4010"},
      {true, "https://api.example.test/v1?x=1", " https://api.example.test"},
      {true, "", ""},
      {true, "ftp://127.0.0.1:21", ""},
      {true, "127.0.0.1:4010", ""},
      {true, "http://", ""},
      {true, "http://a b", ""},
      {true, "http://x';script-src", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brunq::host::media_sources(c.overrides, c.api_url), std::string(own) + c.extra) << c.api_url;
    EXPECT_EQ(brunq::host::connect_sources(c.overrides, c.api_url, "wss://stt.example.test"),
              "ipc: http://ipc.localhost wss://stt.example.test" + c.extra)
        << c.api_url;
  }
  // An empty speech address adds neither a source nor a trailing space.
  EXPECT_EQ(brunq::host::connect_sources(true, "", ""), "ipc: http://ipc.localhost");
}

TEST(HostConfig, MatchesTheApplicationConfiguration) {
  const auto& config = brunq::host::host_config();
  EXPECT_EQ(config.identifier, brunq::core::app_config().app_id);
  EXPECT_EQ(config.product_name, "Brunq");
  // Deep links use the application's identifier as their URL scheme, so the two must change
  // together.
  EXPECT_EQ(config.deep_link_config["desktop"]["schemes"][0], config.identifier);
  const auto& w = config.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Brunq");
  // gtk_host_test.cpp relies on these sizes: on its 1600 x 1000 screen a centred 1100 x 760 window
  // sits at (250, 120), half of the 500 and 240 pixels left over. A request for 300 x 200 there
  // ends at the minimum, 760 x 520.
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.height, 760);
  EXPECT_EQ(w.min_width, 760);
  EXPECT_EQ(w.min_height, 520);
  EXPECT_FALSE(w.x);  // centred
  // The updater's key: a base64 minisign public-key file, whose key line holds an Ed25519 key (42 bytes: "Ed",
  // the 8-byte key id, the 32-byte key).
  auto file = brunq::base::base64_decode(config.updater_config["pubkey"].get<std::string>());
  // Fatal, as the result is dereferenced next; the same holds for the key below.
  ASSERT_TRUE(file);
  std::string text(file->begin(), file->end());
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
  auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  std::string key_line = text.substr(newline + 1);
  // The line break that ends the file is no base64 character, so it is removed before decoding.
  if (key_line.ends_with('\n')) key_line.pop_back();
  auto key = brunq::base::base64_decode(key_line);
  ASSERT_TRUE(key) << key_line;
  // Fatal, so that the two index reads below stay within the key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

}  // namespace
