/*
 * Checks a cell that one writer changes and copyable readers observe. Every modify or set gives
 * the next version number, starting from 0, and a snapshot returns a value together with its
 * version. One test follows the versions on a single thread and then drops the writer; the other
 * lets three threads take snapshots during 2000 writes.
 */
#include "base/watch_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brunq::base {
namespace {

struct Pair {
  std::string token;
  std::string copy;  // always equal to token: a torn read would show them apart
  bool in_person = false;
};

TEST(WatchCell, AReaderSeesTheNewestVersionAndTheCellOutlivesTheWriter) {
  auto writer = WatchCell<Pair>::make(Pair{"a", "a", false});
  auto reader = writer.reader();
  EXPECT_EQ(reader.version(), 0u);
  EXPECT_EQ(writer.modify([](Pair& p) { p.token = p.copy = "b"; }), 1u);
  EXPECT_EQ(writer.set(Pair{"c", "c", true}), 2u);
  auto snap = reader.snapshot();
  EXPECT_EQ(snap.version, 2u);
  EXPECT_EQ(snap.value.token, "c");
  EXPECT_TRUE(reader.read([](const Pair& p) { return p.in_person; }));

  auto second = reader;
  { auto gone = std::move(writer); }
  EXPECT_FALSE(writer);
  EXPECT_EQ(second.get().token, "c");  // the readers keep the cell
}

TEST(WatchCell, ReadersOnOtherThreadsNeverSeeAHalfWrittenValueOrAnOlderVersion) {
  auto writer = WatchCell<Pair>::make(Pair{"0", "0", false});
  constexpr int kWrites = 2000;
  std::atomic<bool> torn{false}, backwards{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    // Each thread owns its reader, but the two flags are shared by reference, so the threads must
    // be joined before the flags go out of scope.
    readers.emplace_back([reader = writer.reader(), &torn, &backwards] {
      std::uint64_t last = 0;
      // A reader may skip versions, but the last value stays readable, so every thread reaches
      // version 2000 and ends.
      while (last < kWrites) {
        auto snap = reader.snapshot();
        // Version n holds the text of n, starting with "0" at version 0, so a value paired with
        // another write's version also counts as torn.
        if (snap.value.token != snap.value.copy || snap.value.token != std::to_string(snap.version)) torn = true;
        if (snap.version < last) backwards = true;
        last = snap.version;
      }
    });
  }
  for (int i = 1; i <= kWrites; ++i) {
    writer.modify([i](Pair& p) {
      p.token = std::to_string(i);
      p.copy = p.token;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn);
  EXPECT_FALSE(backwards);
}

}  // namespace
}  // namespace brunq::base
