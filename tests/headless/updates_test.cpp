// Updates by hand through brunq-headless: the stand-in serves a release feed and a minisign-signed package
// over HTTPS (a test authority); the release key is the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/encoding.h"
#include "standin/standin.h"
#include "support/headless.h"
#include "support/text_file.h"

namespace brunq::test {
namespace {

// Runs a shell command with its output discarded, so on failure the message carries only the
// command. ASSERT_EQ returns from this helper alone: the calling test goes on with its next line.
void run_quietly(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A release package's file name, as it is signed and served.
std::string package_name(const std::string& version) { return "brunq-" + version + "-linux-x86_64.AppImage"; }

TEST(HeadlessUpdates, ACheckByHandDownloadsOnceAndAnnouncesTheRelease) {
  TempDir dir;
  auto certificates = standin::make_test_certificates(dir.path());
  standin::Standin standin(standin::Options{.cert_file = certificates.cert_file, .key_file = certificates.key_file});
  standin.start();
  // -W makes a key pair without a password, so the later signing runs without a prompt.
  run_quietly("minisign -G -W -p " + (dir / "key.pub").string() + " -s " + (dir / "key.sec").string());
  const std::string package = "release 0.3.1", name = package_name("0.3.1");
  write_text(dir / name, package);
  // Without -x, minisign writes the signature beside the package as the package's name plus
  // ".minisig", the file the feed below reads.
  run_quietly("minisign -S -s " + (dir / "key.sec").string() + " -m " + (dir / name).string());
  // The signature field is base64 of the whole .minisig text, comment lines included, not of the
  // signature line alone.
  json feed = {{"version", "0.3.1"},
               {"platforms",
                {{"linux-x86_64", {{"url", standin.base_url() + "/packages/" + name},
                                   {"signature", base::base64_encode(read_text(dir / (name + ".minisig")))}}}}}};
  standin.route("GET", "/releases/linux/latest.json", standin::Reply::with_json(200, feed));
  standin.route("GET", "/packages/" + name, standin::Reply::with_text(200, package));

  Headless app(Headless::Options{.env = {{"BRUNQ_RELEASE_HOST", standin.base_url()},
                                         {"BRUNQ_TEST_CA_FILE", certificates.ca_file.string()},
                                         {"BRUNQ_TEST_UPDATE_KEY", base::base64_encode(read_text(dir / "key.pub"))},
                                         {"APPIMAGE", ""}}});
  // Registered before the first check, so the listener is in place when the release is announced.
  ASSERT_TRUE(app.invoke("plugin:event|listen", {{"event", "brunq://update-ready"}, {"handler", 1}}));
  EXPECT_EQ(app.invoke("pending_update"), json(nullptr));
  EXPECT_EQ(app.invoke("check_for_updates"), json({{"result", "ready"}, {"version", "0.3.1"}}));
  auto ready = app.wait_event("brunq://update-ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["payload"], json({{"version", "0.3.1"}}));
  EXPECT_EQ(app.invoke("pending_update"), json({{"version", "0.3.1"}}));

  // Found again: no second download and no second event.
  EXPECT_EQ(app.invoke("check_for_updates"), json({{"result", "ready"}, {"version", "0.3.1"}}));
  EXPECT_EQ(standin.count("GET", "/packages/" + name), 1u);
  EXPECT_EQ(app.events("brunq://update-ready").size(), 1u);
  EXPECT_EQ(app.finish(), 0);
}

// The update task and install_update through brunq-headless on the manual clock, with the fake installer and
// restarter ("updater" control).
class HeadlessUpdateTask : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certificates = standin::make_test_certificates(dir_.path());
    ca_file_ = certificates.ca_file;
    standin_.emplace(standin::Options{.cert_file = certificates.cert_file, .key_file = certificates.key_file});
    standin_->start();
    run_quietly("minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " + (dir_ / "key.sec").string());
  }

  // minisign's signature of the package of `version` (saved under its release name, which the trusted comment
  // names) by the release key (or another key pair made in `keys`), "ED" or legacy "Ed".
  std::string sign(const std::string& version, const std::string& package, bool legacy = false,
                   std::optional<std::filesystem::path> keys = {}) {
    // Another key pair yields a well-formed signature that the app's configured key.pub can't
    // verify.
    const std::filesystem::path secret = keys ? *keys / "key.sec" : dir_ / "key.sec";
    const std::filesystem::path file = dir_ / package_name(version);
    write_text(file, package);
    // The signature goes to one fixed path that each call overwrites. The caller gets its text as
    // a value, so signatures made earlier stay usable.
    run_quietly("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + secret.string() + " -m " + file.string() +
                " -x " + (dir_ / "package.minisig").string());
    return base::base64_encode(read_text(dir_ / "package.minisig"));
  }

  // Version and signature are taken as given and not checked against each other, so a test can
  // announce one version with the signature of another. The URL follows the announced version.
  json feed(const std::string& version, const std::string& signature) {
    return {{"version", version},
            {"platforms", {{"linux-x86_64", {{"url", standin_->base_url() + "/packages/" + package_name(version)},
                                             {"signature", signature}}}}}};
  }

  // Points the feed at this release and adds its package. A later call for another version takes
  // over the feed, while the package route of the earlier version has its own path.
  void serve(const std::string& version, standin::Reply package, const std::string& signature) {
    standin_->route("GET", "/releases/linux/latest.json", standin::Reply::with_json(200, feed(version, signature)));
    standin_->route("GET", "/packages/" + package_name(version), std::move(package));
  }

  std::unique_ptr<Headless> start() {
    auto app = std::make_unique<Headless>(
        Headless::Options{.env = {{"BRUNQ_RELEASE_HOST", standin_->base_url()},
                                  {"BRUNQ_TEST_CA_FILE", ca_file_.string()},
                                  {"BRUNQ_TEST_UPDATE_KEY", base::base64_encode(read_text(dir_ / "key.pub"))},
                                  {"APPIMAGE", ""}}});
    // EXPECT rather than ASSERT: the fatal form returns without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(app->invoke("plugin:event|listen", {{"event", "brunq://update-ready"}, {"handler", 1}}));
    return app;
  }

  // How many tasks sleep `remaining` seconds on the clock now.
  static int asleep_for(Headless& app, double remaining) {
    auto clock = app.control("clock");
    int n = 0;
    if (clock)
      for (const auto& s : (*clock)["sleepers"]) n += s["clock"] == "monotonic" && s["remaining"] == remaining;
    return n;
  }
  // Polls until exactly n tasks sleep that long, not at least n. Call it before advance(): a task
  // that has not yet gone to sleep would count its delay from the later time and not wake.
  static bool waits(Headless& app, double remaining, int n = 1) {
    return Headless::eventually([&] { return asleep_for(app, remaining) == n; });
  }
  static void advance(Headless& app, double seconds) { ASSERT_TRUE(app.control("clock", {{"advance", seconds}})); }
  // Counts messages that contain the text anywhere, over all the logs gathered so far.
  static std::size_t logs_with(Headless& app, std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : app.logs()) n += l["message"].get<std::string>().find(text) != std::string::npos;
    return n;
  }
  std::size_t feeds() const { return standin_->count("GET", "/releases/linux/latest.json"); }
  std::size_t downloads(const std::string& version = "0.3.1") const {
    return standin_->count("GET", "/packages/" + package_name(version));
  }

  // Declared before standin_ and so destroyed after it: the certificate files outlive the server
  // that was given them.
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::optional<standin::Standin> standin_;
};

TEST_F(HeadlessUpdateTask, TheFirstPassComesAfterTwentySecondsThenDailyOrHourlyAfterAFailure) {
  const std::string package = "release 0.3.1";
  serve("0.3.1", standin::Reply::with_text(200, package), sign("0.3.1", package));
  auto app = start();
  // Beside the take recovery and the uploads task, which wait as long for their start.
  ASSERT_TRUE(waits(*app, 20, 3));
  EXPECT_EQ(feeds(), 0u);
  advance(*app, 20);
  auto ready = app->wait_event("brunq://update-ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["payload"], json({{"version", "0.3.1"}}));
  // The sleep of a day shows that the first pass has ended, so the check by hand below doesn't
  // overlap it.
  ASSERT_TRUE(waits(*app, 86'400));
  EXPECT_EQ(app->invoke("pending_update"), json({{"version", "0.3.1"}}));
  // This check reads the feed a second time but finds 0.3.1 already waiting, so the download count
  // stays at 1.
  EXPECT_EQ(app->invoke("check_for_updates"), json({{"result", "ready"}, {"version", "0.3.1"}}));
  EXPECT_EQ(downloads(), 1u);

  // A day later the task finds the same release: nothing downloaded, nothing announced.
  advance(*app, 86'400);
  // Three feed requests: the pass at 20 seconds, the check by hand and this daily pass.
  ASSERT_TRUE(Headless::eventually([&] { return feeds() == 3; }));
  ASSERT_TRUE(waits(*app, 86'400));
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(app->events("brunq://update-ready").size(), 1u);

  // A failed pass is tried again an hour later.
  standin_->route("GET", "/releases/linux/latest.json", standin::Reply::with_json(500, json::object()));
  advance(*app, 86'400);
  // The fourth feed request gets the 500, and the task sleeps 3600 seconds instead of 86400.
  ASSERT_TRUE(waits(*app, 3'600));
  EXPECT_TRUE(app->wait_log("updates: the release feed answered 500"));
  // The failed pass doesn't drop the release that was already downloaded.
  EXPECT_EQ(app->invoke("pending_update"), json({{"version", "0.3.1"}}));
  advance(*app, 3'600);
  // The fifth request is the retry, made after one hour on the clock.
  ASSERT_TRUE(Headless::eventually([&] { return feeds() == 5; }));
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessUpdateTask, InstallingHandsThePackageToTheInstallerAndRestarts) {
  // The control bytes show that the package reaches the installer unchanged; the control reports
  // it in base64.
  const std::string package = "release 0.3.1 \x01\x02";
  serve("0.3.1", standin::Reply::with_text(200, package), sign("0.3.1", package));
  auto app = start();
  // Nothing has been downloaded yet, so the install is refused with an error value, not with null.
  EXPECT_EQ(app->invoke("install_update"), std::unexpected(json("nothing_ready")));

  EXPECT_EQ(app->invoke("check_for_updates"), json({{"result", "ready"}, {"version", "0.3.1"}}));
  EXPECT_EQ(app->invoke("install_update"), json(nullptr));
  EXPECT_EQ(app->control("updater"), json({{"installed", {base::base64_encode(package)}}, {"restarts", 1}}));
  // A successful install clears the waiting release.
  EXPECT_EQ(app->invoke("pending_update"), json(nullptr));

  // A failed install answers why and keeps the release waiting: installing again needs no new download.
  ASSERT_TRUE(app->control("updater", {{"install_fails", "disk full"}}));
  EXPECT_EQ(app->invoke("check_for_updates"), json({{"result", "ready"}, {"version", "0.3.1"}}));
  // The install above left nothing waiting, so this check fetches the same version again: the
  // second download.
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(app->invoke("install_update"), std::unexpected(json("disk full")));
  auto line = app->wait_log("updates: install failed: disk full");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "error");
  EXPECT_EQ(app->invoke("pending_update"), json({{"version", "0.3.1"}}));
  EXPECT_EQ(app->invoke("check_for_updates"), json({{"result", "ready"}, {"version", "0.3.1"}}));
  // Still 2: the failed install kept the package, and this check found it waiting.
  EXPECT_EQ(downloads(), 2u);
  ASSERT_TRUE(app->control("updater", {{"install_fails", nullptr}}));
  EXPECT_EQ(app->invoke("install_update"), json(nullptr));
  // The installer's list grows with each success. The failed attempt left no entry and no restart,
  // so two installs give two entries and two restarts.
  EXPECT_EQ(app->control("updater"),
            json({{"installed", {base::base64_encode(package), base::base64_encode(package)}}, {"restarts", 2}}));
  // One event for each of the two downloads; the check that found the release still waiting added
  // none.
  EXPECT_EQ(app->events("brunq://update-ready").size(), 2u);
  EXPECT_EQ(app->finish(), 0);
}

// Passes that fail or find nothing new leave the waiting update as it was; a legacy signature is accepted.
TEST_F(HeadlessUpdateTask, OnlyANewerReleaseSignedByTheReleaseKeyReplacesTheWaitingOne) {
  const std::string package = "release";
  serve("0.3.1", standin::Reply::with_text(200, package), sign("0.3.1", package));
  auto app = start();
  ASSERT_EQ(app->invoke("check_for_updates"), json({{"result", "ready"}, {"version", "0.3.1"}}));

  // The directory must exist before minisign writes the second key pair into it.
  const std::filesystem::path other = dir_ / "other";
  std::filesystem::create_directories(other);
  run_quietly("minisign -G -W -p " + (other / "key.pub").string() + " -s " + (other / "key.sec").string());
  // The arranging is a function run just before its check, because the cases all set the same feed
  // route: done up front, only the last one would remain.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    json answer;
  };
  const json failed = {{"result", "failed"}};
  // A check that finds nothing newer is no failure: it answers with the release already waiting.
  const json waiting = {{"result", "ready"}, {"version", "0.3.1"}};
  const Case cases[] = {
      {"another key",
       [&] { serve("0.3.2", standin::Reply::with_text(200, package), sign("0.3.2", package, false, other)); }, failed},
      {"one byte changed",
       [&] { serve("0.3.2", standin::Reply::with_text(200, "Release"), sign("0.3.2", package)); }, failed},
      {"an older signed package renamed to the newer version",
       [&] { serve("0.3.2", standin::Reply::with_text(200, package), sign("0.2.9", package)); }, failed},
      {"an older signed package under the newer version",
       [&] {
         // URL and signed name agree on 0.2.9 here and only the feed says 0.3.2, so comparing the
         // URL with the signature alone would let the old package through.
         json f = feed("0.3.2", sign("0.2.9", package));
         f["platforms"]["linux-x86_64"]["url"] = standin_->base_url() + "/packages/" + package_name("0.2.9");
         standin_->route("GET", "/releases/linux/latest.json", standin::Reply::with_json(200, f));
         standin_->route("GET", "/packages/" + package_name("0.2.9"), standin::Reply::with_text(200, package));
       },
       failed},
      {"an http package URL",
       [&] {
         // The signature is valid for 0.3.2, so the URL's scheme is the only ground for refusal.
         json f = feed("0.3.2", sign("0.3.2", package));
         f["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1:9/packages/brunq";
         standin_->route("GET", "/releases/linux/latest.json", standin::Reply::with_json(200, f));
       },
       failed},
      {"a feed redirected to http",
       [&] {
         // The first request still goes over HTTPS; it is the redirect target that is plain http.
         standin::Reply moved = standin::Reply::with_text(302, "");
         moved.headers.emplace_back("Location", "http://127.0.0.1:9/releases/linux/latest.json");
         standin_->route("GET", "/releases/linux/latest.json", moved);
       },
       failed},
      {"nothing newer (204)",
       [&] { standin_->route("GET", "/releases/linux/latest.json", standin::Reply::with_text(204, "")); }, waiting},
      {"the running version", [&] { serve("0.3.0", standin::Reply::with_text(200, package), sign("0.3.0", package)); },
       waiting},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(app->invoke("check_for_updates"), c.answer) << c.name;
    // Checked after each case, so a case that disturbed the waiting release is named in the
    // failure.
    EXPECT_EQ(app->invoke("pending_update"), json({{"version", "0.3.1"}})) << c.name;
  }
  EXPECT_EQ(app->events("brunq://update-ready").size(), 1u);

  // Newer than the waiting 0.3.1 and signed with the release key, so it takes its place although
  // the signature is of the legacy kind.
  serve("0.3.3", standin::Reply::with_text(200, package), sign("0.3.3", package, /*legacy=*/true));
  EXPECT_EQ(app->invoke("check_for_updates"), json({{"result", "ready"}, {"version", "0.3.3"}}));
  EXPECT_EQ(app->finish(), 0);
}

// Headers, then nothing: the pass fails once 60 s pass on the task clock.
TEST_F(HeadlessUpdateTask, ADownloadWithoutBytesStallsAfterSixtySeconds) {
  standin::Reply silent;
  silent.chunks = {"late"};
  // Holds the body back while the test moves the app's clock by hand, so the download sees no
  // bytes.
  silent.chunk_delay = 30s;
  const std::string signature = sign("0.3.1", "late");
  // The update task's own pass, due when the clock moves, finds nothing new.
  standin_->route("GET", "/releases/linux/latest.json",
                  std::vector<standin::Reply>{standin::Reply::with_json(200, feed("0.3.1", signature)),
                                              standin::Reply::with_text(204, "")});
  standin_->route("GET", "/packages/" + package_name("0.3.1"), silent);
  auto app = start();
  // Sent without waiting for the answer: the check ends only after the clock is advanced below, so
  // a blocking invoke would never get there.
  auto check = app->send_invoke("check_for_updates");
  // The watchdog's sleep also shows that this check has taken the first feed reply, which leaves
  // the 204 for the task's pass at 20 seconds.
  ASSERT_TRUE(waits(*app, 60));
  // One second short of the limit: 59 must not stall the download, and the next second must.
  advance(*app, 59);
  EXPECT_EQ(logs_with(*app, "download stalled"), 0u);
  advance(*app, 1);
  EXPECT_EQ(app->answer(check), json({{"id", check}, {"ok", {{"result", "failed"}}}}));
  auto line = app->wait_log("updates: download stalled at 0 bytes");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "warn");
  EXPECT_EQ(app->invoke("pending_update"), json(nullptr));
  EXPECT_EQ(app->finish(), 0);
}

// One progress line per mebibyte: Some(n) with the announced length, None without one.
TEST_F(HeadlessUpdateTask, ProgressLinesNameTheAnnouncedSize) {
  // Five pieces of 1048576 bytes make the 5242880 that the first case expects.
  const std::string piece(1024 * 1024, 'b');
  std::string whole;
  for (int i = 0; i < 5; ++i) whole += piece;
  standin::Reply chunked;
  // The same bytes sent in chunks carry no announced length, hence "None".
  chunked.chunks = {piece, piece, piece, piece, piece};
  struct Case {
    std::string version;
    standin::Reply reply;
    std::string size;
  };
  const Case cases[] = {{"0.3.1", standin::Reply::with_text(200, whole), "Some(5242880)"},
                        {"0.3.2", chunked, "None"}};
  auto app = start();
  for (const Case& c : cases) {
    serve(c.version, c.reply, sign(c.version, whole));
    EXPECT_EQ(app->invoke("check_for_updates"), json({{"result", "ready"}, {"version", c.version}}));
    std::vector<std::uint64_t> totals;
    // The logs hold the lines of both cases, so the size at the end of the message picks out those
    // of this one.
    for (const auto& l : app->logs()) {
      const std::string m = l["message"];
      if (!m.ends_with(" of " + c.size + " bytes")) continue;
      // Skips the "updates: " prefix; stoull then reads the byte count and stops at the first
      // character that is not a digit.
      totals.push_back(std::stoull(m.substr(std::string("updates: ").size())));
    }
    ASSERT_FALSE(totals.empty()) << c.size;
    // At least, not exactly, a mebibyte apart: a line may come some bytes after the boundary is
    // crossed.
    for (std::size_t i = 1; i < totals.size(); ++i) EXPECT_GE(totals[i] - totals[i - 1], 1024u * 1024) << c.size;
    // The last line must lie in the fifth mebibyte, so reporting didn't stop early.
    EXPECT_GT(totals.back(), 4u * 1024 * 1024) << c.size;
  }
  EXPECT_EQ(app->events("brunq://update-ready").size(), 2u);
  EXPECT_EQ(app->invoke("pending_update"), json({{"version", "0.3.2"}}));
  EXPECT_EQ(app->finish(), 0);
}

// Two checks at once each download and announce; one update waits. The package is held until both downloads
// have asked for it and each has its watchdog asleep on the clock: they run together.
TEST_F(HeadlessUpdateTask, TwoChecksAtOnceBothDownload) {
  const std::string package = "release 0.3.1";
  standin::Reply held = standin::Reply::with_text(200, package);
  // Replies under this label stay back until release() is called, which keeps both downloads open
  // together.
  held.hold = "package";
  serve("0.3.1", held, sign("0.3.1", package));
  auto app = start();
  // Both are sent without waiting: a blocking invoke would hang on the held package before the
  // second check began.
  auto first = app->send_invoke("check_for_updates");
  auto second = app->send_invoke("check_for_updates");
  // EXPECT, so that a failure here still reaches the release below and the held replies are let
  // go.
  EXPECT_TRUE(standin_->wait_held("package", 2, 30s)) << "both downloads ask for the package";
  EXPECT_TRUE(waits(*app, 60, 2));
  standin_->release("package", 2);
  const json ready = {{"result", "ready"}, {"version", "0.3.1"}};
  EXPECT_EQ(app->answer(first)["ok"], ready);
  EXPECT_EQ(app->answer(second)["ok"], ready);
  EXPECT_EQ(downloads(), 2u);
  // Polled, since the events need not have arrived by the time both answers have.
  EXPECT_TRUE(Headless::eventually([&] { return app->events("brunq://update-ready").size() == 2; }));
  EXPECT_EQ(app->invoke("pending_update"), json({{"version", "0.3.1"}}));
  EXPECT_EQ(app->finish(), 0);
}

}  // namespace
}  // namespace brunq::test
