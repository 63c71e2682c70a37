// The exclusive file lock: one holder at a time, released with its holder, never kept by a program the holder starts.
#include "base/file_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace brunq::base {
namespace {

TEST(FileLock, OneHolderAtATimeAndTheNextOnceItIsGone) {
  test::TempDir dir;
  const auto file = dir.path() / "brunq.lock";
  {
    auto first = FileLock::try_lock(file);
    ASSERT_TRUE(first) << first.error().code.message();
    first->write_note("4242\n");
    auto second = FileLock::try_lock(file);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(read_file(file).value_or(""), "4242\n");
    // Moved, it is still held.
    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::try_lock(file));
  }
  auto again = FileLock::try_lock(file);
  ASSERT_TRUE(again);
  again->write_note("7\n");
  EXPECT_EQ(read_file(file).value_or(""), "7\n");
}

TEST(FileLock, AProgramTheHolderStartsDoesNotKeepIt) {
  test::TempDir dir;
  const auto file = dir.path() / "brunq.lock";
  pid_t child = -1;
  {
    auto held = FileLock::try_lock(file);
    ASSERT_TRUE(held);
    char sleep_path[] = "/bin/sleep";
    char forever[] = "infinity";
    char* argv[] = {sleep_path, forever, nullptr};
    // posix_spawn returns once the child runs the new program.
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
  }
  auto next = FileLock::try_lock(file);
  EXPECT_TRUE(next) << "the started program still holds the lock";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(FileLock, AFileThatCannotBeMadeIsNotHeld) {
  test::TempDir dir;
  auto lock = FileLock::try_lock(dir.path() / "missing" / "brunq.lock");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().held);
  EXPECT_EQ(lock.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace brunq::base
