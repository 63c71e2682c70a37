// The restart by exec: a program holding the single-instance socket becomes its successor, which gets the
// socket; a restart whose exec fails takes the socket back.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host/restart.h"
#include "host/single_instance.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

// Both tests drive ExecRestarter against a real single-instance socket in a temporary folder. The
// first needs a separate process, because a successful exec replaces the program that calls it:
// `run` starts the probe and waits for it, and the test then reads what both generations wrote to
// the log. The second stays in the test process, since its exec fails and control returns to the
// caller; its callbacks share `instance` with the test body.
extern char** environ;

namespace brunq::host {
namespace {

// `args[0]` is both the path to start and the program's argv[0], so `args` must not be empty. The
// pointers in `raw` borrow from `args`. -1 stands for a failed spawn, a failed wait or an end by
// signal, and cannot be mistaken for an exit code (0 to 255).
int run(const std::vector<std::string>& args) {
  std::vector<char*> raw;
  for (const auto& a : args) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Restart, TheProgramBecomesItsSuccessorWhichGetsTheSocket) {
  test::TempDir dir;
  const std::string socket = (dir / "probe.sock").string();
  const std::string log = (dir / "log").string();
  ASSERT_EQ(run({BRUNQ_RESTART_PROBE, socket, log, "0", "--background"}), 0) << test::read_text(dir / "log");
  auto text = test::read_text(dir / "log");
  auto first = text.substr(0, text.find('\n'));
  ASSERT_TRUE(first.starts_with("0 ")) << text;
  // Takes the text between the first two spaces: in "0 4711 claimed" the second space is at 6, so
  // 6 - 2 = 4 characters from 2 give "4711".
  const std::string pid = first.substr(2, first.find(' ', 2) - 2);
  // The same process (exec keeps the id), with the same arguments, holding the socket.
  EXPECT_EQ(text, "0 " + pid + " claimed --background\n1 " + pid + " claimed --background\n");
}

TEST(Restart, AFailedExecTakesTheSocketBack) {
  test::TempDir dir;
  const auto socket = dir / "app.sock";
  auto claim = SingleInstance::claim(socket, {"brunq"});
  ASSERT_TRUE(claim.instance);
  std::unique_ptr<SingleInstance> instance = std::move(claim.instance);
  instance->start([](std::vector<std::string>) {});
  bool released = false;
  ExecRestarter restarter(dir / "missing" / "brunq", {"--background"},
                          {.release =
                               [&] {
                                 instance.reset();
                                 released = true;
                               },
                           .reclaim =
                               [&] {
                                 auto again = SingleInstance::claim(socket, {"brunq"});
                                 // A failed claim leaves `instance` null, which skips the start
                                 // and fails the test at its check after the restart.
                                 instance = std::move(again.instance);
                                 if (instance) instance->start([](std::vector<std::string>) {});
                               }});
  auto r = restarter.restart();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find((dir / "missing" / "brunq").string()), std::string::npos) << r.error();
  EXPECT_TRUE(released);
  ASSERT_TRUE(instance);
  // A later launch reaches this process again.
  EXPECT_TRUE(SingleInstance::claim(socket, {"brunq", "--second"}).handed_over);
}

}  // namespace
}  // namespace brunq::host
