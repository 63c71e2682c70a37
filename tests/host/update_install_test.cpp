// Installing a package over the program's file, on temporary files.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "host/update_install.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace brunq::host {
namespace {

namespace fs = std::filesystem;

// These tests run the installer on small files in temporary folders and judge it by what is left
// on disk: the target's content, its mode, and the names in its folder, where a forgotten
// temporary would show up. The refusal of system paths is judged by its error text alone. The last
// two tests cover the choice of the target instead, first with values passed straight to
// `running_appimage`, then with environment variables read around `install_target`.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(UpdateInstall, TheFileIsReplacedWholeAndKeepsItsMode) {
  test::TempDir dir;
  const fs::path target = dir / "brunq";
  // The old content is far longer than the 11 bytes that replace it, so writing over it without
  // cutting it off would leave a tail of 'o' and fail the comparison.
  test::write_text(target, std::string(10000, 'o'));
  // chmod sets the mode regardless of the umask, and 0751 is unlike the usual modes of a newly
  // created file, so a match means it was carried over.
  ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
  FileInstaller installer(target);
  ASSERT_TRUE(installer.install(bytes_of("new program")));
  EXPECT_EQ(test::read_text(target), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>({"brunq"}));
}

// A write that cannot finish (a file size limit, which binds root too) leaves the old file and no temporary.
TEST(UpdateInstall, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  test::TempDir dir;
  const fs::path target = dir / "brunq.AppImage";
  test::write_text(target, "old program");
  const std::string big(64 * 1024, 'n');

  // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with an
  // error that the installer can return.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // The 65536 bytes of `big` cannot fit into 4096. Only the soft limit is lowered, so it can be
  // raised again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = replace_file_in_place(target, bytes_of(big));
  // The limit binds the whole process, so it is lifted before any check on the result can leave
  // the test early.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("writing the new file"), std::string::npos) << result.error();
  EXPECT_EQ(test::read_text(target), "old program");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>({"brunq.AppImage"}));
}

TEST(UpdateInstall, AReadOnlyFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  test::TempDir dir;
  const fs::path target = dir / "bin" / "brunq";
  test::write_text(target, "old program");
  // Without write permission on the folder no entry can be created or renamed in it, even though
  // the old file itself stays writable.
  ASSERT_EQ(::chmod(target.parent_path().c_str(), 0555), 0);
  auto result = replace_file_in_place(target, bytes_of("new"));
  ::chmod(target.parent_path().c_str(), 0755);
  ASSERT_FALSE(result);
  EXPECT_EQ(test::read_text(target), "old program");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>({"brunq"}));
}

TEST(UpdateInstall, ASystemCopyIsRefused) {
  for (const char* path : {"/usr/bin/brunq", "/usr/local/bin/brunq", "/usr/lib/brunq/brunq"}) {
    auto result = replace_file_in_place(path, bytes_of("new"));
    ASSERT_FALSE(result) << path;
    // Comparing the whole text tells this refusal from a missing file or a denied permission, so
    // the test does not depend on what is installed or who runs it.
    EXPECT_EQ(result.error(), kSystemManagedText) << path;
  }
}

// $APPIMAGE counts only when the executable lies inside $APPDIR, the mount of that AppImage; a folder tree here
// stands for the mounts.
TEST(UpdateInstall, TheAppImageCountsOnlyWhenTheExecutableLiesInItsMount) {
  test::TempDir dir;
  const fs::path mount = dir / ".mount_BrunqAb", other = dir / ".mount_Other1", image = dir / "Brunq.AppImage";
  const fs::path self = mount / "usr" / "bin" / "brunq";
  test::write_text(self, "program");
  test::write_text(other / "usr" / "bin" / "other", "program");
  fs::create_directory_symlink(mount, dir / "link");
  struct Case {
    const char* name;
    const char* appimage;
    std::string appdir;
    std::optional<fs::path> expected;
  };
  // Three rows guard the path comparison: the link must be resolved first; ".mount_Brunq" is a
  // string prefix of ".mount_BrunqAb" but not a parent folder; and a path does not lie inside
  // itself.
  const Case cases[] = {
      {"its own mount", image.c_str(), mount.string(), image},
      {"its mount named through a link", image.c_str(), (dir / "link").string(), image},
      {"another AppImage's mount", "/home/u/Apps/Other.AppImage", other.string(), std::nullopt},
      {"a mount whose name begins the same", image.c_str(), (dir / ".mount_Brunq").string(), std::nullopt},
      {"the executable itself as the mount", image.c_str(), self.string(), std::nullopt},
      {"no mount", image.c_str(), "", std::nullopt},
      {"a relative AppImage", "Brunq.AppImage", mount.string(), std::nullopt},
  };
  for (const Case& c : cases) {
    // An empty `appdir` in the table stands for an unset variable and is passed as null.
    const char* appdir = c.appdir.empty() ? nullptr : c.appdir.c_str();
    EXPECT_EQ(running_appimage(c.appimage, appdir, self), c.expected) << c.name;
  }
}

// An inherited $APPIMAGE (a terminal opened from another AppImage) names another program: the target stays this
// executable.
TEST(UpdateInstall, AnInheritedAppImageIsNotTheTarget) {
  test::TempDir dir;
  test::write_text(dir / "Other.AppImage", "another program");
  test::ScopedEnv appimage("APPIMAGE", (dir / "Other.AppImage").c_str());
  // The cast gives both elements one type, without which the braced list could not be deduced.
  for (const char* appdir : {"/tmp/.mount_Other1", static_cast<const char*>(nullptr)}) {
    test::ScopedEnv mount("APPDIR", appdir);
    auto target = install_target();
    ASSERT_TRUE(target);
    // This is the file name of the test binary itself, so renaming the binary means changing it
    // here.
    EXPECT_EQ(target->filename(), "test_host_update_install");
  }
  EXPECT_EQ(test::read_text(dir / "Other.AppImage"), "another program");
}

}  // namespace
}  // namespace brunq::host
