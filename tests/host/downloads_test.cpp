// The download destination: a single safe file name in the folder, numbered instead of overwriting.
#include <gtest/gtest.h>

#include <fstream>

#include "host/downloads.h"
#include "support/temp_dir.h"

namespace {

using brunq::host::safe_download_name;
using brunq::host::unique_download_path;

TEST(DownloadName, KeepsOneFileNameInsideTheFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"Weekly sync 2026-12-10.md", "Weekly sync 2026-12-10.md"},
      {"../../.bashrc", ".._.._.bashrc"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\\b\nc\x7f.txt", "a_b_c_.txt"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
  };
  for (const auto& [suggested, name] : cases) EXPECT_EQ(safe_download_name(suggested), name) << suggested;
}

TEST(DownloadPath, NumbersTakenNamesAndSkipsReservedOnes) {
  brunq::test::TempDir dir;
  const auto& folder = dir.path();
  EXPECT_EQ(unique_download_path(folder, "notes.md"), folder / "notes.md");
  std::ofstream(folder / "notes.md") << "x";
  std::ofstream(folder / "notes (2).md") << "x";
  EXPECT_EQ(unique_download_path(folder, "notes.md"), folder / "notes (3).md");
  EXPECT_EQ(unique_download_path(folder, "notes.md", [&](const auto& p) { return p == folder / "notes (3).md"; }),
            folder / "notes (4).md");
  // A dangling link is a taken name too; a name without extension or with several numbers at its last dot.
  std::filesystem::create_symlink(folder / "missing", folder / "audio");
  EXPECT_EQ(unique_download_path(folder, "audio"), folder / "audio (2)");
  std::ofstream(folder / "a.tar.gz") << "x";
  EXPECT_EQ(unique_download_path(folder, "a.tar.gz"), folder / "a.tar (2).gz");
}

}  // namespace
