/*
 * Runs espeak-ng as a child process on marked-up text, waits for it and judges success by its exit
 * status and the size of the file it wrote.
 */
#include "support/speech.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

extern char** environ;

namespace brunq::test {

bool speak_to_wav(const std::filesystem::path& wav, const std::string& text) {
  const std::string markup = "<speak>" + text + "<break time=\"1500ms\"/></speak>";
  const std::string out = wav.string();
  std::vector<char*> argv{const_cast<char*>("espeak-ng"), const_cast<char*>("-m"), const_cast<char*>("-w"),
                          const_cast<char*>(out.c_str()), const_cast<char*>(markup.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 go to /dev/null in the child only, keeping its output out of the test log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "espeak-ng", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  std::error_code ec;
  // A plain WAV header takes 44 bytes, so audio needs more. file_size returns the largest value on
  // error, hence the check of ec after it.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && std::filesystem::file_size(wav, ec) > 44 && !ec;
}

}  // namespace brunq::test
