#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace primesearch::measure {

// Where the system's own figures are read; a test points these at a fixture tree.
struct SystemRoot {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
};

// The processor time this process has used so far, user and system, in seconds.
double ownCpuSeconds() noexcept;

// The cumulative figures the system keeps, read at one moment. A figure the system does not offer
// stays empty: the timeline says it is missing rather than invent it.
struct SystemReading {
  std::vector<std::optional<double>> frequencyMHz;  // one for each processor asked about
  // Read from /proc/cpuinfo, with no cpufreq: on many virtual machines a constant, the nominal
  // clock, not a measurement.
  bool frequencyNominal = false;
  // Summed over the processors asked about, in seconds since boot (/proc/stat).
  std::optional<double> busySeconds;  // user, nice, system, irq and softirq
  std::optional<double> stealSeconds;
  // The throttling of the group whose CPU quota binds (its cpu.stat), since the group was made.
  std::optional<std::int64_t> throttledPeriods;
  std::optional<double> throttledSeconds;
  std::optional<double> temperatureCelsius;  // the hottest sensor
};

SystemReading readSystem(const SystemRoot& root, const std::vector<int>& processors,
                         const std::optional<std::filesystem::path>& throttlingFile);

// The processors in this process's affinity mask, in ascending order.
std::vector<int> processorsOfThisProcess();

// One interval of a timeline: what the search did in it and what the machine did beside it.
struct TimelineSample {
  double endSeconds = 0;  // since the timeline began
  double seconds = 0;     // the interval's length
  double divisionsPerSecond = 0;
  std::vector<std::optional<double>> frequencyMHz;  // each usable processor's, at the end
  std::optional<double> meanFrequencyMHz;           // over those that report one
  std::optional<double> stealFraction;              // of the usable processors' time
  // Processors' worth of time the search's own process took: its processor time over the
  // interval.
  std::optional<double> ownProcessors;
  // Processors' worth of time that other programs took on the usable processors.
  std::optional<double> otherProcessors;
  std::optional<std::int64_t> throttledPeriods;  // in the interval
  std::optional<double> throttledSeconds;
  std::optional<double> temperatureCelsius;
};

struct Timeline {
  // The samples' interval: the one asked for, doubled each time the samples were merged.
  double everySeconds = 0;
  double askedEverySeconds = 0;
  std::vector<int> processors;              // the usable processors, whose figures are read
  std::vector<std::string> missingSources;  // each with where it was looked for
  bool frequencyNominal = false;            // SystemReading::frequencyNominal
  std::vector<TimelineSample> samples;
  // Of each pass, in seconds since the timeline began: the first TimelineSampler::kMostSamples.
  std::vector<double> passEnds;
};

// The rate of the last quarter of a timeline against the first, and what moved beside it.
struct TimelineTrend {
  std::size_t samplesCompared = 0;  // in each quarter
  double firstRate = 0;
  double lastRate = 0;
  double rateChange = 0;                  // last over first, minus 1
  std::optional<double> frequencyChange;  // measured only: none for a nominal frequency
  bool frequencyNominal = false;
  std::optional<double> firstSteal;
  std::optional<double> lastSteal;
  std::optional<double> firstOther;
  std::optional<double> lastOther;
  std::optional<double> firstOwn;
  std::optional<double> lastOwn;
  std::optional<double> firstThrottledFraction;  // of the time, where the seconds are known
  std::optional<double> lastThrottledFraction;
  std::size_t processors = 0;  // usable, which other programs' time is a share of
  std::optional<std::int64_t> firstThrottled;
  std::optional<std::int64_t> lastThrottled;

  // A fall in rate beyond this is flagged.
  static constexpr double kFlaggedFall = 0.05;
  bool slowed() const noexcept { return rateChange < -kFlaggedFall; }
  // What moved beside the rate, in its direction, the most: each source's effect on the rate as a
  // fraction (a slower clock's own change, the search's own share of the processors, the share
  // of them other programs, the host or the quota took); nothing below kSmallestMover.
  static constexpr double kSmallestMover = 0.02;
  // "rate -12%, frequency -9%: the processor slowed; steal time 0.0%", the cause named being the
  // largest mover.
  std::string explanation() const;
};

// Merges each two neighbouring samples into one of their joint interval, as though sampled half as
// often: rates and shares weighted by time, counts added, the hottest temperature kept. An odd
// last sample stays as it is.
void mergeSamplePairs(Timeline& timeline);

// Empty with fewer than four samples: too short to have quarters.
std::optional<TimelineTrend> trendOf(const Timeline& timeline);

// Samples the search's rate and the machine's figures every `every`, on a thread of its own that
// sleeps in between, so that it costs the search a few file reads per interval. A timeline that
// reaches `mostSamples` has its samples merged in pairs and samples half as often from then on,
// so a long soak or a short interval takes bounded memory.
class TimelineSampler {
 public:
  using DivisionsSoFar = std::function<std::int64_t()>;

  // `throttlingFile`: the cpu.stat of the group whose CPU quota binds, if one does.
  static constexpr std::size_t kMostSamples = 1024;
  TimelineSampler(std::chrono::duration<double> every, DivisionsSoFar divisionsSoFar,
                  std::vector<int> processors, std::optional<std::filesystem::path> throttlingFile,
                  SystemRoot root = {}, std::size_t mostSamples = kMostSamples);
  TimelineSampler(const TimelineSampler&) = delete;
  TimelineSampler& operator=(const TimelineSampler&) = delete;
  ~TimelineSampler();

  // Stops sampling and returns the timeline, with the last part-interval as a sample when it is at
  // least half an interval long or the only one.
  Timeline finish();
  // A pass of the search has ended, and another may start: a boundary the chart draws.
  void passEnded();

 private:
  using Clock = std::chrono::steady_clock;
  void run(std::stop_token stop);
  void sample(Clock::time_point now);

  std::chrono::duration<double> every_;
  DivisionsSoFar divisionsSoFar_;
  std::optional<std::filesystem::path> throttlingFile_;
  SystemRoot root_;
  std::size_t mostSamples_;
  Clock::time_point startedAt_;
  Clock::time_point lastAt_;
  std::int64_t lastDivisions_ = 0;
  double lastOwnCpuSeconds_ = 0;
  SystemReading lastReading_;
  std::mutex mutex_;  // guards timeline_ and the last figures against finish()
  std::condition_variable_any wake_;
  Timeline timeline_;
  std::jthread thread_;
};

}  // namespace primesearch::measure
