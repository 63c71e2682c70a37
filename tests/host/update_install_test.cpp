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

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(UpdateInstall, TheFileIsReplacedWholeAndKeepsItsMode) {
  test::TempDir dir;
  const fs::path target = dir / "brunq";
  test::write_text(target, std::string(10000, 'o'));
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

  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = replace_file_in_place(target, bytes_of(big));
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
    EXPECT_EQ(result.error(), kSystemManagedText) << path;
  }
}

TEST(UpdateInstall, TheTargetIsTheAppImageWhenRunningAsOne) {
  {
    test::ScopedEnv env("APPIMAGE", "/home/u/Apps/Brunq.AppImage");
    EXPECT_EQ(install_target(), fs::path("/home/u/Apps/Brunq.AppImage"));
  }
  test::ScopedEnv unset("APPIMAGE", nullptr);
  auto self = install_target();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "test_host_update_install");
}

}  // namespace
}  // namespace brunq::host
