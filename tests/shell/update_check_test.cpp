// Release signatures made by Debian's minisign with a key pair made in the test's folder, and the release
// feed's reading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "shell/update_feed.h"
#include "shell/update_signature.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace brunq::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks two things an update relies on: that a release signature is accepted only when key,
// package and signature text belong together, and that the release feed is read strictly.
// Signatures come from the minisign program, run through a shell on files in a temporary folder,
// so it has to be installed. A good signature is taken apart into lines, changed and encoded again
// to make some of the bad ones. The feed tests need no program or network: they pass a status and
// a body straight to the reader.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The ASSERT macros need a function returning void, so the constructor and sign() come through
// here. A failure leaves only this function: the caller goes on, with the test marked as failed.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// A minisign key pair in a temporary folder; the public key and signatures in the feed's form (base64 of
// the files' text).
class Minisign {
 public:
  // -W makes a key without a password, so neither this nor the later signing stops to ask for one.
  Minisign() { run("minisign -G -W -p " + (dir_ / "key.pub").string() + " -s " + (dir_ / "key.sec").string()); }
  std::string public_key() const { return base::base64_encode(test::read_text(dir_ / "key.pub")); }
  std::string sign(std::string_view package, bool legacy = false) const {
    test::write_text(dir_ / "package", package);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / "key.sec").string() + " -m " +
        (dir_ / "package").string() + " -x " + (dir_ / "package.minisig").string() + " -t 'release 0.3.1'");
    return base::base64_encode(test::read_text(dir_ / "package.minisig"));
  }

 private:
  test::TempDir dir_;
};

// Decodes a base64 .minisig, lets `edit` change its lines, encodes it again.
std::string edited(const std::string& signature, const std::function<void(std::vector<std::string>&)>& edit) {
  auto raw = base::base64_decode(signature);
  std::string text(raw->begin(), raw->end());
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    // With no newline left, end is npos and substr stops at the end of the text. A text of a,
    // newline, b gives two lines and is written back with a newline after both.
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  edit(lines);
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return base::base64_encode(out);
}

std::string replace_key_id(const std::string& signature_line) {
  auto raw = *base::base64_decode(signature_line);
  // A minisign signature line starts with two algorithm bytes, then eight bytes of key id, so
  // index 2 is the id's first byte. Flipping all its bits always changes it and leaves the
  // signature bytes alone.
  raw[2] ^= 0xFF;
  return base::base64_encode(raw);
}

TEST(UpdateSignature, OnlyTheReleaseKeysUntouchedSignaturePasses) {
  Minisign release, other;
  // The space after the second escape ends it; a b directly behind would be read as another hex
  // digit.
  const std::string package = "the package \x01\x02 bytes";
  const std::string good = release.sign(package);
  ASSERT_TRUE(verify_update_signature(bytes_of(package), good, release.public_key()));
  // The legacy form signs the package itself.
  EXPECT_TRUE(verify_update_signature(bytes_of(package), release.sign(package, /*legacy=*/true), release.public_key()));

  std::string changed = package;
  changed[3] ^= 1;
  struct Case {
    const char* name;
    std::string package, signature, key;
  };
  // Each row spoils one part of the call that passed above, so a row that is accepted points at
  // one check.
  const Case cases[] = {
      {"another key", package, other.sign(package), release.public_key()},
      {"one byte changed", changed, good, release.public_key()},
      {"a byte appended", package + "x", good, release.public_key()},
      {"another key id", package, edited(good, [](auto& l) { l[1] = replace_key_id(l[1]); }), release.public_key()},
      {"another trusted comment", package, edited(good, [](auto& l) { l[2] = "trusted comment: release 9.9.9"; }),
       release.public_key()},
      {"not base64", package, "%%%", release.public_key()},
      {"no signature", package, "", release.public_key()},
      {"a key that is no key", package, good, base::base64_encode("untrusted comment: x\nAAAA\n")},
  };
  for (const Case& c : cases) EXPECT_FALSE(verify_update_signature(bytes_of(c.package), c.signature, c.key)) << c.name;
}

TEST(UpdateFeed, VersionsCompareByPrecedence) {
  const std::vector<std::string> ascending = {"0.3.0-alpha", "0.3.0-alpha.1", "0.3.0-alpha.beta", "0.3.0-beta.2",
                                              "0.3.0-beta.11", "0.3.0-rc.1", "0.3.0", "0.3.1", "0.10.0", "1.0.0"};
  // Numeric parts have to compare as numbers: beta.2 comes before beta.11 and 0.3.1 before 0.10.0,
  // which text order would reverse.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_TRUE(compare_semver(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_TRUE(compare_semver(*parse_semver("v0.3.0+build.5"), *parse_semver("0.3.0")) == 0);
  for (const char* bad : {"", "0.3", "0.3.0.1", "01.2.3", "0.3.x", "0.3.0-", "0.3.0-01", "0.3.0+", "-1.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(UpdateFeed, TheFeedGivesANewerReleaseForThisPlatform) {
  const std::string feed = R"({"version":"0.3.1","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","platforms":{
      "linux-x86_64":{"url":"https://releases.example/brunq-0.3.1.tar","signature":"c2ln"},
      "linux-x86_64-appimage":{"url":"https://releases.example/brunq-0.3.1.AppImage","signature":"YXBw"}}})";
  auto r = read_release_feed(200, feed, "0.3.0", update_platform_key(false));
  // The result has two layers: the outer one fails with an error, and an empty inner one means up
  // to date.
  ASSERT_TRUE(r && *r) << (r ? "up to date" : r.error());
  EXPECT_EQ(**r, (UpdateRecord{"0.3.1", "Fixes", "2026-12-01T10:00:00Z", "https://releases.example/brunq-0.3.1.tar",
                               "c2ln"}));
  auto app = read_release_feed(200, feed, "0.3.0", update_platform_key(true));
  ASSERT_TRUE(app && *app);
  EXPECT_EQ((*app)->signature, "YXBw");

  struct Case {
    const char* name;
    long status;
    std::string body;
    bool up_to_date;  // else a failure
  };
  // The running version is 0.3.0 throughout. The up-to-date rows with status 200 have no platform
  // entries, so the version has to be compared before an entry is looked for; the failing rows
  // with 0.4.0 are newer and fail on the entry or the notes.
  const Case cases[] = {
      {"no content", 204, "", true},
      {"the same version", 200, R"({"version":"0.3.0","platforms":{}})", true},
      {"an older version", 200, R"({"version":"0.2.9","platforms":{}})", true},
      {"a pre-release of the running version", 200, R"({"version":"0.3.0-rc.1","platforms":{}})", true},
      {"a failing status", 500, "{}", false},
      {"not JSON", 200, "<html>", false},
      {"no version", 200, R"({"platforms":{}})", false},
      {"a version that is no version", 200, R"({"version":"latest","platforms":{}})", false},
      {"no entry for this platform", 200, R"({"version":"0.4.0","platforms":{"windows-x86_64":{}}})", false},
      {"an entry without signature", 200,
       R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://r.example/p"}}})", false},
      {"an http package", 200,
       R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"http://r.example/p","signature":"x"}}})", false},
      {"notes of the wrong type", 200,
       R"({"version":"0.4.0","notes":5,"platforms":{"linux-x86_64":{"url":"https://r.example/p","signature":"x"}}})",
       false},
  };
  for (const Case& c : cases) {
    auto got = read_release_feed(c.status, c.body, "0.3.0", "linux-x86_64");
    if (c.up_to_date) {
      EXPECT_TRUE(got && !*got) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
}

// The name minisign's trusted comment gives the signed file, and the name a package URL serves: the two that an
// update must match.
TEST(UpdateSignature, TheSignedAndTheServedFileNames) {
  // The fields are set apart by tabs and file: has to begin one, so profile: doesn't match. An
  // empty name counts as none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> comments = {
      {"timestamp:1797295909\tfile:brunq-0.3.1-linux-x86_64.AppImage\thashed", "brunq-0.3.1-linux-x86_64.AppImage"},
      {"timestamp:1797295909\tfile:brunq-0.3.1-linux-x86_64.tar.gz", "brunq-0.3.1-linux-x86_64.tar.gz"},
      {"release 0.3.1", std::nullopt},
      {"timestamp:1\tfile:\thashed", std::nullopt},
      {"timestamp:1\tprofile:brunq-0.3.1-linux-x86_64.AppImage", std::nullopt},
  };
  for (const auto& [comment, name] : comments) EXPECT_EQ(signed_file_name(comment), name) << comment;

  // The name is the last path segment, with query and fragment cut off and percent codes decoded,
  // so %2D becomes a hyphen. A path that ends in a slash, or no path, gives an empty name.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https://r.example/releases/0.3.1/brunq-0.3.1-linux-x86_64.AppImage", "brunq-0.3.1-linux-x86_64.AppImage"},
      {"https://r.example/p/brunq-0.3.1-linux-x86_64.tar.gz?sig=abc#x", "brunq-0.3.1-linux-x86_64.tar.gz"},
      {"https://r.example/p/brunq%2D0.3.1-linux-x86_64.AppImage", "brunq-0.3.1-linux-x86_64.AppImage"},
      {"https://r.example/p/", ""},
      {"https://r.example", ""},
  };
  for (const auto& [url, name] : urls) EXPECT_EQ(served_file_name(url), name) << url;
}

TEST(UpdateFeed, OnlyHttpsUrlsAreSpoken) {
  EXPECT_TRUE(is_https_url("https://releases.example/releases/linux/latest.json"));
  // The refused ones include a scheme without its colon and an https URL with an empty host.
  for (const char* url : {"http://releases.example/x", "HTTPS//x", "file:///usr/bin/brunq", "https:///x", "ftp://a/b", ""})
    EXPECT_FALSE(is_https_url(url)) << url;
}

}  // namespace
}  // namespace brunq::shell
