/*
 * Checks how a filter string decides which log records are shown, first on the parsed filter
 * alone, then through the process-wide logging calls. Tests on the fixture install a filter and a
 * capturing console with use(), log, and then read what was captured. A record must pass the gate,
 * as open as the filter's most verbose directive, before the console applies the per-target rule;
 * a report sink receives whatever passes the gate.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace brunq::base::log {
namespace {

struct Seen {
  Level level;
  std::string target, message;
};

class LogTest : public ::testing::Test {
 protected:
  void use(std::string filter) {
    init({std::move(filter), ColorMode::never});
    set_console_for_tests([this](const Record& r) {
      std::lock_guard g(m);
      shown.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  // The console callback captures this fixture, so it must be detached before the fixture is
  // destroyed; the filter and sink would otherwise carry over into the next test.
  void TearDown() override {
    set_console_for_tests(nullptr);
    set_report_sink(nullptr);
    init({});
  }
  std::mutex m;
  std::vector<Seen> shown;
};

TEST(Filter, DefaultShowsOwnInfoAndOthersWarn) {
  auto f = Filter::parse(kDefaultFilter);
  struct Case {
    Level level;
    const char* target;
    bool shown;
  } cases[] = {
      {Level::info, "brunq_desktop_lib::store", true},
      {Level::debug, "brunq_desktop_lib::store", false},
      {Level::info, "brunq_native::capture::microphone", true},
      {Level::info, "hyper::client", false},
      {Level::warn, "hyper::client", true},
      {Level::error, "anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(f.enabled(c.level, c.target), c.shown) << c.target;
  EXPECT_EQ(f.max_level(), Level::info);
  EXPECT_TRUE(f.errors().empty());
}

TEST(Filter, DebugEverywhere) {
  auto f = Filter::parse("debug");
  EXPECT_TRUE(f.enabled(Level::debug, "other::module"));
  EXPECT_FALSE(f.enabled(Level::trace, "other::module"));
  EXPECT_EQ(f.max_level(), Level::debug);
}

TEST(Filter, LongestPrefixDecidesAndBadDirectivesAreSkipped) {
  // store::pages matches both library prefixes, and the longer one gives trace; api matches only
  // the shorter, so info applies and debug is refused.
  auto f = Filter::parse("warn,brunq_desktop_lib=info,brunq_desktop_lib::store=trace,x=loud,=info,a=b=c");
  EXPECT_TRUE(f.enabled(Level::trace, "brunq_desktop_lib::store::pages"));
  EXPECT_FALSE(f.enabled(Level::debug, "brunq_desktop_lib::api"));
  EXPECT_EQ(f.errors(), (std::vector<std::string>{"x=loud", "=info", "a=b=c"}));
  EXPECT_EQ(f.max_level(), Level::trace);
}

TEST_F(LogTest, GateDropsRecordsBelowTheMostVerboseDirective) {
  use(std::string(kDefaultFilter));
  EXPECT_TRUE(gate(Level::info));
  EXPECT_FALSE(gate(Level::debug));
  info("brunq_desktop_lib::store", "store: opened {}", 1);
  debug("brunq_desktop_lib::store", "store: detail");
  // Passes the gate at info, but no directive names this target, so the default warn level hides
  // it.
  info("other", "hidden");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].message, "store: opened 1");
}

TEST_F(LogTest, ReportSinkSeesRecordsTheConsoleHides) {
  struct Sink : ReportSink {
    std::vector<Seen> got;
    void on_record(const Record& r) override {
      got.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
  };
  auto sink = std::make_shared<Sink>();
  use(std::string(kDefaultFilter));
  set_report_sink(sink);
  info("other::module", "quiet on the console");
  // Dropped at the gate, so even the sink misses it.
  debug("brunq_desktop_lib::store", "below the gate");
  EXPECT_TRUE(shown.empty());
  ASSERT_EQ(sink->got.size(), 1u);
  EXPECT_EQ(sink->got[0].target, "other::module");
}

}  // namespace
}  // namespace brunq::base::log
