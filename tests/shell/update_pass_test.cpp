// One update pass against the stand-in serving a release feed and a package over HTTPS (a test authority),
// signed with minisign by a key pair made here.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "api/api_client.h"
#include "base/encoding.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "host/fake/fake_update.h"
#include "shell/updates.h"
#include "standin/standin.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace brunq::shell {
namespace {

using nlohmann::json;
using standin::Reply;
using namespace std::chrono_literals;

// Polls `cond` until it holds (a task reaching its sleep on the manual clock); false after a generous bound.
bool eventually(const std::function<bool()>& cond) {
  // 3000 tries with 10 ms between them come to about 30 seconds of real time, whatever a manual
  // clock shows, so a task that never gets there fails the test instead of hanging it.
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so that a condition that came true during those 10 ms
  // still counts.
  return cond();
}

// Runs a shell command with its output thrown away and reports a fatal failure, naming the
// command, unless it exits with 0. The ASSERT needs a void function and returns from this helper
// alone: the caller goes on, so when minisign cannot be run the first failure stands here and
// later ones follow from it.
void run_quietly(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Spawns the task on the runtime's own threads and blocks the calling thread until it ends; an
// exception thrown in the task comes out of get(). Call it from the test's thread, since a runtime
// thread that waited here could be the one the task needs.
template <typename T>
T run_on(base::Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Gives a test its own certificates, server, signing keys and update slot. A test signs bytes with
// sign(), offers them with serve(), runs one pass with pass(settings()) and then looks at slot_,
// events() and the server's request count.
class UpdatePass : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certificates = standin::make_test_certificates(dir_.path());
    ca_file_ = certificates.ca_file;
    // Started before a test body runs, because serve() and settings() build their addresses from
    // base_url(). The certificate makes those addresses https, which the pass insists on.
    standin_.emplace(standin::Options{.cert_file = certificates.cert_file, .key_file = certificates.key_file});
    standin_->start();
    // -G makes a key pair and -W leaves the secret key without a password, so that the signing in
    // sign() runs without a prompt.
    run_quietly("minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " + (dir_ / "key.sec").string());
  }

  // The whole text of the key file, its comment line included, is wrapped in base64. sign() hands
  // out the signature file in the same way.
  std::string public_key() { return base::base64_encode(test::read_text(dir_ / "key.pub")); }

  // A release package's file name.
  static std::string name_of(const std::string& version) { return "brunq-" + version + "-linux-x86_64.AppImage"; }
  // The path serve() registers when it is given no name; the tests count requests to it to learn
  // whether a package was downloaded.
  static std::string path_of(const std::string& version) { return "/packages/" + name_of(version); }

  // minisign's own signature of `package` saved as `name` (its trusted comment names that file), or with the
  // trusted comment `comment`.
  std::string sign(std::string_view package, const std::string& name = name_of("0.3.1"),
                   const std::string& comment = "") {
    // The bytes are saved under `name` before signing because minisign's default trusted comment
    // names the file it signs. Signing the same bytes under another name therefore gives a
    // signature bound to that other name.
    test::write_text(dir_ / name, package);
    // Without a comment the -t option is left out and minisign writes its own. The comment stands
    // between single quotes for the shell, so it must not hold one. Each call writes over the same
    // package.minisig, whose text is read back right after.
    run_quietly("minisign -S -s " + (dir_ / "key.sec").string() + " -m " + (dir_ / name).string() + " -x " +
                (dir_ / "package.minisig").string() + (comment.empty() ? "" : " -t '" + comment + "'"));
    return base::base64_encode(test::read_text(dir_ / "package.minisig"));
  }

  // A feed offering `version` whose package is served as `name` (the release's own name unless given).
  void serve(const std::string& version, Reply package, const std::string& signature, std::string name = "") {
    // A default argument cannot refer to another parameter, so the empty string stands for "not
    // given" and the name is built from the version here.
    if (name.empty()) name = name_of(version);
    // The key under "platforms" has to match the platform in settings(), and the address points at
    // the route registered below under the same name.
    json feed = {{"version", version},
                 {"notes", "n"},
                 {"pub_date", "2026-12-01T00:00:00Z"},
                 {"platforms", {{"linux-x86_64", {{"url", standin_->base_url() + "/packages/" + name},
                                                   {"signature", signature}}}}}};
    // A route set again for the same method and path takes the place of the earlier one. The tests
    // rely on this when they offer one version after another, or call serve() and then put a
    // different feed in its place.
    standin_->route("GET", "/releases/linux/latest.json", Reply::with_json(200, feed));
    standin_->route("GET", "/packages/" + name, std::move(package));
  }

  // Settings of a program at 0.3.0: the usual 0.3.1 is newer, 0.3.0 and 0.2.9 are not. `limit` is
  // the stall period measured by the task clock, and the CA file lets the client accept the
  // certificate made in SetUp.
  UpdatePassSettings settings(std::chrono::milliseconds limit = 60s) {
    UpdatePassSettings s;
    s.feed_url = standin_->base_url() + "/releases/linux/latest.json";
    s.public_key = public_key();
    s.running_version = "0.3.0";
    s.platform = "linux-x86_64";
    s.http = api::default_http_options();
    s.http.ca_file = ca_file_.string();
    s.limit = limit;
    // Called from a runtime thread while the test's thread may read events_, hence the lock here
    // and in events(). It captures the fixture, so the settings must not be used after the test
    // has ended.
    s.emit_ready = [this](const json& payload) {
      std::lock_guard g(mutex_);
      events_.push_back(payload);
    };
    return s;
  }

  // Runs one pass to its end. Success covers both "nothing newer" and "downloaded", so a test
  // tells the two apart by slot_.pending, the events and the request count.
  std::expected<void, std::string> pass(UpdatePassSettings s) {
    return asio::co_spawn(rt_.executor(), check_and_download(slot_, std::move(s)), asio::use_future).get();
  }

  // Returns a copy made under the lock, so a test can compare it while a pass may still add to the
  // list.
  std::vector<json> events() {
    std::lock_guard g(mutex_);
    return events_;
  }

  // Declared first and so destroyed last: the certificates, keys and signatures stay on disk as
  // long as the members below exist.
  test::TempDir dir_;
  std::filesystem::path ca_file_;
  // Optional because the server can be built only after SetUp has made its certificate files.
  std::optional<standin::Standin> standin_;
  // slot_, mutex_ and events_ come after the runtime and are destroyed before it, so a pass
  // spawned here has to be waited for before its test ends.
  base::Runtime rt_{2, 1};
  UpdateSlot slot_;
  std::mutex mutex_;
  std::vector<json> events_;
};

TEST_F(UpdatePass, ANewerReleaseIsDownloadedVerifiedAndKeptOnce) {
  // 3 MiB and 5 bytes make 3 * 1048576 + 5 = 3145733, the total in the progress line below. The
  // first such line appears at 1048576 bytes, the end of the first MiB.
  const std::string package(3 * 1024 * 1024 + 5, 'p');
  serve("0.3.1", Reply::with_text(200, package), sign(package));
  test::LogCapture logs;

  ASSERT_TRUE(pass(settings()));
  ASSERT_TRUE(slot_.pending);
  EXPECT_EQ(slot_.pending->record.version, "0.3.1");
  EXPECT_EQ(slot_.pending->package, std::vector<std::uint8_t>(package.begin(), package.end()));
  EXPECT_EQ(events(), std::vector<json>({{{"version", "0.3.1"}}}));
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info brunq_desktop_lib::updates updates: 1048576 of Some(3145733) bytes"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info brunq_desktop_lib::updates updates: 0.3.1 downloaded and verified"),
            lines.end());

  // The same version again: nothing downloaded, nothing announced.
  ASSERT_TRUE(pass(settings()));
  // The count covers both passes: the one request is the first pass's, and the second stopped once
  // it saw 0.3.1 waiting in the slot.
  EXPECT_EQ(standin_->count("GET", path_of("0.3.1")), 1u);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(UpdatePass, AChunkedPackageAnnouncesNoLength) {
  const std::string piece(1024 * 1024, 'c');
  Reply chunked;
  // Two pieces of 1 MiB sent chunked carry no Content-Length, so the progress line at 2 * 1048576
  // = 2097152 bytes gives its total as None.
  chunked.chunks = {piece, piece};
  serve("0.3.1", chunked, sign(piece + piece));
  test::LogCapture logs;
  ASSERT_TRUE(pass(settings()));
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info brunq_desktop_lib::updates updates: 2097152 of None bytes"),
            lines.end());
}

// Every failure leaves the slot as it was: here, holding an older release.
TEST_F(UpdatePass, FailuresLeaveTheSlotUntouched) {
  // The changed copy differs in its first letter and keeps its length, so neither the size nor the
  // download can give it away and the signature has to.
  const std::string package = "the package";
  const std::string good = sign(package);
  std::string tampered = package;
  tampered[0] = 'T';
  {
    // The waiting release is a pre-release of 0.3.0. It is not the 0.3.1 on offer, so a pass does
    // not stop early as if the offer were already waiting, and its version shows afterwards that
    // the slot was left alone.
    UpdateRecord older{"0.3.0-rc.1", "", "", "https://x.example/p", "s"};
    slot_.pending = PendingUpdate{older, {1, 2, 3}};
  }
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;  // a part of the error
  };
  const Case cases[] = {
      {"one byte changed", [&] { serve("0.3.1", Reply::with_text(200, tampered), good); }, "signature"},
      {"a failing download", [&] { serve("0.3.1", Reply::with_json(503, {{"message", "busy"}}), good); },
       "Download request failed with status: 503"},
      {"an http package URL",
       [&] {
         serve("0.3.1", Reply::with_text(200, package), good);
         std::string feed_url = standin_->base_url();
         json feed = {{"version", "0.3.1"},
                      {"platforms", {{"linux-x86_64", {{"url", "http://127.0.0.1:9/p"}, {"signature", good}}}}}};
         // Replaces the feed that serve() has just set. The version and signature are the good
         // ones, which leaves the plain http address as the reason to refuse.
         standin_->route("GET", "/releases/linux/latest.json", Reply::with_json(200, feed));
       },
       "not https"},
      {"a feed that redirects to http",
       [&] {
         // The configured feed address is https here and the redirect alone leads to http, so the
         // rule has to hold after the first answer too.
         Reply moved = Reply::with_text(302, "");
         moved.headers.emplace_back("Location", "http://127.0.0.1:9/releases/linux/latest.json");
         standin_->route("GET", "/releases/linux/latest.json", moved);
       },
       ""},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto r = pass(settings());
    ASSERT_FALSE(r) << c.name;
    // An empty expected text is found at position 0 of any error, so the redirect case asks for a
    // failure without fixing its wording.
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.name << ": " << r.error();
    ASSERT_TRUE(slot_.pending) << c.name;
    EXPECT_EQ(slot_.pending->record.version, "0.3.0-rc.1") << c.name;
  }
  EXPECT_TRUE(events().empty());

  // The third way an http address can come in: as the configured feed itself, after the package
  // address and the redirect.
  auto http_feed = settings();
  http_feed.feed_url = "http://127.0.0.1:9/releases/linux/latest.json";
  EXPECT_FALSE(pass(http_feed));
}

TEST_F(UpdatePass, UpToDateWhenTheFeedHasNothingNewer) {
  standin_->route("GET", "/releases/linux/latest.json", Reply::with_text(204, ""));
  EXPECT_TRUE(pass(settings()));
  // Equal to the running 0.3.0, then lower with 0.2.9: neither is newer. The empty signature could
  // not pass a check, so success also shows that the pass ended before looking at the package.
  serve("0.3.0", Reply::with_text(200, "x"), "");
  EXPECT_TRUE(pass(settings()));
  serve("0.2.9", Reply::with_text(200, "x"), "");
  EXPECT_TRUE(pass(settings()));
  EXPECT_FALSE(slot_.pending);
  EXPECT_EQ(standin_->count("GET", path_of("0.3.0")) + standin_->count("GET", path_of("0.2.9")), 0u);
}

// What minisign signed is bound to the feed: the trusted comment's "file:" must name the package as served, and
// that name must carry the feed's version. Anything else fails the pass with one warning and stores nothing.
TEST_F(UpdatePass, ASignatureBoundToAnotherFileOrReleaseIsRefused) {
  const std::string package = "release bytes";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;  // a part of the warning
  };
  // Two checks are told apart: the signed name against the served one, and the served name against
  // the feed's version. The name for 0.3.10 begins with "brunq-0.3.1", so comparing beginnings
  // would take it for 0.3.1; that case expects a refusal.
  const Case cases[] = {
      {"signed for another file name",
       [&] { serve("0.3.1", Reply::with_text(200, package), sign(package, "brunq-0.3.1-linux-x86_64.tar.gz")); },
       "signed as brunq-0.3.1-linux-x86_64.tar.gz, not as the served brunq-0.3.1-linux-x86_64.AppImage"},
      {"an older signed package served under a newer version",
       [&] {
         // Signed and served names agree here, so the first check passes and the refusal must come
         // from the name carrying 0.2.9 while the feed says 0.3.1.
         serve("0.3.1", Reply::with_text(200, package), sign(package, name_of("0.2.9")), name_of("0.2.9"));
       },
       "the package brunq-0.2.9-linux-x86_64.AppImage is not the release 0.3.1"},
      {"an older signed package renamed to the newer version",
       [&] { serve("0.3.1", Reply::with_text(200, package), sign(package, name_of("0.2.9"))); },
       "signed as brunq-0.2.9-linux-x86_64.AppImage"},
      {"a version that only begins the same",
       [&] { serve("0.3.1", Reply::with_text(200, package), sign(package, name_of("0.3.10")), name_of("0.3.10")); },
       "is not the release 0.3.1"},
      {"a trusted comment that names no file",
       [&] { serve("0.3.1", Reply::with_text(200, package), sign(package, name_of("0.3.1"), "brunq 0.3.1")); },
       "the package's signature names no file"},
  };
  for (const Case& c : cases) {
    c.arrange();
    test::LogCapture logs;
    // The manual check tells its caller just "failed"; the reason goes to the log. That is why a
    // fresh capture is made for each case and the wording is looked for among the warnings.
    EXPECT_EQ(run_on(rt_, check_for_updates(slot_, settings())).dump(), R"({"result":"failed"})") << c.name;
    std::vector<std::string> warnings;
    for (const auto& line : logs.lines())
      if (line.starts_with("warn ")) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_NE(warnings[0].find(c.expected), std::string::npos) << c.name << ": " << warnings[0];
    EXPECT_FALSE(slot_.pending) << c.name;
  }
  EXPECT_TRUE(events().empty());

  // The release's own name in minisign's default comment passes.
  serve("0.3.1", Reply::with_text(200, package), sign(package));
  EXPECT_TRUE(pass(settings()));
  ASSERT_TRUE(slot_.pending);
  EXPECT_EQ(slot_.pending->record.version, "0.3.1");
}

// The watchdog runs on the task clock: a server that sends the headers and then nothing fails the pass once a
// whole period passes on that clock, not before.
TEST_F(UpdatePass, ADownloadThatStallsIsAbandonedAfterOnePeriodOfTheClock) {
  Reply silent;
  silent.chunks = {"late"};
  // The one piece comes 30 seconds of real time later, long after the test has moved the clock, so
  // no byte of the body arrives meanwhile.
  silent.chunk_delay = 30s;
  serve("0.3.1", silent, sign("late"));
  base::ManualClock clock;
  auto s = settings();
  s.clock = &clock;
  // Spawned without waiting, since the clock has to be moved while the pass runs. The local future
  // hides the fixture's pass() for the rest of the test.
  auto pass = asio::co_spawn(rt_.executor(), check_and_download(slot_, std::move(s)), asio::use_future);
  // The clock may be moved only once the watchdog sleeps on it; time advanced before that would
  // not count towards its 60 seconds.
  ASSERT_TRUE(eventually([&] { return clock.sleepers().size() == 1; }));
  EXPECT_EQ(clock.sleepers()[0].remaining, std::chrono::duration_cast<base::TaskClock::Duration>(60s));

  clock.advance(59s);
  // After 59 of the 60 seconds the pass must still be running; a wait of 0 s just asks. The next
  // second completes 59 + 1 = 60 and ends it.
  EXPECT_EQ(pass.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  auto r = pass.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download stalled at 0 bytes");
  EXPECT_FALSE(slot_.pending);
  EXPECT_TRUE(events().empty());
}

// A package announced larger than the cap fails at its first bytes, before the body is read.
TEST_F(UpdatePass, APackageAnnouncedLargerThanTheCapIsRefused) {
  Reply huge = Reply::with_text(200, std::string(64 * 1024, 'h'));
  // Only the announced length is over the cap of 536870912 bytes; the body sent is 64 KiB. The
  // signature is for other bytes and plays no part, because the size is refused first.
  huge.announced_length = kMaxPackageBytes + 1;
  serve("0.3.1", huge, sign("h"));
  test::LogCapture logs;
  auto r = pass(settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the package is larger than 536870912 bytes");
  EXPECT_FALSE(slot_.pending);
  // Progress lines end in " bytes", so finding none shows that no part of the package was counted
  // as downloaded.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(" bytes"), std::string::npos) << line;
}

TEST_F(UpdatePass, ManualChecksAnswerWhatIsPending) {
  // Without settings there is nothing to ask, and the answer is "unavailable" rather than
  // "failed".
  EXPECT_EQ(run_on(rt_, check_for_updates(slot_, std::nullopt)).dump(), R"({"result":"unavailable"})");
  standin_->route("GET", "/releases/linux/latest.json", Reply::with_text(204, ""));
  EXPECT_EQ(run_on(rt_, check_for_updates(slot_, settings())).dump(), R"({"result":"up_to_date"})");

  // Two checks at once: both answer ready and one update waits. Each check that downloaded announces it; a check
  // that began after the other had finished finds the update waiting and downloads nothing.
  const std::string package = "pkg";
  serve("0.3.1", Reply::with_text(200, package), sign(package));
  auto first = asio::co_spawn(rt_.executor(), check_for_updates(slot_, settings()), asio::use_future);
  auto second = asio::co_spawn(rt_.executor(), check_for_updates(slot_, settings()), asio::use_future);
  EXPECT_EQ(first.get().dump(), R"({"result":"ready","version":"0.3.1"})");
  EXPECT_EQ(second.get().dump(), R"({"result":"ready","version":"0.3.1"})");
  EXPECT_GE(events().size(), 1u);
  EXPECT_LE(events().size(), 2u);
  EXPECT_EQ(run_on(rt_, pending_update(slot_)), json({{"version", "0.3.1"}}));

  // A failed pass answers "failed" even while an update waits.
  auto no_key = settings();
  // With the key this check would find 0.3.1 waiting and answer "ready"; the empty key makes the
  // pass fail instead.
  no_key.public_key.clear();
  EXPECT_EQ(run_on(rt_, check_for_updates(slot_, no_key)).dump(), R"({"result":"failed"})");
}

// The way out of update_task, which goes on from sleep to pass to sleep: the test's sleep throws
// it, and it reaches the test through the future.
struct TaskStop {};

TEST_F(UpdatePass, TheTaskWaitsTwentySecondsThenADayAfterSuccessOrAnHourAfterFailure) {
  const std::string package = "pkg";
  serve("0.3.1", Reply::with_text(200, package), sign(package));
  std::vector<long long> sleeps;
  // Stands in for real waiting: it notes the length asked for and returns at once. The first sleep
  // leads to a pass that succeeds, the second switches the feed to 500 so that the next pass
  // fails, and the third, which shows the wait after a failure, throws.
  UpdateSleep sleep = [&](std::chrono::seconds d) -> asio::awaitable<void> {
    sleeps.push_back(d.count());
    if (sleeps.size() == 2) standin_->route("GET", "/releases/linux/latest.json", Reply::with_json(500, json::object()));
    if (sleeps.size() == 3) throw TaskStop{};
    co_return;
  };
  std::function<UpdatePassSettings()> make = [this] { return settings(); };
  test::LogCapture logs;
  auto task = asio::co_spawn(rt_.executor(), update_task(slot_, make, sleep), asio::use_future);
  EXPECT_THROW(task.get(), TaskStop);
  // 20 s before the first pass, 86,400 s (a day) after the success, 3,600 s (an hour) after the
  // failure. The list is read after get(), when the task no longer writes to it.
  EXPECT_EQ(sleeps, std::vector<long long>({20, 86'400, 3'600}));
  EXPECT_EQ(standin_->count("GET", path_of("0.3.1")), 1u);
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "warn brunq_desktop_lib::updates updates: the release feed answered 500"),
            lines.end());
}

// install_update with a fake installer and restarter, on an update that waits in the slot.
class InstallUpdate : public UpdatePass {
 protected:
  // Fills the slot directly, without a pass. The signature is a real one over these bytes under
  // the name in the address, because the install checks the package again.
  void put(const std::string& package) {
    UpdateRecord record{"0.3.1", "", "", standin_->base_url() + path_of("0.3.1"), sign(package)};
    slot_.pending = PendingUpdate{record, std::vector<std::uint8_t>(package.begin(), package.end())};
  }
  InstallDeps deps() {
    InstallDeps d;
    // Notes whether `installing` was already set when the install asked about recordings. The flag
    // has to come first, or a recording could start between the question and the install.
    d.recording_active = [this]() -> asio::awaitable<bool> {
      installing_seen_ = slot_.installing.load();
      co_return recording_;
    };
    d.installer = installer_;
    d.restarter = restarter_;
    d.public_key = public_key();
    d.running_version = running_version_;
    return d;
  }
  std::expected<void, std::string> install() { return run_on(rt_, install_update(slot_, deps())); }

  std::string running_version_ = "0.3.0";
  bool recording_ = false;
  bool installing_seen_ = false;
  std::shared_ptr<host::FakeInstaller> installer_ = std::make_shared<host::FakeInstaller>();
  std::shared_ptr<host::FakeRestarter> restarter_ = std::make_shared<host::FakeRestarter>();
};

TEST_F(InstallUpdate, WhileIdleThePackageIsInstalledAndTheProgramRestarted) {
  // The bytes 0x01 and 0x7f are no printable text, so the comparison below shows that the package
  // reaches the installer byte for byte.
  const std::string package = "release 0.3.1 \x01\x7f bytes";
  put(package);
  EXPECT_TRUE(install());
  EXPECT_TRUE(installing_seen_);
  EXPECT_EQ(installer_->installed(),
            std::vector<std::vector<std::uint8_t>>({std::vector<std::uint8_t>(package.begin(), package.end())}));
  EXPECT_EQ(restarter_->restarts(), 1);
  EXPECT_FALSE(slot_.pending);
}

TEST_F(InstallUpdate, ARecordingKeepsTheUpdateWaiting) {
  put("pkg");
  recording_ = true;
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recording");
  // The flag was up while the question was asked and is down again after the refusal; left up, it
  // would go on saying that an install is under way.
  EXPECT_TRUE(installing_seen_);
  EXPECT_FALSE(slot_.installing.load());
  EXPECT_EQ(run_on(rt_, pending_update(slot_)), json({{"version", "0.3.1"}}));
  EXPECT_TRUE(installer_->installed().empty());
  EXPECT_EQ(restarter_->restarts(), 0);
}

// A failed install (a folder the user cannot write) logs why, answers with the installer's text and keeps the
// verified update waiting, so the install can be tried again.
TEST_F(InstallUpdate, AFailedInstallKeepsTheUpdateWaiting) {
  const std::string package = "pkg";
  put(package);
  installer_->fail_with("replacing the installed file: Permission denied");
  test::LogCapture logs;
  auto r = install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "replacing the installed file: Permission denied");
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "error brunq_desktop_lib::updates updates: install failed: replacing the installed file: "
                      "Permission denied"),
            lines.end());
  EXPECT_EQ(run_on(rt_, pending_update(slot_)), json({{"version", "0.3.1"}}));
  EXPECT_FALSE(slot_.installing.load());
  EXPECT_EQ(restarter_->restarts(), 0);

  // Takes the failure away, so the second install() works on the very update that the first one
  // put back.
  installer_->fail_with(std::nullopt);
  EXPECT_TRUE(install());
  EXPECT_EQ(installer_->installed(), std::vector<std::vector<std::uint8_t>>({{package.begin(), package.end()}}));
  EXPECT_EQ(restarter_->restarts(), 1);
  EXPECT_FALSE(slot_.pending);
}

// Every other failure after the take drops the update, logs why and answers "nothing_ready"; recordings may
// start again.
TEST_F(InstallUpdate, AFailureDropsTheUpdate) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;  // the error line, "" for none
    int installs;
    int restarts;
  };
  // `line` is compared as the beginning of a log line, which lets the changed-bytes case leave the
  // exact reason open. In the restart case the install has already happened, hence one install and
  // one attempted restart.
  const Case cases[] = {
      {"nothing waits", [] {}, "", 0, 0},
      {"the running version is as new",
       [&] {
         put("pkg");
         running_version_ = "0.3.1";
       },
       "error brunq_desktop_lib::updates updates: install failed: the release 0.3.1 is not newer than 0.3.1", 0, 0},
      {"the bytes changed while waiting",
       [&] {
         put("pkg");
         // Changed after signing, as if the bytes had been altered in memory: the signature made
         // in put() no longer fits, and the installer is not reached.
         slot_.pending->package[0] = 'P';
       },
       "error brunq_desktop_lib::updates updates: install failed:", 0, 0},
      {"the restart fails",
       [&] {
         put("pkg");
         restarter_->fail_with("no such file");
       },
       "error brunq_desktop_lib::updates updates: restart failed: no such file", 1, 1},
  };
  for (const Case& c : cases) {
    // New fakes, so the counts start at 0, and the usual running version again, since one case
    // raises it to 0.3.1. install() builds its deps after arrange() and so picks up what the case
    // has set.
    installer_ = std::make_shared<host::FakeInstaller>();
    restarter_ = std::make_shared<host::FakeRestarter>();
    running_version_ = "0.3.0";
    c.arrange();
    test::LogCapture logs;
    auto r = install();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "nothing_ready") << c.name;
    EXPECT_FALSE(slot_.pending) << c.name;
    EXPECT_FALSE(slot_.installing.load()) << c.name;
    EXPECT_EQ(static_cast<int>(installer_->installed().size()), c.installs) << c.name;
    EXPECT_EQ(restarter_->restarts(), c.restarts) << c.name;
    auto lines = logs.lines();
    // An empty `line` would match any log line, so the result is used below only for cases that
    // expect one.
    const bool logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); });
    if (!c.line.empty()) {
      EXPECT_TRUE(logged) << c.name;
    }
  }
}

}  // namespace
}  // namespace brunq::shell
