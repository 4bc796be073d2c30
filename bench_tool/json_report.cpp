/*
 * Turns a BenchReport into one JSON document. toJson first builds the array of runs, then the
 * fixed parts around it (context, settings, one core's rate, summary, verdict), and last adds the
 * sweep, soak, timeline and signal where the report has them. The helpers before it each render
 * one part. Absence is told in two ways that readers must keep apart: a quota, counter or reading
 * that is not there is null under its key, while a part that does not apply has no key at all. The
 * report is only read, and writing the document out is left to the caller.
 */
#include <map>
#include <string>

#include "bench_tool/report.hpp"
#include "measure/verdict.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;

namespace {

// Figures a source could not give are null, so that a missing reading is never taken for zero.
template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
  // Both arms are made json because a number and a bare nullptr have no common type for the
  // conditional to yield.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json timelineJson(const Timeline& timeline) {
  using nlohmann::json;
  // An explicit array, since a default json value is null: a timeline without samples then gives
  // [] and not null.
  json samples = json::array();
  for (const TimelineSample& sample : timeline.samples) {
    // A missing reading still takes its place as null, so the entries after it do not shift:
    // readings of 3400, none and 3600 become [3400.0, null, 3600.0].
    json frequencies = json::array();
    for (const std::optional<double>& mhz : sample.frequencyMHz) {
      frequencies.push_back(orNull(mhz));
    }
    samples.push_back({{"end_seconds", sample.endSeconds},
                       {"interval_seconds", sample.seconds},
                       {"divisions_per_second", sample.divisionsPerSecond},
                       {"frequency_mhz", frequencies},
                       {"mean_frequency_mhz", orNull(sample.meanFrequencyMHz)},
                       {"steal_fraction", orNull(sample.stealFraction)},
                       {"other_programs_processors", orNull(sample.otherProcessors)},
                       {"throttled_periods", orNull(sample.throttledPeriods)},
                       {"throttled_seconds", orNull(sample.throttledSeconds)},
                       {"temperature_celsius", orNull(sample.temperatureCelsius)}});
  }
  json document = {{"sample_every_seconds", timeline.everySeconds},
                   {"processors", timeline.processors},
                   {"missing_sources", timeline.missingSources},
                   {"samples", samples}};
  // With no trend to be had from the samples, the five keys below are left out together, not set
  // to null. A reader must therefore look for one of them before using any.
  if (const std::optional<TimelineTrend> trend = trendOf(timeline)) {
    document["first_quarter_divisions_per_second"] = trend->firstRate;
    document["last_quarter_divisions_per_second"] = trend->lastRate;
    document["rate_change_fraction"] = trend->rateChange;
    document["slowed"] = trend->slowed();
    document["explanation"] = trend->explanation();
  }
  return document;
}

nlohmann::json cpuQuotaJson(const std::optional<CpuQuota>& quota) {
  // No quota gives null for the whole object, so the key cpu_quota stays in the context either
  // way.
  if (!quota) {
    return nullptr;
  }
  return {{"processors", quota->processors},
          {"file", quota->file.string()},
          {"stat_file", quota->statFile.string()}};
}

nlohmann::json throttlingJson(const std::optional<Throttling>& throttling) {
  // Null says that the run has no throttling counters. A run that has them and was never throttled
  // gives an object with zeros instead, and the two must stay distinct.
  if (!throttling) {
    return nullptr;
  }
  return {{"periods", throttling->periods},
          {"throttled_periods", throttling->throttledPeriods},
          {"throttled_seconds", throttling->throttledSeconds}};
}

}  // namespace

nlohmann::json toJson(const BenchReport& report) {
  using nlohmann::json;
  const MachineContext& context = report.context;
  auto percentiles = [](const Percentiles& figures) {
    return json{
        {"p50", figures.p50}, {"p90", figures.p90}, {"p99", figures.p99}, {"max", figures.max}};
  };
  auto spread = [](const Spread& figures) {
    return json{{"median", figures.median},
                {"min", figures.min},
                {"max", figures.max},
                {"mean", figures.mean},
                {"stddev", figures.stddev}};
  };
  // One element a run, in the report's order. The array is complete before the document is built,
  // because the document takes a copy of it.
  json runs = json::array();
  for (const RunFigures& run : report.runs) {
    json threads = json::array();
    for (const ThreadFigures& thread : run.threads) {
      threads.push_back({{"checks", thread.checks},
                         {"divisions", thread.divisions},
                         {"busy_seconds", thread.busySeconds},
                         {"efficiency", thread.efficiency}});
    }
    // The run's word and its detailed verification both come from this one Verdict. The verdict at
    // the top level of the document is a separate one, from report.passed().
    const Verdict& verdict = run.verdict;
    runs.push_back({
        {"wall_seconds", run.wallSeconds},
        {"cpu_seconds", run.cpuSeconds},
        {"candidates", run.candidates},
        {"primes", run.primes},
        {"divisions", run.divisions},
        {"divisions_per_second", run.divisionsPerSecond},
        {"efficiency", run.efficiency},
        {"cpu_throttling", throttlingJson(run.throttling)},
        {"workers", threads},
        {"check_seconds", percentiles(run.checkSeconds)},
        {"channel_wait_seconds", percentiles(run.channelWaitSeconds)},
        {"drains", run.drains},
        {"longest_poll_gap_seconds", run.longestPollGapSeconds},
        {"poll_gaps_over_50us", run.pollGapsOver50us},
        {"verify_seconds", run.verifySeconds},
        {"interrupted", run.interrupted},
        {"reached", run.reached},
        {"verdict", verdictWord(verdict.passed())},
        {"verification", verificationJson(verdict)},
    });
  }
  // nlohmann takes a braced list for an object when every element is a pair starting with a
  // string, and for an array otherwise. A part with a single key therefore needs both pairs of
  // braces: one_core written with one pair would become the array ["divisions_per_second", rate].
  // The summary's three spreads are worked out here from the runs, each by naming the RunFigures
  // member to gather.
  json document = {
      {"schema_version", 1},
      {"program", {{"name", "primesearch-bench"}, {"version", context.version}}},
      {"context",
       {{"cpu_model", context.cpuModel},
        {"processors_online", context.processorsOnline},
        {"processors_allowed", context.processorsAllowed},
        {"processors_usable", context.processorsUsable},
        {"cpu_quota", cpuQuotaJson(context.cpuQuota)},
        {"path", report.path},
        {"path_reason", report.pathReason},
        {"instruction_sets", context.instructionSets},
        {"kernel", context.kernel},
        {"compiler", context.compiler},
        {"build_type", context.buildType},
        {"load_average", context.loadAverage},
        {"warnings", context.warnings}}},
      {"settings",
       {{"limit", report.limit},
        {"task_limit", report.taskLimit},
        {"progress_interval", report.progressInterval},
        {"workers", report.workers},
        {"repetitions", report.repetitions}}},
      {"one_core", {{"divisions_per_second", report.oneCoreDivisionsPerSecond}}},
      {"runs", runs},
      {"summary",
       {{"wall_seconds", spread(spreadOfRuns(report, &RunFigures::wallSeconds))},
        {"divisions_per_second", spread(spreadOfRuns(report, &RunFigures::divisionsPerSecond))},
        {"efficiency", spread(spreadOfRuns(report, &RunFigures::efficiency))}}},
      {"verdict", verdictWord(report.passed())},
  };
  // The key sweep exists only when there are points, so a reader can tell a sweep from other
  // reports by its presence.
  if (!report.sweep.empty()) {
    json sweep = json::array();
    for (const SweepPoint& point : report.sweep) {
      // Only the median, least and greatest wall time go in here, so the spread helper, which adds
      // the mean and standard deviation, is not used.
      sweep.push_back({{"workers", point.threads},
                       {"wall_seconds",
                        {{"median", point.wallSeconds.median},
                         {"min", point.wallSeconds.min},
                         {"max", point.wallSeconds.max}}},
                       {"divisions_per_second", point.divisionsPerSecond},
                       {"speedup", point.speedup},
                       {"efficiency", point.efficiency}});
    }
    document["sweep"] = sweep;
  }
  if (report.soak) {
    json errors = json::array();
    // Keyed by text because JSON object keys are strings: a map with integer keys would be written
    // as an array of pairs.
    std::map<std::string, std::int64_t> byProcessor;
    for (const SoakError& error : report.soak->errors) {
      // True stands for prime in both flags, so expected true with given false reads as a prime
      // that was called composite.
      errors.push_back({{"candidate", error.candidate},
                        {"expected", error.expected ? "prime" : "composite"},
                        {"given", error.given ? "prime" : "composite"},
                        {"path", error.path},
                        {"worker", error.worker},
                        {"processor", error.processor}});
      // A processor's first error creates its count at zero before adding one. Errors on
      // processors 3, 5 and 3 give {"3": 2, "5": 1}, and a processor without errors is not listed.
      ++byProcessor[std::to_string(error.processor)];
    }
    document["soak"] = {{"duration_seconds", report.soak->durationSeconds},
                        {"verified_each_check", report.soak->verifiedEachCheck},
                        {"passes", report.soak->passes},
                        {"checks", report.soak->checks},
                        {"errors", errors},
                        {"errors_by_processor", byProcessor}};
  }
  // Whether a timeline is worth reporting is settled before this point: one that the report holds
  // is written however few its samples.
  if (report.timeline) {
    document["timeline"] = timelineJson(*report.timeline);
  }
  // Zero means that no signal ended the work, and then the key is absent. The interrupted flag of
  // each run is kept apart from this.
  if (report.interruptedBy != 0) {
    document["interrupted_by_signal"] = report.interruptedBy;
  }
  return document;
}

}  // namespace primesearch::bench
