#include "base/poisonable.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace brunq::base {
namespace {

TEST(Poisonable, GuardGivesAccessAndReleases) {
  Poisonable<int> p(5);
  {
    auto g = p.lock();
    ASSERT_TRUE(g);
    **g += 1;
  }
  EXPECT_EQ(**p.lock(), 6);
  EXPECT_FALSE(p.is_poisoned());
}

TEST(Poisonable, AFailureInsideMarksItBroken) {
  Poisonable<std::optional<std::string>> slot;
  try {
    auto g = slot.lock();
    **g = "half-written";
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(slot.is_poisoned());
  auto again = slot.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "poisoned lock: another task failed inside");
  // Readers fall back to a default instead of reading the broken value.
  auto reader = [&]() -> std::optional<std::string> {
    auto g = slot.lock();
    if (!g) return std::nullopt;
    return **g;
  };
  EXPECT_EQ(reader(), std::nullopt);
}

TEST(Poisonable, AGuardTakenWhileAnotherExceptionIsInFlightIsNotBlamed) {
  Poisonable<int> p;
  struct Probe {
    Poisonable<int>& p;
    ~Probe() {
      auto g = p.lock();  // taken and released during unwinding, but its holder did not fail
    }
  };
  try {
    Probe probe{p};
    throw std::runtime_error("elsewhere");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(p.is_poisoned());
}

}  // namespace
}  // namespace brunq::base
