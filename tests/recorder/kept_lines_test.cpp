// The lines a recording without a library keeps beside the marker, over real files: what a change costs, what
// a torn or damaged file reads as, and what a process killed while writing leaves.
#include "recorder/kept_lines.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

constexpr std::string_view kMeeting = "m-1";

void append_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// The i-th line: 200 characters of text.
store::StoredSegment kept_line(int i, std::string_view mark = "") {
  std::string text = "line " + std::to_string(i) + " " + std::string(mark) + " ";
  text.resize(200, 'x');
  return store::StoredSegment{"id-" + std::to_string(i), i * 1000, i * 1000 + 900, text, "microphone", "en",
                              std::nullopt, std::nullopt};
}

std::vector<store::StoredSegment> read_lines(const std::filesystem::path& file) {
  return read_kept_lines(file, kMeeting).value_or(std::vector<store::StoredSegment>{});
}

// The bytes this process has handed to write() so far (the kernel's own count, "wchar" in /proc/self/io).
std::uint64_t bytes_written_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  ADD_FAILURE() << "no wchar in /proc/self/io";
  return 0;
}

// 1,000 lines of 200 characters, each added and then changed once, write well under a few MB in all: each
// change is one record, however many lines there are. Written whole after each change they would write
// hundreds of MB. A change after 1,000 lines costs what one after 10 does.
TEST(KeptLines, AThousandLinesWriteAFewMegabytesInAll) {
  test::TempDir dir;
  const auto file = dir / "data" / std::string(kKeptLinesFileName);
  KeptLines kept(file, std::string(kMeeting));
  std::vector<std::uint64_t> change_cost;
  const std::uint64_t before = bytes_written_by_process();
  std::vector<store::StoredSegment> expected;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t at = bytes_written_by_process();
    kept.change(kept_line(i).id, kept_line(i));
    change_cost.push_back(bytes_written_by_process() - at);
    if (i > 0) kept.change(kept_line(i - 1).id, kept_line(i - 1, "named"));
  }
  const std::uint64_t total = bytes_written_by_process() - before;
  EXPECT_LT(total, 3'000'000u) << "bytes written for 1,000 lines";
  EXPECT_LT(change_cost[999], 2 * change_cost[10]) << change_cost[10] << " bytes at 10 lines";

  for (int i = 0; i < 999; ++i) expected.push_back(kept_line(i, "named"));
  expected.push_back(kept_line(999));
  EXPECT_EQ(read_lines(file), expected);
}

// The file reads as its first line with every whole record after it applied, in order: a torn last record (a
// crash mid-write) is passed over quietly, a damaged record with others after it is passed over with a warning
// that names the file, never the whole file. The form an
// older build wrote (the first line alone, no line break) still reads. A first line that is not the lines'
// object is damage.
TEST(KeptLines, ATornRecordIsPassedOverAndTheRestRead) {
  const std::string a = R"({"id":"id-1","line":{"channel":"microphone","end_ms":1900,"id":"id-1",)"
                        R"("language":"en","speaker_name":null,"start_ms":1000,"text":"new text","voice":null}})";
  struct Case {
    const char* name;
    std::string tail;  // appended to a file that holds lines 0 to 2
    std::vector<std::string> texts;
    std::size_t damaged_records = 0;  // told in a warning
  };
  const std::vector<Case> cases = {
      {"nothing appended", "", {"line 0", "line 1", "line 2"}},
      {"a torn last record", a.substr(0, 40), {"line 0", "line 1", "line 2"}},
      {"a last record torn before its line break", a, {"line 0", "new text", "line 2"}},
      {"a removal", R"({"id":"id-0","line":null})" "\n", {"line 1", "line 2"}},
      {"a record torn in the middle", a.substr(0, 60) + "\n" + R"({"id":"id-2","line":null})" + "\n",
       {"line 0", "line 1"}, 1},
      {"a record of another shape", R"({"id":"id-2"})" "\n" + a + "\n", {"line 0", "new text", "line 2"}, 1},
      {"two damaged records and a torn tail", "{\"id\"\n[]\n" + a + "\n" + a.substr(0, 30),
       {"line 0", "new text", "line 2"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir / std::string(kKeptLinesFileName);
    {
      KeptLines kept(file, std::string(kMeeting));
      for (int i = 0; i < 3; ++i) kept.change(kept_line(i).id, kept_line(i));
    }
    append_text(file, c.tail);
    test::LogCapture logs;
    auto read = read_kept_lines_file(file);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->damaged);
    EXPECT_EQ(read->damaged_records, c.damaged_records);
    std::vector<std::string> warnings;
    for (const std::string& line : logs.lines())
      if (line.find(kKeptLinesFileName) != std::string::npos) warnings.push_back(line);
    if (c.damaged_records == 0) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("warn ")) << warnings[0];
      EXPECT_NE(warnings[0].find(std::to_string(c.damaged_records) + " damaged"), std::string::npos) << warnings[0];
    }
    EXPECT_EQ(read->meeting_id, kMeeting);
    std::vector<std::string> texts;
    for (const auto& l : read->lines) texts.push_back(l.text.substr(0, l.text.find(' ', 5)));
    EXPECT_EQ(texts, c.texts);
  }

  test::TempDir dir;
  const auto file = dir / std::string(kKeptLinesFileName);
  const std::string older = R"({"lines":[{"channel":"microphone","end_ms":900,"id":"a","language":"en",)"
                            R"("speaker_name":"Ann","start_ms":0,"text":"hello","voice":null}],"meeting_id":"m-1"})";
  append_text(file, older);
  EXPECT_EQ(read_lines(file), (std::vector<store::StoredSegment>{
                                  {"a", 0, 900, "hello", "microphone", "en", "Ann", std::nullopt}}));
  EXPECT_TRUE(read_kept_lines(file, "m-2").value().empty()) << "another meeting's lines";

  for (const std::string& damaged : {std::string(older.substr(0, 50)), std::string(""), std::string("[1]\n")}) {
    SCOPED_TRACE(damaged);
    std::filesystem::remove(file);
    append_text(file, damaged);
    auto read = read_kept_lines_file(file);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->damaged);
    EXPECT_TRUE(read->lines.empty());
  }
}

// A file removed or replaced under a recording is written whole again at the next change, with every line.
TEST(KeptLines, AFileThatWentFromUnderItIsWrittenWholeAgain) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    test::TempDir dir;
    const auto file = dir / std::string(kKeptLinesFileName);
    KeptLines kept(file, std::string(kMeeting));
    kept.change(kept_line(0).id, kept_line(0));
    kept.change(kept_line(1).id, kept_line(1));
    std::filesystem::remove(file);
    if (replaced) {
      append_text(dir / "other", R"({"lines":[],"meeting_id":"m-9"})" "\n");
      std::filesystem::rename(dir / "other", file);
    }
    kept.change(kept_line(2).id, kept_line(2));
    EXPECT_EQ(read_lines(file), (std::vector<store::StoredSegment>{kept_line(0), kept_line(1), kept_line(2)}));
  }
}

// A process killed (SIGKILL) while it keeps lines leaves every line whose change had returned readable. The
// child tells each change that returned on a pipe; it is killed after a different number in each round.
TEST(KeptLines, AProcessKilledWhileWritingLeavesEveryAcknowledgedLine) {
  for (const int kill_after : {1, 57, 400}) {
    SCOPED_TRACE(kill_after);
    test::TempDir dir;
    const auto file = dir / std::string(kKeptLinesFileName);
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(acks[0]);
      KeptLines kept(file, std::string(kMeeting));
      for (int i = 0; i < 2000; ++i) {
        kept.change(kept_line(i).id, kept_line(i));
        if (write(acks[1], &i, sizeof i) != sizeof i) _exit(1);
      }
      for (;;) pause();
    }
    close(acks[1]);
    int last = -1;
    int n = 0;
    while (last + 1 < kill_after && read(acks[0], &n, sizeof n) == sizeof n) last = n;
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    // Changes acknowledged before the kill landed.
    while (read(acks[0], &n, sizeof n) == sizeof n) last = n;
    close(acks[0]);

    const auto lines = read_lines(file);
    ASSERT_GE(lines.size(), static_cast<std::size_t>(last + 1));
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) EXPECT_EQ(lines[i], kept_line(i));
  }
}

}  // namespace
}  // namespace brunq::recorder
