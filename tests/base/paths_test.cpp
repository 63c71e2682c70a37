// The fallback runtime folder under the shared /tmp, on folders made here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/paths.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace brunq::base {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link would report its own mode, not its target's. The mask drops the file
// type and keeps the permission, setuid, setgid and sticky bits.
mode_t runtime_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The mode is set by a separate chmod because the umask can remove bits at creation.
fs::path runtime_folder(const fs::path& p, mode_t mode) {
  fs::create_directory(p);
  EXPECT_EQ(::chmod(p.c_str(), mode), 0);
  return p;
}

TEST(Paths, AFallbackRuntimeFolderIsUsedOnlyWhenItIsPrivateAndOurs) {
  test::TempDir dir;
  const uid_t me = ::getuid();
  // Root can give a folder away; anyone else checks a folder of theirs against another user id.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    bool usable;
    // The user id the folder is expected to belong to.
    uid_t as = ::getuid();
  };
  const Case cases[] = {
      {"made here", [&] { return dir / "new"; }, true},
      {"ours and private", [&] { return runtime_folder(dir / "private", 0700); }, true},
      {"ours, open to the group", [&] { return runtime_folder(dir / "group", 0750); }, false},
      {"ours, readable by others", [&] { return runtime_folder(dir / "others", 0704); }, false},
      {"another user's",
       [&] {
         // The owner and the expected id must differ either way: root gives the folder to me +
         // 4242 and checks as me, while another user keeps it and checks as me + 1.
         auto p = runtime_folder(dir / "theirs", 0700);
         if (root) {
           EXPECT_EQ(::chown(p.c_str(), me + 4242, static_cast<gid_t>(-1)), 0);
         }
         return p;
       },
       false, root ? me : me + 1},
      {"a link to a private folder of ours",
       [&] {
         // The target alone would be accepted, being ours and 0700, so the refusal comes from the
         // link.
         fs::create_directory_symlink(runtime_folder(dir / "target", 0700), dir / "link");
         return dir / "link";
       },
       false},
      {"a file",
       [&] {
         test::write_text(dir / "file", "");
         return dir / "file";
       },
       false},
  };
  for (const Case& c : cases) {
    const fs::path p = c.make();
    auto got = private_runtime_dir(p, c.as);
    EXPECT_EQ(got.has_value(), c.usable) << c.name << ": " << (got ? "" : got.error());
  }
  // That case only returned a path, so the folder and its mode come from private_runtime_dir.
  EXPECT_EQ(runtime_mode_of(dir / "new"), 0700u);
  EXPECT_EQ(runtime_mode_of(dir / "group"), 0750u);  // refused, and left as it was
}

}  // namespace
}  // namespace brunq::base
