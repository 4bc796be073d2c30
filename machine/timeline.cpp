/*
 * Records how the search's rate and the system around it change over a run, then puts the likely
 * cause of a change into words. TimelineSampler takes a baseline when constructed; its thread then
 * samples at intervals, turning the system's running counters into differences from the previous
 * reading. When the samples reach their limit, neighbours are merged and the interval doubles, so
 * a long run needs no more room. finish() joins the thread before it touches the timeline and
 * gives it away. trendOf() compares the two ends of that timeline, and explanation() names the
 * strongest influence.
 */
#include "machine/timeline.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <new>
#include <numeric>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "concurrency/cpu_quota.hpp"

namespace primesearch::measure {

namespace {

namespace fs = std::filesystem;

// A missing file, an unreadable one and one that does not begin with a number all give an empty
// value, so callers need no separate error path.
std::optional<double> numberIn(const fs::path& file) {
  std::ifstream in(file);
  double value = 0;
  if (in >> value) {
    return value;
  }
  return std::nullopt;
}

// /proc/cpuinfo's "cpu MHz" of each processor, where the kernel offers no cpufreq.
std::vector<std::optional<double>> cpuinfoMHz(const fs::path& proc, const std::vector<int>& cpus) {
  // One place for each entry of `cpus`, in the same order; a processor that cpuinfo gives no
  // figure for keeps an empty place.
  std::vector<std::optional<double>> found(cpus.size());
  std::ifstream cpuinfo(proc / "cpuinfo");
  std::string line;
  // Figures belong to the last "processor" line read. Until there is one, -1 matches no usable
  // processor.
  int processor = -1;
  while (std::getline(cpuinfo, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    // The key ends at the first blank, tab or colon, so "processor\t: 3" gives "processor". "cpu
    // MHz" would be cut to "cpu", which is why it is matched against the whole line below.
    const std::string_view key = std::string_view(line).substr(0, line.find_first_of(" \t:"));
    const std::string value = line.substr(colon + 1);
    if (key == "processor") {
      processor = std::atoi(value.c_str());
    } else if (line.rfind("cpu MHz", 0) == 0) {
      const auto at = std::find(cpus.begin(), cpus.end(), processor);
      if (at != cpus.end()) {
        found[static_cast<std::size_t>(at - cpus.begin())] = std::atof(value.c_str());
      }
    }
  }
  return found;
}

// Uses one source for all processors: a single readable cpufreq file is enough to choose cpufreq,
// and processors without one stay empty. Measured and nominal figures are thus not mixed in one
// reading.
void readFrequencies(const SystemRoot& root, const std::vector<int>& cpus, SystemReading& reading) {
  std::vector<std::optional<double>> found;
  bool any = false;
  for (const int cpu : cpus) {
    const std::optional<double> kHz = numberIn(
        root.sys / fmt::format("devices/system/cpu/cpu{}", cpu) / "cpufreq/scaling_cur_freq");
    // cpufreq reports kHz: 2400000 becomes 2400 MHz.
    found.push_back(kHz ? std::optional<double>(*kHz / 1000) : std::nullopt);
    any = any || kHz.has_value();
  }
  if (any) {
    reading.frequencyMHz = std::move(found);
    return;
  }
  reading.frequencyMHz = cpuinfoMHz(root.proc, cpus);
  // Set only when cpuinfo gave at least one figure. trendOf() then draws no frequency change from
  // these values.
  reading.frequencyNominal = std::any_of(reading.frequencyMHz.begin(), reading.frequencyMHz.end(),
                                         [](const std::optional<double>& mhz) { return mhz; });
}

// The usable processors' lines of /proc/stat, in clock ticks: busy and stolen time.
void readProcessorTimes(const SystemRoot& root, const std::vector<int>& cpus,
                        SystemReading& reading) {
  std::ifstream stat(root.proc / "stat");
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (!stat || ticksPerSecond <= 0) {
    return;
  }
  double busy = 0;
  double steal = 0;
  std::size_t seen = 0;
  std::string line;
  while (std::getline(stat, line)) {
    // Skips the line that sums all processors, "cpu " with a blank in fourth place, and keeps
    // "cpu0", "cpu1" and so on. Counting the sum too would double the figures.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') {
      continue;
    }
    // Dropping "cpu" leaves the number as the first field: "cpu12 345 ..." reads as processor 12
    // with 345 user ticks.
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    // user nice system idle iowait irq softirq steal
    std::array<double, 8> ticks{};
    fields >> cpu;
    for (double& value : ticks) {
      fields >> value;
    }
    // A line with fewer than eight figures puts the stream in a failed state and is left out, as
    // is a processor outside `cpus`.
    if (!fields || std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) {
      continue;
    }
    // Idle and iowait (3 and 4) are not work. Steal (7) is kept apart, because it is time this
    // system did not get.
    busy += ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6];
    steal += ticks[7];
    ++seen;
  }
  // Leaves both figures empty rather than zero, so that missingSources() can tell an absent source
  // from a quiet one.
  if (seen == 0) {
    return;
  }
  // Running totals, not rates: at 100 ticks a second, 250 ticks are 2.5 s. sample() takes the
  // difference of two readings.
  reading.busySeconds = busy / static_cast<double>(ticksPerSecond);
  reading.stealSeconds = steal / static_cast<double>(ticksPerSecond);
}

// The highest plausible temperature of the thermal zones; hwmon sensors are looked at only when no
// zone gave one.
std::optional<double> hottest(const SystemRoot& root) {
  std::optional<double> most;
  // 61500 counts as 61.5 degrees. A reading of -50 degrees or lower is ignored, so a zone that
  // gives only such values does not keep hwmon from being tried.
  auto consider = [&most](const fs::path& file) {
    // Both interfaces give millidegrees Celsius.
    if (const std::optional<double> milli = numberIn(file); milli && *milli > -50000) {
      most = std::max(most.value_or(*milli / 1000), *milli / 1000);
    }
  };
  // With an error code, opening a directory that does not exist gives an empty range instead of an
  // exception.
  std::error_code error;
  for (const auto& zone : fs::directory_iterator(root.sys / "class/thermal", error)) {
    if (zone.path().filename().string().rfind("thermal_zone", 0) == 0) {
      consider(zone.path() / "temp");
    }
  }
  if (most) {
    return most;
  }
  for (const auto& monitor : fs::directory_iterator(root.sys / "class/hwmon", error)) {
    std::error_code inner;
    for (const auto& sensor : fs::directory_iterator(monitor.path(), inner)) {
      const std::string name = sensor.path().filename().string();
      if (name.rfind("temp", 0) == 0 && name.ends_with("_input")) {
        consider(sensor.path());
      }
    }
  }
  return most;
}

std::optional<double> meanOf(const std::vector<std::optional<double>>& values) {
  double sum = 0;
  std::size_t count = 0;
  for (const std::optional<double>& value : values) {
    if (value) {
      sum += *value;
      ++count;
    }
  }
  return count == 0 ? std::nullopt : std::optional<double>(sum / static_cast<double>(count));
}

// Needs both readings: a source that appears or vanishes between two samples gives no figure for
// that interval, rather than its whole running total.
template <typename T>
std::optional<T> difference(const std::optional<T>& later, const std::optional<T>& earlier) {
  if (!later || !earlier) {
    return std::nullopt;
  }
  return *later - *earlier;
}

// The constructor asks this of the first reading only, so the list tells what was absent at the
// start, not what failed later.
std::vector<std::string> missingSources(const SystemReading& reading) {
  std::vector<std::string> missing;
  if (!meanOf(reading.frequencyMHz)) {
    missing.emplace_back(
        "processor frequency (no cpufreq scaling_cur_freq, no MHz in /proc/cpuinfo)");
  }
  if (!reading.stealSeconds) {
    missing.emplace_back("steal time (no per-processor lines in /proc/stat)");
  }
  if (!reading.throttledPeriods) {
    missing.emplace_back("CPU quota throttling (no CPU quota, or no cpu.stat beside it)");
  }
  if (!reading.temperatureCelsius) {
    missing.emplace_back("temperature (no thermal zone or hwmon sensor)");
  }
  return missing;
}

// The mean of `figure` over samples [from, to), of those that have it.
template <typename Figure>
std::optional<double> meanOver(const std::vector<TimelineSample>& samples, std::size_t from,
                               std::size_t to, Figure figure) {
  // An empty range, or one where no sample has the figure, gives no mean. Samples count equally
  // here, whatever their length.
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t index = from; index < to; ++index) {
    if (const auto value = figure(samples[index])) {
      sum += static_cast<double>(*value);
      ++count;
    }
  }
  return count == 0 ? std::nullopt : std::optional<double>(sum / static_cast<double>(count));
}

std::string signedPercent(double fraction) { return fmt::format("{:+.0f}%", fraction * 100); }

}  // namespace

// User and system time of all the process's threads together, the sampler's own included. sample()
// subtracts it from the busy time of the processors, so it has to cover the whole process.
double ownCpuSeconds() noexcept {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each source is read independently and leaves its fields empty when it is absent, so one missing
// file does not cost the others.
SystemReading readSystem(const SystemRoot& root, const std::vector<int>& processors,
                         const std::optional<std::filesystem::path>& throttlingFile) {
  SystemReading reading;
  readFrequencies(root, processors, reading);
  readProcessorTimes(root, processors, reading);
  if (throttlingFile) {
    if (const std::optional<Throttling> throttling = readThrottling(*throttlingFile)) {
      reading.throttledPeriods = throttling->throttledPeriods;
      reading.throttledSeconds = throttling->throttledSeconds;
    }
  }
  reading.temperatureCelsius = hottest(root);
  return reading;
}

// Gives an empty list when the mask cannot be read. Later code allows for that: no line of
// /proc/stat matches then, and explanation() divides by at least 1.
std::vector<int> processorsOfThisProcess() {
  std::vector<int> processors;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(static_cast<std::size_t>(cpu), &mask)) {
        processors.push_back(cpu);
      }
    }
  }
  return processors;
}

namespace {

// A source beside the rate, and its effect on the rate as a fraction.
struct Mover {
  // Negative when the source would lower the rate: -0.1 stands for a rate a tenth lower. Every
  // source is brought to this scale so that their sizes can be compared.
  double effect;
  const char* fell;  // the cause when the rate fell with it, and when it rose
  const char* rose;
};

// Takes the earlier value first, the reverse of difference(); swapping the arguments would turn a
// cause into its opposite.
std::optional<double> changeOf(const std::optional<double>& first,
                               const std::optional<double>& last) {
  if (!first || !last) {
    return std::nullopt;
  }
  return *last - *first;
}

}  // namespace

// Turns each source that has figures into a Mover, names the strongest one that points the same
// way as the rate, and then appends the figures themselves, so that a reader can judge the choice.
std::string TimelineTrend::explanation() const {
  std::string text = "rate " + signedPercent(rateChange);
  if (frequencyChange) {
    text += ", frequency " + signedPercent(*frequencyChange);
  } else if (frequencyNominal) {
    text += ", frequency nominal (from /proc/cpuinfo, not measured)";
  }
  const double usable = static_cast<double>(std::max<std::size_t>(processors, 1));
  std::vector<Mover> movers;
  if (frequencyChange) {
    movers.push_back({*frequencyChange, "the processor slowed", "the processor sped up"});
  }
  // The ratio of processors used: from 8 to 6 gives 6 / 8 - 1 = -0.25. A first share of zero has
  // no ratio and is left out.
  if (firstOwn && lastOwn && *firstOwn > 0) {
    movers.push_back({*lastOwn / *firstOwn - 1, "the search's own share of the processors fell",
                      "the search's own share of the processors grew"});
  }
  // More throttling lowers the rate, hence the minus sign: from 5% of the time to 20% gives -0.15.
  if (const std::optional<double> more = changeOf(firstThrottledFraction, lastThrottledFraction)) {
    movers.push_back(
        {-*more, "the CPU quota throttled the search", "the CPU quota throttled the search less"});
  } else if (lastThrottled.value_or(0) > firstThrottled.value_or(0)) {
    // Throttled periods without their length: the whole fall may be the quota's.
    movers.push_back({-std::abs(rateChange), "the CPU quota throttled the search", ""});
  }
  // Steal is already a fraction of all usable processors' time, so its change needs no scaling.
  if (const std::optional<double> more = changeOf(firstSteal, lastSteal)) {
    movers.push_back({-*more, "the host gave processor time to other guests",
                      "the host gave back processor time from other guests"});
  }
  // Counted in processors, so it is divided by the usable ones: two more processors taken out of 8
  // give -0.25.
  if (const std::optional<double> more = changeOf(firstOther, lastOther)) {
    movers.push_back({-*more / usable, "other programs took processor time",
                      "other programs gave processor time back"});
  }
  // The largest in the rate's own direction; on a tie, the first listed.
  const Mover* largest = nullptr;
  for (const Mover& mover : movers) {
    // A rate that did not change is treated as a rise. With the rate down, a mover above zero is
    // passed over however large it is, since it cannot explain a fall.
    const bool sameWay = rateChange < 0 ? mover.effect < 0 : mover.effect > 0;
    if (sameWay && std::abs(mover.effect) >= kSmallestMover &&
        (largest == nullptr || std::abs(mover.effect) > std::abs(largest->effect))) {
      largest = &mover;
    }
  }
  if (largest != nullptr && *(rateChange < 0 ? largest->fell : largest->rose) != '\0') {
    text += std::string(": ") + (rateChange < 0 ? largest->fell : largest->rose);
  } else {
    text += ": nothing measured beside it moved";
  }
  // Steal and throttling are given as they were at the end of the run; the two processor shares
  // show both ends.
  if (lastSteal) {
    text += fmt::format("; steal time {:.1f}%", *lastSteal * 100);
  }
  if (firstOwn && lastOwn) {
    text += fmt::format("; the search {:.2f} -> {:.2f} processors", *firstOwn, *lastOwn);
  }
  if (firstOther && lastOther) {
    text += fmt::format("; other programs {:.2f} -> {:.2f} processors", *firstOther, *lastOther);
  }
  if (lastThrottled.value_or(0) > 0) {
    text += fmt::format("; throttled in {} periods a sample", *lastThrottled);
  }
  return text;
}

std::optional<TimelineTrend> trendOf(const Timeline& timeline) {
  const std::vector<TimelineSample>& samples = timeline.samples;
  // With fewer than four samples a quarter would be empty, and the rate means dereferenced below
  // would have no value.
  if (samples.size() < 4) {
    return std::nullopt;
  }
  // Rounded down: of 10 samples, the first two are compared with the last two, and the six between
  // are left out.
  const std::size_t quarter = samples.size() / 4;
  const std::size_t lastFrom = samples.size() - quarter;
  auto first = [&](auto figure) { return meanOver(samples, 0, quarter, figure); };
  auto last = [&](auto figure) { return meanOver(samples, lastFrom, samples.size(), figure); };
  auto rate = [](const TimelineSample& s) { return std::optional(s.divisionsPerSecond); };
  auto frequency = [](const TimelineSample& s) { return s.meanFrequencyMHz; };
  auto steal = [](const TimelineSample& s) { return s.stealFraction; };
  auto other = [](const TimelineSample& s) { return s.otherProcessors; };
  auto own = [](const TimelineSample& s) { return s.ownProcessors; };
  auto throttledFraction = [](const TimelineSample& s) {
    // Divided by the sample's own length because samples may differ in length, the last one above
    // all; throttled seconds alone would not compare.
    return s.throttledSeconds && s.seconds > 0 ? std::optional(*s.throttledSeconds / s.seconds)
                                               : std::nullopt;
  };
  auto throttled = [](const TimelineSample& s) { return s.throttledPeriods; };

  TimelineTrend trend;
  trend.samplesCompared = quarter;
  trend.firstRate = *first(rate);
  trend.lastRate = *last(rate);
  // A first quarter without any divisions has no ratio, so the change is given as 0 instead of a
  // division by zero.
  trend.rateChange = trend.firstRate > 0 ? trend.lastRate / trend.firstRate - 1 : 0;
  const std::optional<double> firstFrequency = first(frequency);
  const std::optional<double> lastFrequency = last(frequency);
  trend.frequencyNominal = timeline.frequencyNominal;
  // A nominal figure says nothing about the speed the processor ran at, so it yields no change and
  // no Mover.
  if (firstFrequency && lastFrequency && *firstFrequency > 0 && !timeline.frequencyNominal) {
    trend.frequencyChange = *lastFrequency / *firstFrequency - 1;
  }
  trend.firstSteal = first(steal);
  trend.lastSteal = last(steal);
  trend.firstOther = first(other);
  trend.lastOther = last(other);
  trend.firstOwn = first(own);
  trend.lastOwn = last(own);
  trend.firstThrottledFraction = first(throttledFraction);
  trend.lastThrottledFraction = last(throttledFraction);
  trend.processors = timeline.processors.size();
  if (const std::optional<double> value = first(throttled)) {
    // Adding a half before the cut rounds to the nearest whole: a mean of 2.6 periods becomes 3,
    // one of 2.4 becomes 2.
    trend.firstThrottled = static_cast<std::int64_t>(*value + 0.5);
  }
  if (const std::optional<double> value = last(throttled)) {
    trend.lastThrottled = static_cast<std::int64_t>(*value + 0.5);
  }
  return trend;
}

// Takes every baseline before the thread exists, so the first sample has something to differ from.
// A sample limit below 2 is raised to 2: merging a single sample frees no place, and the interval
// would double after each one.
TimelineSampler::TimelineSampler(std::chrono::duration<double> every, DivisionsSoFar divisionsSoFar,
                                 std::vector<int> processors,
                                 std::optional<std::filesystem::path> throttlingFile,
                                 SystemRoot root, std::size_t mostSamples)
    : every_(every),
      divisionsSoFar_(std::move(divisionsSoFar)),
      throttlingFile_(std::move(throttlingFile)),
      root_(std::move(root)),
      mostSamples_(std::max<std::size_t>(mostSamples, 2)) {
  timeline_.everySeconds = every.count();
  timeline_.askedEverySeconds = every.count();
  timeline_.processors = std::move(processors);
  // Comes after the processors have been moved into timeline_, because the reading covers exactly
  // that list.
  lastReading_ = readSystem(root_, timeline_.processors, throttlingFile_);
  timeline_.missingSources = missingSources(lastReading_);
  timeline_.frequencyNominal = lastReading_.frequencyNominal;
  lastOwnCpuSeconds_ = ownCpuSeconds();
  lastDivisions_ = divisionsSoFar_();
  startedAt_ = lastAt_ = Clock::now();
  try {
    // Started last, since run() may use any of the fields set above as soon as the thread exists.
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  } catch (const std::system_error& error) {
    // The search matters more than its timeline: without a thread of its own, the timeline has
    // the one interval from start to finish.
    timeline_.missingSources.insert(
        timeline_.missingSources.begin(),
        fmt::format("samples between the start and the end (no thread for the sampler: {})",
                    error.code().message()));
  }
}

TimelineSampler::~TimelineSampler() = default;

// Holds the mutex except while it waits, so passEnded() on another thread gets in between samples
// and waits at most for the one being taken, with any merge after it.
void TimelineSampler::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  Clock::time_point next = startedAt_ + std::chrono::duration_cast<Clock::duration>(every_);
  for (;;) {
    // Woken early only by a stop request.
    wake_.wait_until(lock, stop, next, [] { return false; });
    // The unfinished interval is not sampled here; finish() decides whether it is long enough to
    // count.
    if (stop.stop_requested()) {
      return;
    }
    sample(Clock::now());
    if (timeline_.samples.size() >= mostSamples_) {
      // The merge doubles timeline_.everySeconds and the next line doubles every_; the two must
      // stay in step. With a limit of 600, 600 samples of 1 s become 300 of 2 s, and sampling goes
      // on every 2 s.
      mergeSamplePairs(timeline_);
      every_ *= 2;
    }
    // Intervals keep to the timeline's own clock, whatever a sample took; a sampler that fell
    // behind (reading the system took longer than an interval) skips the moments it missed, so
    // that a sample stands for a whole number of intervals.
    const auto every = std::chrono::duration_cast<Clock::duration>(every_);
    const Clock::time_point now = Clock::now();
    // Moves on by at least one interval. With 1 s intervals, if `next` was 5.0 s and the work
    // ended at 7.3 s, it steps through 6 and 7 to 8.0 s.
    do {
      next += every;
    } while (next <= now);
  }
}

// Called by run() with the mutex held, or by finish() once the thread is gone, so no two calls
// overlap. It adds one sample for the time since lastAt_.
void TimelineSampler::sample(Clock::time_point now) {
  const SystemReading reading = readSystem(root_, timeline_.processors, throttlingFile_);
  const double ownCpu = ownCpuSeconds();
  const std::int64_t divisions = divisionsSoFar_();
  const double seconds = std::chrono::duration<double>(now - lastAt_).count();
  // Returns before the baselines move, so whatever happened since the last sample is counted in
  // the next one.
  if (seconds <= 0) {
    return;
  }
  TimelineSample sample;
  sample.endSeconds = std::chrono::duration<double>(now - startedAt_).count();
  sample.seconds = seconds;
  sample.divisionsPerSecond = static_cast<double>(divisions - lastDivisions_) / seconds;
  sample.frequencyMHz = reading.frequencyMHz;
  sample.meanFrequencyMHz = meanOf(reading.frequencyMHz);
  // Zero when the processor list is empty, but then no steal time was read either, and the
  // division below is not reached.
  const double processorSeconds = seconds * static_cast<double>(timeline_.processors.size());
  if (const std::optional<double> steal =
          difference(reading.stealSeconds, lastReading_.stealSeconds)) {
    // On 4 processors over 2 s there are 8 processor-seconds; 0.4 stolen seconds make 0.05. The
    // clamp absorbs the coarseness of tick counts.
    sample.stealFraction = std::clamp(*steal / processorSeconds, 0.0, 1.0);
  }
  // The busy time includes the search, so its own use is taken off: 7.5 s busy less 6 s own, over
  // 1 s, leaves 1.5 processors for other programs.
  if (const std::optional<double> busy =
          difference(reading.busySeconds, lastReading_.busySeconds)) {
    // The kernel counts in clock ticks, so a quiet interval may read a little below our own use.
    sample.otherProcessors = std::max(0.0, (*busy - (ownCpu - lastOwnCpuSeconds_)) / seconds);
  }
  sample.ownProcessors = (ownCpu - lastOwnCpuSeconds_) / seconds;
  sample.throttledPeriods = difference(reading.throttledPeriods, lastReading_.throttledPeriods);
  sample.throttledSeconds = difference(reading.throttledSeconds, lastReading_.throttledSeconds);
  sample.temperatureCelsius = reading.temperatureCelsius;
  timeline_.samples.push_back(std::move(sample));
  // All four baselines move together. One left behind would count its interval again in the next
  // sample and set it against a different span.
  lastReading_ = reading;
  lastOwnCpuSeconds_ = ownCpu;
  lastDivisions_ = divisions;
  lastAt_ = now;
}

namespace {

// The time-weighted mean of two samples' figure, where both have it.
std::optional<double> weighted(const std::optional<double>& first, double firstSeconds,
                               const std::optional<double>& second, double secondSeconds) {
  // A figure that only one sample has is taken as it stands. With both, 100 over 1 s and 40 over 3
  // s give (100 + 120) / 4 = 55.
  if (!first || !second) {
    return first ? first : second;
  }
  return (*first * firstSeconds + *second * secondSeconds) / (firstSeconds + secondSeconds);
}

// For amounts that add up over time, such as throttled periods, where a mean would lose half of
// them.
template <typename T>
std::optional<T> sum(const std::optional<T>& first, const std::optional<T>& second) {
  if (!first || !second) {
    return first ? first : second;
  }
  return *first + *second;
}

// `first` must come directly before `second`: the result ends where `second` ends and spans both
// lengths.
TimelineSample merged(const TimelineSample& first, const TimelineSample& second) {
  const double a = first.seconds;
  const double b = second.seconds;
  TimelineSample both;
  both.endSeconds = second.endSeconds;
  both.seconds = a + b;
  // Weighting by time keeps the number of divisions: the merged rate times the merged length
  // equals the sum of the two samples' own products.
  both.divisionsPerSecond = *weighted(first.divisionsPerSecond, a, second.divisionsPerSecond, b);
  // Starts from the later sample's list, so processors beyond the end of the earlier list keep
  // their later figure.
  both.frequencyMHz = second.frequencyMHz;
  for (std::size_t processor = 0;
       processor < both.frequencyMHz.size() && processor < first.frequencyMHz.size(); ++processor) {
    both.frequencyMHz[processor] =
        weighted(first.frequencyMHz[processor], a, second.frequencyMHz[processor], b);
  }
  both.meanFrequencyMHz = weighted(first.meanFrequencyMHz, a, second.meanFrequencyMHz, b);
  both.stealFraction = weighted(first.stealFraction, a, second.stealFraction, b);
  both.ownProcessors = weighted(first.ownProcessors, a, second.ownProcessors, b);
  both.otherProcessors = weighted(first.otherProcessors, a, second.otherProcessors, b);
  both.throttledPeriods = sum(first.throttledPeriods, second.throttledPeriods);
  both.throttledSeconds = sum(first.throttledSeconds, second.throttledSeconds);
  // Keeps the hotter of the two, so that a short peak is not averaged away by repeated merging.
  both.temperatureCelsius =
      first.temperatureCelsius && second.temperatureCelsius
          ? std::max(first.temperatureCelsius, second.temperatureCelsius)
          : (first.temperatureCelsius ? first.temperatureCelsius : second.temperatureCelsius);
  return both;
}

}  // namespace

void mergeSamplePairs(Timeline& timeline) {
  std::vector<TimelineSample>& samples = timeline.samples;
  std::size_t kept = 0;
  for (std::size_t index = 0; index < samples.size(); index += 2, ++kept) {
    // Merges in place: `kept` does not run ahead of `index`, so no sample is overwritten before it
    // is read. An odd last one is carried over with its own length, so 5 samples become 3.
    samples[kept] =
        index + 1 < samples.size() ? merged(samples[index], samples[index + 1]) : samples[index];
  }
  samples.resize(kept);
  timeline.everySeconds *= 2;
}

// May be called while the sampler's thread runs, hence the lock. Once kMostSamples boundaries are
// stored, later ones are dropped.
void TimelineSampler::passEnded() {
  const std::lock_guard lock(mutex_);
  if (timeline_.passEnds.size() >= kMostSamples) {
    return;
  }
  try {
    // Counted from startedAt_, like a sample's endSeconds, so boundaries and samples share one
    // time axis.
    timeline_.passEnds.push_back(std::chrono::duration<double>(Clock::now() - startedAt_).count());
  } catch (const std::bad_alloc&) {
    // A boundary is only drawn; without room for it, the chart goes without.
  }
}

// Meant to be called once, at the end of the search, since it moves the timeline out. After the
// join no other thread samples, so it works without the mutex.
Timeline TimelineSampler::finish() {
  // Wakes the thread out of its wait at once. If no thread could be started, this does nothing and
  // joinable() is false.
  thread_.request_stop();
  if (thread_.joinable()) {
    thread_.join();
  }
  const Clock::time_point now = Clock::now();
  // A remainder under half an interval is too short for a steady rate and is dropped: at 10 s
  // intervals, 4 s are left out and 6 s are sampled. A run with no sample yet takes it whatever
  // its length.
  if (std::chrono::duration<double>(now - lastAt_) >= every_ / 2 || timeline_.samples.empty()) {
    sample(now);
  }
  return std::move(timeline_);
}

}  // namespace primesearch::measure
