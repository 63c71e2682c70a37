// The background uploads through brunq-headless: takes and notes seeded in the program's library before (or
// while) it runs, sessions in the test credentials file and parked accounts in accounts.json, the stand-in
// service in demo mode, time moved with the clock control only.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/accounts_file.h"
#include "api/credentials.h"
#include "api/secret_store.h"
#include "standin/standin.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "support/headless.h"

namespace brunq::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using standin::Auth;
using standin::Reply;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kUploadsAppId = "io.brunq.desktop";
constexpr const char* kFeatures = "/v1/policy/features";
constexpr std::array<const char*, 3> kTracks{"microphone", "system", "mixed"};

std::string recordings_path(const std::string& meeting_id) { return "/v1/meetings/" + meeting_id + "/recordings"; }

// A take file as the recorder writes it: 44-byte header, mono 16-bit PCM at 48000 Hz, `samples` of a steady value.
void write_take_wav(const fs::path& path, std::uint32_t samples) {
  auto put32 = [](std::ofstream& out, std::uint32_t v) {
    const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
    out.write(b, 4);
  };
  auto put16 = [](std::ofstream& out, std::uint16_t v) {
    const char b[2] = {char(v & 0xFF), char((v >> 8) & 0xFF)};
    out.write(b, 2);
  };
  std::ofstream out(path, std::ios::binary);
  const std::uint32_t data = samples * 2;
  out.write("RIFF", 4);
  put32(out, data + 36);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, 48000);
  put32(out, 96000);
  put16(out, 2);
  put16(out, 16);
  out.write("data", 4);
  put32(out, data);
  for (std::uint32_t i = 0; i < samples; ++i) put16(out, 1000);
}

// A take file as a crash leaves it (both header sizes 0) holding `seconds` of audio: a second of a quiet tone,
// then silence, written a second at a time.
void write_cut_take_wav(const fs::path& path, std::uint32_t seconds) {
  write_take_wav(path, 0);
  std::vector<char> second(96000, 0);
  std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(4);
  out.write("\0\0\0\0", 4);
  out.seekp(40);
  out.write("\0\0\0\0", 4);
  out.seekp(0, std::ios::end);
  for (std::uint32_t s = 0; s < seconds; ++s) {
    for (std::size_t i = 0; s == 0 && i < second.size() / 2; ++i) {
      const auto v = static_cast<std::int16_t>(((i % 96) < 48 ? 1 : -1) * 600);
      second[2 * i] = static_cast<char>(v & 0xFF);
      second[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
    }
    out.write(second.data(), static_cast<std::streamsize>(second.size()));
    if (s == 0) std::fill(second.begin(), second.end(), 0);
  }
}

// The peak resident memory of a process so far (VmHWM), in bytes; 0 when it cannot be read.
std::uint64_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str(), "VmHWM: %llu kB", &kib) == 1) return kib * 1024;
  }
  return 0;
}

struct ParkedAccount {
  std::string user;
  std::optional<std::string> workspace;
};

class HeadlessUploads : public testing::Test {
 protected:
  void SetUp() override { service_.start(); }

  // Makes the program's folders, its sessions (the active one when `active`, then the parked ones, listed in
  // accounts.json in that order) and its library; `start`: starts it too.
  void prepare(std::optional<std::string> active, const std::vector<ParkedAccount>& parked = {}) {
    std::vector<std::pair<std::string, std::string>> env{{"BRUNQ_API_URL", service_.base_url()}};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    app_ = std::make_unique<Headless>(Headless::Options{.env = std::move(env), .start = false});
    auto credentials = api::make_file_secret_store(app_->home() / "credentials.json");
    auto put = [&](const api::CredentialEntry& entry, const std::string& user) {
      auto pair = service_.issue_session(user);
      ASSERT_TRUE(credentials->write(entry, api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
      tokens_[user] = pair.access_token;
    };
    if (active) put(api::CredentialEntry{kUploadsAppId, "session"}, *active);
    active_ = active;
    api::SavedAccounts saved;
    for (const auto& p : parked) {
      put(api::parked_entry(kUploadsAppId, p.user), p.user);
      saved.parked.emplace_back(p.user, p.user + "@example.com", std::nullopt, std::nullopt, p.workspace);
    }
    if (!parked.empty()) api::save_saved_accounts(app_->app_data_dir() / "accounts.json", saved);
    fs::create_directories(takes_dir());
    fs::create_directories(app_->app_data_dir());
    auto opened = store::open_store(library_file());
    ASSERT_TRUE(opened) << opened.error().text();
    library_ = *opened;
  }

  // Starts the program; with an active account, asks for its state as the page does, which makes that account's
  // user and workspace known to the background tasks.
  void start() {
    app_->start();
    if (!active_) return;
    auto state = app_->invoke("account_state");
    ASSERT_TRUE(state) << state.error();
    ASSERT_EQ((*state)["user"]["id"], *active_);
  }

  fs::path library_file() const { return app_->app_data_dir() / "brunq.sqlite"; }
  // Beside the program's folders, away from its take records.
  fs::path takes_dir() const { return app_->home() / "takes"; }
  fs::path wav(const std::string& take, const std::string& track) const {
    return takes_dir() / (take + "-" + track + ".wav");
  }

  // A meeting of `owner` that has ended, in `workspace`.
  void meeting(const std::string& id, const std::string& owner, std::optional<std::string> workspace) {
    library_->upsert_meeting(id, owner, workspace, "2026-03-01T09:00:00.000Z", "2026-03-01T09:30:00.000Z", false);
    library_->end_meeting(id, "2026-03-01T09:30:00.000Z");
    library_->mark_meeting_completed(id);
  }
  // An ended take of a second of audio: the microphone alone, or with the system track (then also the mix).
  void take(const std::string& id, const std::string& meeting_id, const std::string& owner, bool system = false) {
    fs::create_directories(takes_dir());  // an upload removes the folder it emptied
    write_take_wav(wav(id, "microphone"), 48000);
    std::optional<fs::path> system_file;
    if (system) {
      system_file = wav(id, "system");
      write_take_wav(*system_file, 48000);
    }
    ASSERT_TRUE(library_->insert_recording_row(id, meeting_id, owner, 1000, wav(id, "microphone"), system_file));
    ASSERT_TRUE(library_->mark_recording_ended(id, 2000, system));
  }

  Rows db(const std::string& sql) const { return store::test::RawDb(library_file()).rows(sql); }
  bool has_row(const std::string& take_id) const {
    return !db("SELECT id FROM meeting_recordings WHERE id = '" + take_id + "'").empty();
  }
  // Every recording row due again now: what a back-off would hold back until later.
  void make_rows_due() const {
    store::test::RawDb(library_file())
        .exec("UPDATE meeting_recordings SET next_upload_at = '2000-01-01T00:00:00.000Z'");
  }

  // The clock's sleepers, as remaining seconds.
  std::multiset<double> sleepers() {
    std::multiset<double> out;
    auto clock = app_->control("clock");
    if (clock)
      for (const auto& s : (*clock)["sleepers"]) out.insert(s["remaining"].get<double>());
    return out;
  }
  // The uploads task asleep after a pass: only it waits 60 s between passes.
  bool uploads_asleep_after_pass() {
    return Headless::eventually([&] { return sleepers().count(60.0) == 1; });
  }
  // Waits until both tasks that wait 20 s at start-up sleep: the take recovery and the uploads task (this build
  // has no release key, so no update task waits beside them).
  bool startup_asleep() {
    return Headless::eventually([&] { return sleepers().count(20.0) == 2; });
  }
  void advance(double seconds) {
    auto moved = app_->control("clock", {{"advance", seconds}});
    ASSERT_TRUE(moved) << moved.error();
  }

  // For failure messages: the requests the service saw, the recording rows and the program's warnings.
  std::string trace() const {
    std::string out = "requests:";
    for (const auto& r : service_.requests()) out += "\n  " + r.method + " " + r.path;
    out += "\nrecording rows:";
    for (const auto& row : db("SELECT id, upload_attempts, COALESCE(upload_error, '') FROM meeting_recordings"))
      out += "\n  " + row[0] + " " + row[1] + " " + row[2];
    out += "\nlog:";
    for (const auto& l : app_->logs())
      if (l.value("level", "") != "info") out += "\n  " + l.dump();
    return out;
  }

  // The requests to `path` with `method` made with `user`'s token.
  std::size_t count_for(const std::string& user, const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : service_.requests(method, path)) n += r.bearer() == tokens_.at(user);
    return n;
  }

  standin::Standin service_{standin::Options{.demo = true}};
  std::unique_ptr<Headless> app_;
  std::shared_ptr<store::Store> library_;
  std::map<std::string, std::string> tokens_;  // user -> access token
  std::optional<std::string> active_;
  std::vector<std::pair<std::string, std::string>> extra_env_;  // for the program, beside the service's URL
};

// ---- the task's timing ----------------------------------------------------------------------------------

// A due take waits for the start-up delay; a take and a note that become due after the launch pass go out at the
// end of the next wait, with nothing to wake the task.
TEST_F(HeadlessUploads, NothingGoesBeforeTheStartUpDelayAndLaterRowsGoWithinOneWait) {
  prepare("u1");
  meeting("m-1", "u1", std::nullopt);
  take("t1", "m-1", "u1");
  start();
  ASSERT_TRUE(startup_asleep());
  advance(19.5);
  // Still asleep with half a second to go: the launch pass has not run.
  ASSERT_TRUE(Headless::eventually([&] { return sleepers().count(0.5) >= 2; }));
  EXPECT_EQ(service_.count("POST", recordings_path("m-1")), 0u);
  EXPECT_TRUE(has_row("t1"));

  advance(0.5);
  ASSERT_TRUE(Headless::eventually([&] { return !has_row("t1"); })) << trace();
  EXPECT_EQ(count_for("u1", "POST", recordings_path("m-1")), 1u);
  ASSERT_TRUE(uploads_asleep_after_pass());

  meeting("m-2", "u1", std::nullopt);
  take("t2", "m-2", "u1");
  library_->upsert_notes("m-2", "u1", "written after the launch", 0);
  advance(59.5);
  ASSERT_TRUE(Headless::eventually([&] { return sleepers().count(0.5) == 1; }));
  EXPECT_EQ(service_.count("POST", recordings_path("m-2")), 0u);
  EXPECT_EQ(service_.count("PUT", "/v1/meetings/m-2/notebook"), 0u);

  advance(0.5);
  ASSERT_TRUE(Headless::eventually([&] { return !has_row("t2"); }));
  ASSERT_TRUE(Headless::eventually([&] { return service_.count("PUT", "/v1/meetings/m-2/notebook") == 1; }));
  EXPECT_EQ(count_for("u1", "POST", recordings_path("m-2")), 1u);
  EXPECT_EQ(count_for("u1", "PUT", "/v1/meetings/m-2/notebook"), 1u);
  EXPECT_EQ(app_->finish(), 0);
}

// The launch pass serves the active account's workspace (from its state as the page read it): rows of another
// workspace's meeting stay, rows whose meeting has no workspace or no library row go, and so does a take cut off
// earlier; a take cut off later (its row unended) is left by the passes that follow.
TEST_F(HeadlessUploads, TheActiveWorkspaceIsServedAndOnlyTheLaunchPassTakesUnendedRows) {
  prepare("u1");
  meeting("m-here", "u1", "org-demo");
  meeting("m-other", "u1", "org-second");
  meeting("m-none", "u1", std::nullopt);
  take("t-here", "m-here", "u1");
  take("t-other", "m-other", "u1");
  take("t-none", "m-none", "u1");
  take("t-norow", "m-norow", "u1");
  auto cut_off = [&](const std::string& id) {
    write_take_wav(wav(id, "microphone"), 48000);
    ASSERT_TRUE(library_->insert_recording_row(id, "m-here", "u1", 1000, wav(id, "microphone"), std::nullopt));
  };
  cut_off("t-cut");
  start();
  ASSERT_TRUE(startup_asleep());
  advance(20);
  ASSERT_TRUE(uploads_asleep_after_pass());
  EXPECT_EQ(db("SELECT id FROM meeting_recordings ORDER BY id"), (Rows{{"t-other"}})) << trace();
  EXPECT_EQ(count_for("u1", "POST", recordings_path("m-here")), 2u);  // t-here and t-cut
  EXPECT_EQ(count_for("u1", "POST", recordings_path("m-none")), 1u);
  EXPECT_EQ(count_for("u1", "POST", recordings_path("m-norow")), 1u);
  EXPECT_EQ(service_.count("POST", recordings_path("m-other")), 0u);
  EXPECT_TRUE(fs::exists(wav("t-other", "microphone")));

  // A note due in the next pass shows that pass has come past its recordings (notes go after them).
  cut_off("t-later");
  library_->upsert_notes("m-here", "u1", "written after the launch", 0);
  advance(60);
  ASSERT_TRUE(Headless::eventually([&] { return service_.count("PUT", "/v1/meetings/m-here/notebook") == 1; }));
  EXPECT_EQ(db("SELECT id, ended, upload_attempts FROM meeting_recordings ORDER BY id"),
            (Rows{{"t-later", "0", "0"}, {"t-other", "1", "0"}}));
  EXPECT_EQ(count_for("u1", "POST", recordings_path("m-here")), 2u);
  EXPECT_EQ(app_->finish(), 0);
}

// A take that a crash cut off after two 20-minute tracks: the launch pass repairs, mixes, encodes and sends all three
// tracks while the program's peak memory grows by at most 150 MiB (the tracks alone are 110 MiB each).
TEST_F(HeadlessUploads, ALongCutOffTakeIsSentInBoundedMemory) {
  constexpr std::uint32_t kSeconds = 20 * 60;
  constexpr std::uint64_t kMaxGrowth = 150ull << 20;
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer keeps freed memory aside (256 MiB by default) before it is used again; a small quarantine
  // leaves the figure to the program's own use.
  const char* asan = std::getenv("ASAN_OPTIONS");
  extra_env_.emplace_back("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=16");
#endif
  prepare("u1");
  meeting("m-long", "u1", std::nullopt);
  write_cut_take_wav(wav("t-long", "microphone"), kSeconds);
  write_cut_take_wav(wav("t-long", "system"), kSeconds);
  ASSERT_TRUE(library_->insert_recording_row("t-long", "m-long", "u1", 1000, wav("t-long", "microphone"),
                                             wav("t-long", "system")));
  start();
  ASSERT_TRUE(startup_asleep());
  const std::uint64_t before = peak_memory(app_->pid());
  ASSERT_GT(before, 0u);

  advance(20);
  ASSERT_TRUE(Headless::eventually([&] { return !has_row("t-long"); }, 300s)) << trace();
  const std::uint64_t after = peak_memory(app_->pid());
  EXPECT_LE(after - before, kMaxGrowth) << "peak before " << (before >> 20) << " MiB, after " << (after >> 20) << " MiB";
  std::set<std::string> sent;
  for (const auto& r : service_.requests("POST", recordings_path("m-long"))) {
    EXPECT_GT(r.parts.at(0).size, 0u);
    sent.insert(r.parts.at(1).data);
  }
  EXPECT_EQ(sent, (std::set<std::string>{"t-long:microphone", "t-long:system", "t-long:mixed"}));
  EXPECT_EQ(app_->finish(), 0);
}

// ---- parked accounts ------------------------------------------------------------------------------------

struct ParkedCase {
  const char* name;
  bool signed_in;                 // an active account beside the parked one
  std::optional<Reply> features;  // the features answer; none: the demo's own
  bool served;
};

void PrintTo(const ParkedCase& c, std::ostream* os) { *os << c.name; }

class HeadlessParkedUploads : public HeadlessUploads, public testing::WithParamInterface<ParkedCase> {};

// A parked account's due take, in its own workspace, goes with its own token after its own feature check, signed
// in or out; refused features or a failed check leave the row as it was.
TEST_P(HeadlessParkedUploads, ServesTheParkedAccountWithItsOwnSessionWhenAllowed) {
  const ParkedCase& c = GetParam();
  std::optional<std::string> active;
  if (c.signed_in) active = "u1";
  prepare(active, {{"p1", "org-p"}});
  if (c.features) service_.route("GET", kFeatures, *c.features, Auth::access);
  meeting("m-p", "p1", "org-p");
  take("tp", "m-p", "p1");
  start();
  ASSERT_TRUE(startup_asleep());
  advance(20);
  ASSERT_TRUE(Headless::eventually([&] { return count_for("p1", "GET", kFeatures) == 1; }));
  ASSERT_TRUE(uploads_asleep_after_pass());

  EXPECT_EQ(count_for("p1", "POST", recordings_path("m-p")), c.served ? 1u : 0u);
  EXPECT_EQ(service_.count("POST", recordings_path("m-p")), c.served ? 1u : 0u);  // no other token sent it
  EXPECT_EQ(has_row("tp"), !c.served);
  if (!c.served) {
    // Untouched: no attempt counted, no back-off.
    EXPECT_EQ(db("SELECT upload_attempts, next_upload_at IS NULL FROM meeting_recordings WHERE id = 'tp'"),
              (Rows{{"0", "1"}}));
    EXPECT_TRUE(fs::exists(wav("tp", "microphone")));
  }
  if (c.signed_in) {
    // The active account neither sends the parked account's take nor asks its own features for it.
    EXPECT_EQ(count_for("u1", "POST", recordings_path("m-p")), 0u);
  }
  EXPECT_EQ(app_->finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, HeadlessParkedUploads,
    testing::Values(
        ParkedCase{"SignedOut", false, std::nullopt, true},
        ParkedCase{"SignedIn", true, std::nullopt, true},
        ParkedCase{"SignedInAvailable", true, Reply::with_json(200, {{"cloud_meetings", {{"available", true}}}}), true},
        ParkedCase{"SignedInUnavailable", true, Reply::with_json(200, {{"cloud_meetings", {{"available", false}}}}),
                   false},
        ParkedCase{"SignedOutUnavailable", false, Reply::with_json(200, {{"cloud_meetings", {{"available", false}}}}),
                   false},
        ParkedCase{"FeaturesFail", true, Reply::with_json(500, {{"message", "down"}}), false},
        ParkedCase{"SignedOutFeaturesFail", false, Reply::with_json(503, {{"message", "down"}}), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- reliability ----------------------------------------------------------------------------------------

// Many tracks in one pass while the service breaks uploads off mid-request, then goes away mid-upload and comes
// back on its port: every failed row keeps its files and gets its back-off, and later passes (the rows made due
// again in the library instead of waiting) deliver every track and settle every row.
TEST_F(HeadlessUploads, DroppedConnectionsAndARestartedServiceLoseNoTrackAndNoRow) {
  constexpr int kTakes = 6;
  prepare("u1");
  meeting("m-r", "u1", std::nullopt);
  std::vector<std::string> takes;
  for (int i = 1; i <= kTakes; ++i) {
    takes.push_back("take-" + std::to_string(i));
    take(takes.back(), "m-r", "u1", /*system=*/true);
  }
  const std::string path = recordings_path("m-r");
  // Answers in arrival order: uploads broken off mid-request (in pairs: an upload broken off on a connection
  // that had served before is sent again once on a new one, which the second of the pair breaks too), then one
  // that hangs until the service stops.
  const Reply ok = Reply::with_json(201, {{"data", nullptr}});
  const Reply drop = Reply::dropped_mid_request();
  Reply hang = ok;
  hang.delay = 50s;
  const std::vector<Reply> replies{ok, ok, drop, drop, ok, ok, ok, drop, drop, ok, hang};
  service_.route("POST", path, replies, Auth::access);
  start();
  ASSERT_TRUE(startup_asleep());
  advance(20);
  ASSERT_TRUE(Headless::eventually([&] { return service_.count("POST", path) >= replies.size(); })) << trace();
  service_.stop();

  // Each take's client_id ("take:track") received in full at least once.
  auto received = [&] {
    std::set<std::string> ids;
    for (const auto& r : service_.requests("POST", path))
      for (const auto& part : r.parts)
        if (part.name == "client_id") ids.insert(part.data);
    return ids;
  };
  // A row is settled for this pass once it is gone or waits for its back-off.
  auto pass_settled = [&](int attempts) {
    return Headless::eventually([&] {
      return db("SELECT id FROM meeting_recordings WHERE next_upload_at IS NULL OR upload_attempts < " +
                std::to_string(attempts))
          .empty();
    });
  };
  // Nothing lost: a gone row had every track received; a row left has its back-off, and a file for each track
  // not marked sent (its WAV or its encoded M4A).
  auto nothing_lost = [&](int attempts) {
    const auto ids = received();
    for (const auto& id : takes) {
      SCOPED_TRACE(id);
      if (!has_row(id)) {
        for (const char* track : kTracks) EXPECT_TRUE(ids.contains(id + ":" + track)) << track;
        continue;
      }
      auto row = db("SELECT upload_attempts, next_upload_at > strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
                    "microphone_uploaded_at IS NULL, system_uploaded_at IS NULL, mixed_uploaded_at IS NULL "
                    "FROM meeting_recordings WHERE id = '" + id + "'");
      ASSERT_EQ(row.size(), 1u);
      EXPECT_EQ(row[0][0], std::to_string(attempts));
      EXPECT_EQ(row[0][1], "1") << "a back-off";
      for (std::size_t t = 0; t < kTracks.size(); ++t) {
        if (row[0][2 + t] != "1") continue;
        const std::string track = kTracks[t];
        // The mix is made from the other two WAV files; until then those stand for it.
        const bool kept = fs::exists(takes_dir() / (id + "-" + track + ".m4a")) ||
                          fs::exists(takes_dir() / (id + "-" + track + ".wav")) ||
                          (track == "mixed" && fs::exists(wav(id, "microphone")) && fs::exists(wav(id, "system")));
        EXPECT_TRUE(kept) << track;
      }
    }
  };

  // The launch pass: the broken and refused uploads are failures with a back-off; some takes went through.
  ASSERT_TRUE(pass_settled(1));
  nothing_lost(1);
  // Some takes were answered in full; the hung one and those after it wait with the broken ones.
  const std::size_t left = db("SELECT id FROM meeting_recordings").size();
  EXPECT_GE(left, 3u);
  EXPECT_LT(left, takes.size());

  // A pass while the service is away: every row fails again, nothing is lost.
  ASSERT_TRUE(uploads_asleep_after_pass());
  make_rows_due();
  advance(60);
  ASSERT_TRUE(pass_settled(2));
  nothing_lost(2);

  // Back on its port, answering every upload: the next pass delivers the rest and settles every row.
  service_.clear_routes();
  service_.start();
  ASSERT_TRUE(uploads_asleep_after_pass());
  make_rows_due();
  advance(60);
  ASSERT_TRUE(Headless::eventually([&] { return db("SELECT id FROM meeting_recordings").empty(); }));
  const auto ids = received();
  for (const auto& id : takes)
    for (const char* track : kTracks) EXPECT_TRUE(ids.contains(id + ":" + track)) << id << " " << track;
  // Every sent track's file is gone, and nothing else was left behind.
  std::error_code missing;  // an emptied folder is removed
  for (const auto& e : fs::directory_iterator(takes_dir(), missing)) ADD_FAILURE() << "left: " << e.path();
  EXPECT_EQ(app_->finish(), 0);
}

// The program dies after a track's upload went out and before its answer came back: the next launch sends that
// track again with the same client_id (as every retry of a track does), and the service, which counts a repeated
// client_id as the same upload, holds one copy of each track.
TEST_F(HeadlessUploads, ATrackKilledBeforeItsAnswerIsSentAgainWithItsClientIdAndKeptOnce) {
  prepare("u1");
  meeting("m-k", "u1", std::nullopt);
  take("t-k", "m-k", "u1", /*system=*/true);
  const std::string path = recordings_path("m-k");
  // The demo service's own answers, the first one held back until long after the program is gone.
  std::atomic<int> answered{0};
  service_.route("POST", path, [&](const standin::LoggedRequest& request) {
    Reply reply = service_.built_in_reply(request);
    if (answered++ == 0) reply.delay = 600s;
    return reply;
  }, Auth::access);
  start();
  ASSERT_TRUE(startup_asleep());
  advance(20);
  ASSERT_TRUE(Headless::eventually([&] { return answered.load() == 1; })) << trace();
  ASSERT_EQ(kill(app_->pid(), SIGKILL), 0);
  EXPECT_EQ(app_->finish(), 128 + SIGKILL);
  EXPECT_TRUE(has_row("t-k"));

  // The first run's object owns the home folder: it stays until the test ends.
  const std::unique_ptr<Headless> killed = std::move(app_);
  app_ = std::make_unique<Headless>(
      Headless::Options{.env = {{"BRUNQ_API_URL", service_.base_url()}}, .home = killed->home(), .start = false});
  start();
  ASSERT_TRUE(startup_asleep());
  advance(20);
  ASSERT_TRUE(Headless::eventually([&] { return !has_row("t-k"); })) << trace();

  std::vector<std::string> client_ids;
  for (const auto& r : service_.requests("POST", path))
    for (const auto& part : r.parts)
      if (part.name == "client_id") client_ids.push_back(part.data);
  EXPECT_EQ(client_ids, (std::vector<std::string>{"t-k:microphone", "t-k:microphone", "t-k:system", "t-k:mixed"}));
  standin::LoggedRequest list;
  list.method = "GET";
  list.path = path;
  const Reply stored = service_.built_in_reply(list);
  ASSERT_TRUE(stored.json);
  std::vector<std::string> kept;
  for (const auto& upload : (*stored.json)["data"]) kept.push_back(upload["client_id"].get<std::string>());
  EXPECT_EQ(kept, (std::vector<std::string>{"t-k:microphone", "t-k:system", "t-k:mixed"}));
  EXPECT_EQ(app_->finish(), 0);
}

}  // namespace
}  // namespace brunq::test
