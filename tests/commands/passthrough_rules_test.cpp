// The rules of the service passthrough and the service files: which requests a page may send, which file name
// and type a download gets, which addresses count as storage, and the private folder the files go to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "commands/passthrough.h"
#include "commands/service_files.h"
#include "support/temp_dir.h"

namespace brunq::commands {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, so tests compare with text that isn't empty.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CheckApiRequest, PathsAsSentAndAsADecodingServerSeesThem) {
  // The part before the query is judged as sent and once decoded: "/%61uth" becomes "/auth" and is
  // refused, while "/%41uth" becomes "/Auth" and passes, as case counts. The auth rule is a plain
  // prefix, so "/authors" falls under it too. Two dots are refused anywhere in the path, even
  // inside a name, but allowed in the query. Backslashes, blanks and control characters are
  // refused in both.
  struct Case {
    // A std::string, because one case contains a zero byte; built from a plain literal it would
    // end there and read as the allowed "/meetings".
    std::string path;
    bool allowed;
  } cases[] = {
      {"/", true},
      {"", false},
      {"?page=2", false},
      {"#top", false},
      {"meetings", false},
      {"/auth", false},
      {"/auth/refresh", false},
      {"/authors", false},
      {"/auth?x=1", false},
      {"/Auth", true},
      {"/meetings/auth", true},
      {"/a..b", false},
      {"/meetings?q=a..b", true},
      {"/meetings\\x", false},
      {"/meetings?q=a\\b", false},
      {"//meetings", false},
      {"/meetings//x", true},
      // Percent-escapes that a server decodes before routing.
      {"/%61uth/refresh", false},
      {"/%41uth", true},
      {"/x/%2e%2e/auth", false},
      {"/x/%2E%2E/auth", false},
      {"/x/.%2e/auth", false},
      {"/%2Fmeetings", false},
      {"/meetings%5Cx", false},
      {"/meetings/a%20b", true},
      {"/meetings/%zz", true},
      {"/meetings?q=%2e%2e", true},
      // Control characters and spaces anywhere.
      {"/meetings/a b", false},
      {"/meetings?q=a b", false},
      {"/meetings\t", false},
      {"/meetings\r\nX-Injected: 1", false},
      {std::string("/meetings\0x", 10), false},
      {"/meetings\x7f", false},
  };
  for (const auto& c : cases) {
    auto r = check_api_request("GET", c.path);
    EXPECT_EQ(r.has_value(), c.allowed) << c.path;
    if (!r) {
      // A refusal has the shape of a service error: status 400, no error code, and a message that
      // quotes the path as sent, not decoded.
      EXPECT_EQ(r.error().status, 400) << c.path;
      EXPECT_EQ(r.error().error, std::nullopt) << c.path;
      EXPECT_EQ(r.error().message, "path not allowed: " + c.path) << c.path;
    }
  }
}

TEST(CheckApiRequest, MethodsInUpperCaseAndThePathFirst) {
  struct Case {
    const char* method;
    std::optional<api::Method> expected;
  } cases[] = {
      {"GET", api::Method::Get},   {"get", api::Method::Get},       {"Get", api::Method::Get},
      {"patch", api::Method::Patch}, {"PUT", api::Method::Put},     {"post", api::Method::Post},
      {"DeLeTe", api::Method::Delete}, {"HEAD", std::nullopt},      {"options", std::nullopt},
      {"", std::nullopt},          {"gét", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_api_request(c.method, "/meetings");
    if (c.expected) {
      ASSERT_TRUE(r) << c.method;
      EXPECT_EQ(*r, *c.expected) << c.method;
    } else {
      ASSERT_FALSE(r) << c.method;
      EXPECT_EQ(r.error().status, 400);
    }
  }
  // The message shows the method after it was turned to upper case, not as the page sent it.
  EXPECT_EQ(check_api_request("options", "/x").error().message, "method not allowed: OPTIONS");
  EXPECT_EQ(check_api_request("", "/x").error().message, "method not allowed: ");
  // Only a-z change case.
  EXPECT_EQ(check_api_request("gét", "/x").error().message, "method not allowed: GéT");
  // Both method and path are bad here; the path's message shows which is checked first.
  EXPECT_EQ(check_api_request("HEAD", "/auth").error().message, "path not allowed: /auth");
}

TEST(ServiceFileName, FromTheDispositionElseFromThePath) {
  // The first "filename=" in lower case counts. Blanks around the value go, then quotes at its
  // ends: "x".csv in the fourth row keeps the inner quote. An empty quoted name is a name of no
  // characters, which differs from finding none, and a name with non-ASCII bytes counts as none.
  struct Case {
    std::string value;
    std::optional<std::string> name;
  } cases[] = {
      {"attachment; filename=\"Q3 report.pdf\"", "Q3 report.pdf"},
      {"attachment; filename=report.PDF;", "report.PDF"},
      {"attachment; filename=a.pdf; filename=b.pdf", "a.pdf"},
      {"attachment;\tfilename=  \"x\".csv  ", "x\".csv"},
      {"attachment; FILENAME=a.pdf", std::nullopt},
      {"attachment; filename*=UTF-8''a.pdf", std::nullopt},
      {"attachment; filename=r\xc3\xa9sum\xc3\xa9.pdf", std::nullopt},
      {"attachment; filename=\"\"", ""},
      {"inline", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(disposition_file_name(c.value), c.name) << c.value;

  EXPECT_EQ(fallback_file_name("/exports/report.pdf/download"), "report.pdf");
  // The name is the piece before the last slash, and the query isn't cut off first:
  // "download?as=a" stands before "b.csv". With fewer than two pieces, as in the next two cases,
  // the name is empty.
  EXPECT_EQ(fallback_file_name("/files/x/download?as=a/b.csv"), "download?as=a");
  EXPECT_EQ(fallback_file_name("/download"), "");
  EXPECT_EQ(fallback_file_name("download"), "");
}

TEST(ServiceFileName, OnlyTheKnownTypesInAnyCase) {
  for (const char* name : {"a.md", "b.PDF", "c.Jpeg", "d.heic", "e.docx", "f.tar.json", ".csv"})
    EXPECT_TRUE(openable_extension(name)) << name;
  // The error holds the text after the last dot in lower case, so "x.pdf.exe" gives "exe". Without
  // a dot the whole name is taken, which is why "abc" gives "abc".
  struct Refused {
    const char* name;
    const char* extension;
  } refused[] = {{"abc", "abc"}, {"", ""}, {"tool.SH", "sh"}, {"x.pdf.exe", "exe"}, {"..", ""}, {"a.", ""}};
  for (const auto& r : refused) {
    auto e = openable_extension(r.name);
    ASSERT_FALSE(e) << r.name;
    EXPECT_EQ(e.error(), r.extension) << r.name;
  }
}

TEST(StorageUrl, HttpsOnTheStorageSuffixAsTheTransferReadsIt) {
  // The host must end in ".storage.brunq.io" with something before that dot, in any letter case; a
  // port is allowed, a trailing dot is not. Addresses that parsers split differently, such as
  // those with a backslash, are refused whichever host comes first. Escapes and raw non-ASCII
  // letters in the host are refused too, while the "xn--" form passes.
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://files.storage.brunq.io/a/b.png?sig=1", true},
      {"https://FILES.Storage.Brunq.IO/a", true},
      {"https://files.storage.brunq.io:8443/a", true},
      {"HTTPS://files.storage.brunq.io/a", true},
      {"http://files.storage.brunq.io/a", false},
      {"https://example.com/a", false},
      {"not a url", false},
      {"", false},
      {"https://storage.brunq.io/a", false},
      {"https://.storage.brunq.io/a", false},
      {"https://evilstorage.brunq.io/a", false},
      {"https://files.storage.brunq.io.evil.com/a", false},
      {"https://files.storage.brunq.io./a", false},
      {"https://evil.com\\@files.storage.brunq.io/a", false},
      {"https://files.storage.brunq.io\\@evil.com/a", false},
      {"https://evil.com#@files.storage.brunq.io/a", false},
      {"https://f%69les.storage.brunq.io/a", false},
      {"https://xn--fles-7qa.storage.brunq.io/a", true},
      {"https://f\xc3\xaeles.storage.brunq.io/a", false},
      {"https://127.0.0.1/a", false},
      {"https://[::1]/a", false},
      {"//files.storage.brunq.io/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(storage_url(c.url).has_value(), c.allowed) << c.url;
}

TEST(PrivateFiles, TheFolderIsOursAndWritesNeverFollowALink) {
  test::TempDir runtime;
  test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  auto folder = private_files_folder();
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(*folder, runtime / "brunq-files");
  struct stat st {};
  // lstat looks at the entry itself, where stat would follow a link and report on its target.
  ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
  // Access for the owner alone, with no bits for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted under the name is replaced; what it pointed to is untouched.
  test::TempDir elsewhere;
  { std::ofstream(elsewhere / "victim") << "keep"; }
  // Writing through this link would change the victim file, so the write has to replace the entry
  // and not open it.
  fs::create_symlink(elsewhere / "victim", *folder / "a.pdf");
  auto saved = write_private_file(*folder, "a.pdf", "one");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(read_all(elsewhere / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(*folder / "a.pdf"));
  ASSERT_EQ(::lstat((*folder / "a.pdf").c_str(), &st), 0);
  // The new file has its own mode, readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second file under the same name replaces the first; no temporary file is left behind.
  ASSERT_TRUE(write_private_file(*folder, "a.pdf", "two"));
  EXPECT_EQ(read_all(*folder / "a.pdf"), "two");
  // Only the saved file is counted; a leftover temporary one would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 1);

  // A folder opened to others, or replaced by a link, is refused.
  fs::permissions(*folder, fs::perms::group_read | fs::perms::others_exec, fs::perm_options::add);
  EXPECT_FALSE(private_files_folder());
  fs::remove_all(*folder);
  fs::create_directory_symlink(elsewhere.path(), *folder);
  EXPECT_FALSE(private_files_folder());
  // The write checks the folder itself and doesn't rely on the caller having just asked
  // private_files_folder().
  EXPECT_FALSE(write_private_file(*folder, "b.pdf", "x"));
  // The link's target does exist, so a write that followed it would have left the file here.
  EXPECT_FALSE(fs::exists(elsewhere / "b.pdf"));
}

TEST(PrivateFiles, WithoutARuntimeFolderAPerUserFolderInTheTemporaryOne) {
  test::TempDir tmp;
  // Without this variable the folder is looked for under TMPDIR instead, which the next line
  // points at a private place.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  auto folder = private_files_folder();
  ASSERT_TRUE(folder) << folder.error().message();
  // The user id in the name gives users who share a temporary folder separate ones.
  EXPECT_EQ(*folder, tmp / ("brunq-files-" + std::to_string(::getuid())));
  // Someone else's folder planted there first (here: a link) is refused, not used.
  fs::remove(*folder);
  fs::create_directory_symlink(tmp.path(), *folder);
  EXPECT_FALSE(private_files_folder());
}

}  // namespace
}  // namespace brunq::commands
