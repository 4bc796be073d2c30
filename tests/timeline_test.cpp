/*
 * Checks how the state of the machine is read, sampled over time and turned into an explanation of
 * a changed rate. The tests on the fixture write small /proc and /sys files under a temporary
 * directory and pass that root to readSystem() or to a TimelineSampler, so the machine's own files
 * do not decide the result. The sampler tests run it for a short real time and take the Timeline
 * from finish(). The trend and merge tests need no files: they build a Timeline by hand and pass
 * it to trendOf() or mergeSamplePairs().
 */
#include "machine/timeline.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace primesearch::measure {
namespace {

namespace fs = std::filesystem;

// A fixture tree standing in for /proc and /sys.
class SystemTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test's name keep tests that run at the same time out of each
    // other's trees. A process number can come round again, so whatever an earlier run left under
    // the name is removed first.
    root_ = fs::temp_directory_path() /
            ("timeline_test." + std::to_string(getpid()) + "." +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Creates the parent directories first, since opening an ofstream does not. The stream is a
  // temporary that closes at the end of its statement, so the text is in the file before a test
  // goes on to read it.
  void write(const std::string& relative, const std::string& text) {
    const fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  SystemRoot root() const { return {.proc = root_ / "proc", .sys = root_ / "sys"}; }

  fs::path root_;
};

TEST_F(SystemTree, ReadsEachSourceOfTheProcessorsAskedAbout) {
  // /proc/stat counts in clock ticks, whose length the system decides, so the expected seconds are
  // derived from it; at 100 ticks a second one tick is 0.01 s.
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2400000\n");
  write("sys/devices/system/cpu/cpu2/cpufreq/scaling_cur_freq", "3100000\n");
  // The total line and cpu1 hold large figures so that adding either of them in would show. For
  // cpu0 and cpu2 the busy ticks are 135 + 240 = 375 and the steal ticks 5 + 15 = 20; idle and
  // iowait belong to neither.
  write("proc/stat",
        "cpu  900 0 900 900 0 0 0 900 0 0\n"
        "cpu0 100 10 20 500 7 3 2 5 0 0\n"
        "cpu1 1000 1000 1000 1000 1000 1000 1000 1000 0 0\n"
        "cpu2 200 0 40 600 0 0 0 15 0 0\n"
        "intr 12345\n");
  write("sys/fs/cgroup/jobs/search/cpu.stat",
        "usage_usec 100\nnr_periods 40\nnr_throttled 12\nthrottled_usec 250000\n");
  // Thermal zones report thousandths of a degree. The hotter of the two is the one expected, 57500
  // as 57.5.
  write("sys/class/thermal/thermal_zone0/temp", "41000\n");
  write("sys/class/thermal/thermal_zone1/temp", "57500\n");

  const SystemReading reading =
      readSystem(root(), {0, 2}, root_ / "sys/fs/cgroup/jobs/search/cpu.stat");
  ASSERT_EQ(reading.frequencyMHz.size(), 2u);
  // cpufreq gives kHz, so 2400000 is 2400 MHz. The results follow the order of the processors
  // asked for: index 1 is cpu2, not cpu1.
  EXPECT_DOUBLE_EQ(reading.frequencyMHz[0].value(), 2400);
  EXPECT_DOUBLE_EQ(reading.frequencyMHz[1].value(), 3100);
  // cpu1 is not asked about; busy is user + nice + system + irq + softirq.
  EXPECT_NEAR(reading.busySeconds.value(), (100 + 10 + 20 + 3 + 2 + 200 + 40) * tick, 1e-9);
  EXPECT_NEAR(reading.stealSeconds.value(), 20 * tick, 1e-9);
  EXPECT_EQ(reading.throttledPeriods, 12);
  EXPECT_DOUBLE_EQ(reading.throttledSeconds.value(), 0.25);
  EXPECT_DOUBLE_EQ(reading.temperatureCelsius.value(), 57.5);
  EXPECT_FALSE(reading.frequencyNominal);
}

TEST_F(SystemTree, FallsBackToCpuinfoAndToHwmonAndReadsV1Throttling) {
  // With no cpufreq files the clock comes from the block whose processor number matches: processor
  // 1 gives 2100.25, though it is the only one asked for and so lands at index 0.
  write("proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Test\ncpu MHz\t\t: 1999.5\n\n"
        "processor\t: 1\nmodel name\t: Test\ncpu MHz\t\t: 2100.25\n\n");
  // Version 1 of cgroups gives the throttled time in nanoseconds under another key, so 2000000000
  // is 2 s, where version 2 gives microseconds.
  write("sys/fs/cgroup/cpu,cpuacct/batch/cpu.stat",
        "nr_periods 9\nnr_throttled 3\nthrottled_time 2000000000\n");
  write("sys/class/hwmon/hwmon0/temp1_input", "66000\n");

  const SystemReading reading =
      readSystem(root(), {1}, root_ / "sys/fs/cgroup/cpu,cpuacct/batch/cpu.stat");
  ASSERT_EQ(reading.frequencyMHz.size(), 1u);
  EXPECT_DOUBLE_EQ(reading.frequencyMHz[0].value(), 2100.25);
  // Without cpufreq the kernel's figure is, on many virtual machines, the nominal clock.
  EXPECT_TRUE(reading.frequencyNominal);
  EXPECT_EQ(reading.throttledPeriods, 3);
  EXPECT_DOUBLE_EQ(reading.throttledSeconds.value(), 2.0);
  EXPECT_DOUBLE_EQ(reading.temperatureCelsius.value(), 66.0);
}

TEST_F(SystemTree, NamesEverySourceItCannotFindAndStillSamplesTheRate) {
  write("proc/stat", "garbage\ncpuX 1 2 3\n");
  std::atomic<std::int64_t> divisions{0};
  // fetch_add() returns the value before the addition, so adding 1000 again yields the new total.
  // The total grows by 1000 at each reading, which makes every interval's rate positive.
  TimelineSampler sampler(
      std::chrono::milliseconds(20), [&divisions] { return divisions.fetch_add(1000) + 1000; },
      {0, 1}, std::nullopt, root());
  // Room for about six intervals of 20 ms; only two samples are demanded below, so that a busy
  // machine does not fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const Timeline timeline = sampler.finish();

  // The count is asserted before the entries are indexed. Their order is fixed too: frequency,
  // steal, throttling, temperature.
  ASSERT_EQ(timeline.missingSources.size(), 4u);
  EXPECT_NE(timeline.missingSources[0].find("frequency"), std::string::npos);
  EXPECT_NE(timeline.missingSources[1].find("steal"), std::string::npos);
  EXPECT_NE(timeline.missingSources[2].find("throttling"), std::string::npos);
  EXPECT_NE(timeline.missingSources[3].find("temperature"), std::string::npos);
  ASSERT_GE(timeline.samples.size(), 2u);
  EXPECT_FALSE(timeline.frequencyNominal);
  double previousEnd = 0;
  for (const TimelineSample& sample : timeline.samples) {
    EXPECT_GT(sample.divisionsPerSecond, 0);
    // The process's own time is read from the process, not from the tree.
    EXPECT_GE(sample.ownProcessors.value_or(-1), 0);
    EXPECT_GT(sample.endSeconds, previousEnd);
    // These are optionals, so the test is for presence: a source that could not be read must stay
    // empty, and even a reading of zero would fail here.
    EXPECT_FALSE(sample.meanFrequencyMHz || sample.stealFraction || sample.throttledPeriods ||
                 sample.temperatureCelsius);
    previousEnd = sample.endSeconds;
  }
}

// Eight samples whose last quarter differs from the first as `change` says.
Timeline timelineOf(double lastRate, double lastFrequency, double lastSteal, double lastOther,
                    std::int64_t lastThrottled) {
  Timeline timeline;
  for (int index = 0; index < 8; ++index) {
    // Samples 6 and 7 are the last quarter of eight. The first six keep the base values, so the
    // first quarter is always 1e10 divisions a second at 3000 MHz with nothing else taking time.
    const bool late = index >= 6;
    TimelineSample sample;
    sample.endSeconds = index + 1.0;
    sample.seconds = 1;
    sample.divisionsPerSecond = late ? lastRate : 1e10;
    sample.meanFrequencyMHz = late ? lastFrequency : 3000;
    sample.stealFraction = late ? lastSteal : 0;
    sample.otherProcessors = late ? lastOther : 0;
    sample.throttledPeriods = late ? lastThrottled : 0;
    timeline.samples.push_back(sample);
  }
  return timeline;
}

TEST(TimelineTrend, FlagsAFallWithWhatMovedBesideIt) {
  struct Case {
    const char* name;
    Timeline timeline;
    bool slowed;
    const char* says;
  };
  // The percentages compare the last quarter with the first: 0.88e10 against 1e10 is -12%, and
  // 2730 against 3000 MHz is -9%. A fall of 2% does not count as slowed. Each later case moves one
  // source alone, or none, so just one explanation fits.
  const Case cases[] = {
      {"steady", timelineOf(0.98e10, 3000, 0, 0, 0), false, "rate -2%, frequency +0%"},
      {"a slower clock", timelineOf(0.88e10, 2730, 0, 0, 0), true,
       "rate -12%, frequency -9%: the processor slowed; steal time 0.0%"},
      {"a neighbour's guest", timelineOf(0.8e10, 3000, 0.2, 0, 0), true,
       "the host gave processor time to other guests; steal time 20.0%"},
      {"a busy loop beside it", timelineOf(0.5e10, 3000, 0, 1.0, 0), true,
       "rate -50%, frequency +0%: other programs took processor time"},
      {"a quota", timelineOf(0.7e10, 3000, 0, 0, 9), true, "the CPU quota throttled the search"},
      {"no cause seen", timelineOf(0.9e10, 3000, 0, 0, 0), true, "nothing measured beside it"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::optional<TimelineTrend> trend = trendOf(test.timeline);
    ASSERT_TRUE(trend);
    // A quarter of the eight samples, at each end.
    EXPECT_EQ(trend->samplesCompared, 2u);
    EXPECT_EQ(trend->slowed(), test.slowed);
    EXPECT_NE(trend->explanation().find(test.says), std::string::npos) << trend->explanation();
  }
}

// The search's own share of the processors is a source like the others, and the one named is the
// one that moved most in the rate's direction; a nominal frequency is never compared.
TEST(TimelineTrend, NamesTheLargestMoverTheSearchsOwnShareAmongThem) {
  struct Case {
    const char* name;
    double lastRate;
    double lastFrequency;
    bool nominal;
    double firstOwn;
    double lastOwn;
    double firstOther;
    double lastOther;
    const char* says;
  };
  // In the first case the search gains 4.3 processors while others give up 1.38, so its own share
  // is named. In the third others take 6 and the search loses 1; in the fourth the search loses 4
  // and others take 1. In the last the clock falls 20% and the share only 5%. The second has a
  // clock 9% lower, but a nominal one, so it is left out.
  const Case cases[] = {
      {"the search took more of the processors", 1.47e10, 3000, true, 9.1, 13.4, 11.35, 9.97,
       "rate +47%, frequency nominal (from /proc/cpuinfo, not measured): the search's own share "
       "of the processors grew; steal time 0.0%; the search 9.10 -> 13.40 processors; other "
       "programs 11.35 -> 9.97 processors"},
      {"a nominal frequency that moved is no cause", 0.88e10, 2730, true, 8, 8, 2, 2,
       ": nothing measured beside it moved"},
      {"others took more, the search lost less", 0.6e10, 3000, false, 10, 9, 2, 8,
       ": other programs took processor time"},
      {"the search lost more than others took", 0.6e10, 3000, false, 10, 6, 2, 3,
       ": the search's own share of the processors fell"},
      {"a slower clock beats a smaller share", 0.8e10, 2400, false, 10, 9.5, 2, 2,
       ": the processor slowed"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Timeline timeline = timelineOf(test.lastRate, test.lastFrequency, 0, test.lastOther, 0);
    timeline.frequencyNominal = test.nominal;
    timeline.processors.resize(16);
    for (std::size_t index = 0; index < timeline.samples.size(); ++index) {
      const bool late = index >= 6;
      // timelineOf() leaves the search's own share unset and starts the others at zero, so both
      // are filled in here for early and late samples alike.
      timeline.samples[index].ownProcessors = late ? test.lastOwn : test.firstOwn;
      timeline.samples[index].otherProcessors = late ? test.lastOther : test.firstOther;
    }
    const std::optional<TimelineTrend> trend = trendOf(timeline);
    ASSERT_TRUE(trend);
    EXPECT_EQ(test.nominal, !trend->frequencyChange.has_value());
    EXPECT_NE(trend->explanation().find(test.says), std::string::npos) << trend->explanation();
  }
}

// Each pass's end is kept, in order, for the chart's boundaries.
TEST_F(SystemTree, KeepsWherePassesEnded) {
  // The interval is far longer than the test, so the two ends must be kept without waiting for a
  // periodic sample.
  TimelineSampler sampler(
      std::chrono::seconds(10), [] { return std::int64_t{0}; }, {0}, std::nullopt, root());
  sampler.passEnded();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sampler.passEnded();
  const Timeline timeline = sampler.finish();
  ASSERT_EQ(2U, timeline.passEnds.size());
  // sleep_for() lasts at least the 20 ms asked; the missing millisecond is slack for how the times
  // are taken and stored.
  EXPECT_GE(timeline.passEnds[1] - timeline.passEnds[0], 0.019);
}

// Two samples merged are one of their joint interval: its rate and shares weighted by time, its
// counts added, its hottest reading kept; an odd last one stays whole.
TEST(TimelineMerge, MergesNeighboursAsThoughSampledHalfAsOften) {
  Timeline timeline;
  timeline.everySeconds = 1;
  auto sample = [](double end, double seconds, double rate, double mhz, double own,
                   std::int64_t throttled, double celsius) {
    TimelineSample made;
    made.endSeconds = end;
    made.seconds = seconds;
    made.divisionsPerSecond = rate;
    // The second processor has no reading in any sample, to show that merging leaves a missing
    // value missing and does not average it as zero.
    made.frequencyMHz = {mhz, std::nullopt};
    made.meanFrequencyMHz = mhz;
    made.ownProcessors = own;
    made.throttledPeriods = throttled;
    made.temperatureCelsius = celsius;
    return made;
  };
  timeline.samples = {sample(1, 1, 100, 2000, 2, 1, 50), sample(4, 3, 500, 3000, 4, 2, 45),
                      sample(5, 1, 7, 1000, 1, 0, 40)};

  // Merges in place and doubles the interval. The first two samples last 1 s and 3 s, so the rate
  // becomes (100 + 1500) / 4 = 400, where a plain mean would give 300.
  mergeSamplePairs(timeline);

  EXPECT_DOUBLE_EQ(2, timeline.everySeconds);
  ASSERT_EQ(2U, timeline.samples.size());
  const TimelineSample& both = timeline.samples[0];
  EXPECT_DOUBLE_EQ(4, both.endSeconds);
  EXPECT_DOUBLE_EQ(4, both.seconds);
  EXPECT_DOUBLE_EQ((100 * 1 + 500 * 3) / 4.0, both.divisionsPerSecond);
  EXPECT_DOUBLE_EQ((2000 * 1 + 3000 * 3) / 4.0, both.meanFrequencyMHz.value());
  EXPECT_DOUBLE_EQ((2000 * 1 + 3000 * 3) / 4.0, both.frequencyMHz[0].value());
  EXPECT_FALSE(both.frequencyMHz[1]);
  EXPECT_DOUBLE_EQ((2 * 1 + 4 * 3) / 4.0, both.ownProcessors.value());
  // Neither sample had a figure for other programs, so the merged one has none.
  EXPECT_FALSE(both.otherProcessors);
  EXPECT_EQ(3, both.throttledPeriods.value());
  EXPECT_DOUBLE_EQ(50, both.temperatureCelsius.value());
  EXPECT_DOUBLE_EQ(5, timeline.samples[1].endSeconds);
  EXPECT_DOUBLE_EQ(7, timeline.samples[1].divisionsPerSecond);
}

// However short the interval, a sampler keeps no more than its samples' bound, merging them and
// sampling less often; the samples still cover the whole time, end to end.
TEST_F(SystemTree, KeepsItsSamplesBoundedByMergingThem) {
  std::atomic<std::int64_t> divisions{0};
  // The last argument is the bound of 8 samples. At 5 ms, 300 ms would bring about 60, so the
  // sampler has to merge several times, doubling its interval from 5 to 10 to 20 ms and on.
  TimelineSampler sampler(
      std::chrono::milliseconds(5), [&divisions] { return divisions.fetch_add(1000) + 1000; }, {0},
      std::nullopt, root(), 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Timeline timeline = sampler.finish();

  EXPECT_LE(timeline.samples.size(), 8U);
  EXPECT_GE(timeline.everySeconds, 4 * 0.005) << "too few samples to have merged twice";
  // The interval first asked for is kept apart from the current one, which merging lengthens.
  EXPECT_DOUBLE_EQ(0.005, timeline.askedEverySeconds);
  double covered = 0;
  for (const TimelineSample& sample : timeline.samples) {
    covered += sample.seconds;
  }
  ASSERT_FALSE(timeline.samples.empty());
  // If the lengths add up to the last end, counted from the start, merging has neither dropped an
  // interval nor counted one twice.
  EXPECT_NEAR(timeline.samples.back().endSeconds, covered, 1e-6);
}

TEST(TimelineTrend, NeedsFourSamples) {
  Timeline timeline = timelineOf(1e10, 3000, 0, 0, 0);
  // A quarter of three samples holds no whole sample, so there is nothing to compare and no trend
  // is returned; the empty timeline below is the extreme of that.
  timeline.samples.resize(3);
  EXPECT_FALSE(trendOf(timeline));
  EXPECT_FALSE(trendOf(Timeline{}));
}

}  // namespace
}  // namespace primesearch::measure
