#include "measure/one_core_rate.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace primesearch::measure {
namespace {

// A processor that runs its widest vectors at half rate, or slows its clock for them, must hear of
// it; where the widest is the fastest, or there is only one vector path, nothing is said.
TEST(OneCoreRateTest, WarnsWhenTheWidestPathIsNotTheFastest) {
  struct Case {
    const char* what;
    std::vector<PathRate> rates;
    std::optional<std::string> fasterPath;
  };
  const Case cases[] = {
      {"wider and faster", {{"avx512", 3.0e10}, {"avx2", 1.3e10}}, std::nullopt},
      {"wider and slower", {{"avx512", 1.1e10}, {"avx2", 1.3e10}}, "avx2"},
      {"wider and no faster", {{"avx512", 1.3e10}, {"avx2", 1.3e10}}, "avx2"},
      {"one path", {{"neon", 5e9}}, std::nullopt},
      {"none measured", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> warning = widestPathWarning(c.rates);
    ASSERT_EQ(c.fasterPath.has_value(), warning.has_value()) << c.what;
    if (warning) {
      EXPECT_NE(std::string::npos, warning->find("--path " + *c.fasterPath)) << *warning;
      EXPECT_TRUE(warning->starts_with("one core's rate on avx512")) << *warning;
    }
  }
}

// No thread divides faster than one core alone: a figure past 100% says that the rate it was rated
// against is too low, and the report must say so rather than print it as a fact.
TEST(OneCoreRateTest, WarnsOfAnEfficiencyAboveOneCore) {
  EXPECT_FALSE(aboveOneCoreWarning(0.93, 1.2e10, "measured"));
  EXPECT_FALSE(aboveOneCoreWarning(1.0, 1.2e10, "measured"));
  EXPECT_FALSE(aboveOneCoreWarning(std::numeric_limits<double>::quiet_NaN(), 1.2e10, "measured"));
  const std::optional<std::string> warning = aboveOneCoreWarning(1.157, 8.69e9, "measured");
  ASSERT_TRUE(warning);
  EXPECT_NE(std::string::npos, warning->find("115.7% is above 100%")) << *warning;
  EXPECT_NE(std::string::npos, warning->find("8.69e+09 divisions/s, measured")) << *warning;
}

// The run's own path keeps the rate it was measured at; every other vector path is measured.
TEST(OneCoreRateTest, MeasuresEachVectorPathWidestFirst) {
  std::vector<const CheckPath*> vectorPaths;
  for (const CheckPath& path : checkPaths()) {
    if (path.name != "portable" && path.name != "scalar" && path.isSupported()) {
      vectorPaths.push_back(&path);
    }
  }
  const std::vector<PathRate> rates =
      measureVectorPathRates(*vectorPaths.front(), 123.0, 10'000'000);
  if (vectorPaths.size() < 2) {
    EXPECT_TRUE(rates.empty());
    GTEST_SKIP() << "this processor has one vector path: nothing to set beside it";
  }
  ASSERT_EQ(vectorPaths.size(), rates.size());
  EXPECT_EQ(vectorPaths.front()->name, rates.front().path);
  EXPECT_EQ(123.0, rates.front().divisionsPerSecond);
  for (std::size_t index = 1; index < rates.size(); ++index) {
    EXPECT_EQ(vectorPaths[index]->name, rates[index].path);
    EXPECT_GT(rates[index].divisionsPerSecond, 1e8) << rates[index].path;
  }
}

// Each processor the measured trials ran on, as they ran; a trial that ends at once, so that the
// measurement makes many calls.
std::set<int> processorsSeen;
std::int64_t recordsWhereItRuns(std::int64_t i) noexcept {
  processorsSeen.insert(sched_getcpu());
  return i;
}
bool supported() { return true; }
const CheckPath kRecordingPath{"recording", &supported, nullptr, &recordsWhereItRuns};

// Given the driver's processor, the rate is measured there and nowhere else, and the thread gets
// back every processor it could run on; a processor the system refuses leaves it unpinned.
TEST(OneCoreRateTest, MeasuresOnTheDriversProcessorWhenGivenOne) {
  cpu_set_t before;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof before, &before));
  int last = -1;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    last = CPU_ISSET(static_cast<std::size_t>(processor), &before) ? processor : last;
  }
  ASSERT_GE(last, 0);
  processorsSeen.clear();
  const Calibration pinned = measureOneCore(kRecordingPath, 1'000, last);
  EXPECT_EQ(last, pinned.processor);
  EXPECT_EQ(std::set<int>{last}, processorsSeen);
  EXPECT_GT(pinned.divisionsPerSecond, 0);
  cpu_set_t after;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof after, &after));
  EXPECT_TRUE(CPU_EQUAL(&before, &after));

  const Calibration refused = measureOneCore(kRecordingPath, 1'000, CPU_SETSIZE + 1);
  EXPECT_EQ(-1, refused.processor);
  EXPECT_GT(refused.divisionsPerSecond, 0);
  EXPECT_EQ(-1, measureOneCore(kRecordingPath, 1'000).processor);
}

// Without the driver's processor, the windows take turns on the processors the thread may use,
// and the thread gets them all back.
TEST(OneCoreRateTest, UnpinnedMeasuresOnSeveralOfTheProcessorsAllowed) {
  cpu_set_t before;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof before, &before));
  const int allowed = CPU_COUNT(&before);
  processorsSeen.clear();
  EXPECT_GT(measureOneCore(kRecordingPath, 1'000).divisionsPerSecond, 0);
  for (const int processor : processorsSeen) {
    EXPECT_TRUE(CPU_ISSET(static_cast<std::size_t>(processor), &before)) << processor;
  }
  EXPECT_EQ(static_cast<std::size_t>(std::min(allowed, 9)), processorsSeen.size());
  cpu_set_t after;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof after, &after));
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace
}  // namespace primesearch::measure
