/*
 * Builds the JSON form of a BenchReport. toJson lays out the top-level object and hands its larger
 * sections to helpers, which read the record through const references and return finished values,
 * so they share no state. The machine's topology is passed down from the report's context to turn
 * processor numbers into places. A reading missing from a section of fixed shape is written as
 * null, while the optional top-level sections (sweep, soak, timeline) are left out, so a reader of
 * the document must allow for both.
 */
#include <map>
#include <string>

#include "bench_tool/bench_run.hpp"
#include "bench_tool/reports/report.hpp"
#include "measure/report_sections.hpp"
#include "measure/verdict.hpp"
#include "report/report_keys.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;
namespace keys = primesearch::measure::report_keys;
using nlohmann::json;

// One function per section of the document, so that a new figure goes beside its kin.

namespace {

// An empty optional means the run had no CPU quota and gives null. A quota that took nothing still
// gives an object, with zeros in it.
json throttlingJson(const std::optional<Throttling>& throttling) {
  if (!throttling) {
    return nullptr;
  }
  // nlohmann/json takes a braced list for an object only when every element is a two-element list
  // that opens with a string. One entry without its key would turn the whole section into an
  // array, here and in the other sections built this way.
  return {{"periods", throttling->periods},
          {"throttled_periods", throttling->throttledPeriods},
          {"throttled_seconds", throttling->throttledSeconds}};
}

json contextJson(const BenchReport& report) {
  return reportContext(report.context, report.identity, report.path, report.pathReason);
}

json settingsJson(const BenchReport& report) {
  return {{keys::kLimit, report.limit},
          {keys::kTaskLimit, report.taskLimit},
          {"progress_interval_primes", report.progressInterval},
          {keys::kWorkersBesideDriver, report.workers},
          {"pin", nameOf(report.pin)},
          {keys::kRepetitions, report.repetitions}};
}

// Where a processor sits; null where the system does not say.
json placeJson(const Topology& topology, int processor) {
  const ProcessorPlace* place = topology.place(processor);
  if (place == nullptr) {
    return nullptr;
  }
  return {{"package", place->package},
          {"core", place->core},
          {"siblings", place->siblings},
          {"numa_node", place->node}};
}

json threadJson(const ThreadFigures& thread, const Topology& topology) {
  // Both pin keys start as null, so they are present for every thread, and a thread left unpinned
  // (-1) differs in value, not in shape.
  json figures = {{"checks", thread.checks},
                  {keys::kDivisions, thread.divisions},
                  {"busy_seconds", thread.busySeconds},
                  {keys::kEfficiencyFraction, thread.efficiency},
                  {"pinned_processor", nullptr},
                  {"pinned_place", nullptr}};
  // Processor 0 is a real processor, so the test is for a negative number and not for zero.
  if (thread.pinnedProcessor >= 0) {
    figures["pinned_processor"] = thread.pinnedProcessor;
    figures["pinned_place"] = placeJson(topology, thread.pinnedProcessor);
  }
  return figures;
}

json runJson(const RunFigures& run, const Topology& topology) {
  json threads = json::array();
  for (const ThreadFigures& thread : run.threads) {
    // No index is written with a thread: its position is what identifies it, so the order of
    // run.threads, the driver first, has to be kept.
    threads.push_back(threadJson(thread, topology));
  }
  return {
      {keys::kWallSeconds, run.wallSeconds},
      {"cpu_seconds", run.cpuSeconds},
      {"candidates", run.candidates},
      {"primes", run.primes},
      {keys::kDivisions, run.divisions},
      {keys::kDivisionsPerSecond, run.divisionsPerSecond},
      {keys::kEfficiencyFraction, run.efficiency},
      {"cpu_throttling", throttlingJson(run.throttling)},
      {keys::kThreads, threads},
      {keys::kCheckSeconds, measure::percentilesJson(run.checkSeconds)},
      {keys::kChannelWaitSeconds, measure::percentilesJson(run.channelWaitSeconds)},
      {"drains", run.drains},
      {"longest_poll_gap_seconds", run.longestPollGapSeconds},
      {"poll_gaps_over_50us", run.pollGapsOver50us},
      {"verify_seconds", run.verifySeconds},
      {keys::kInterrupted, run.interrupted},
      {"reached", run.reached},
      {"resumed", resumedJson(run.resumed)},
      {keys::kVerdict, verdictWord(run.verdict.passed())},
      {"verification", verificationJson(run.verdict)},
  };
}

json summaryJson(const BenchReport& report) {
  // These three figures are the ones for which spreadOfRuns reads running spreads instead of the
  // listed runs. The summary therefore still covers runs past BenchReport::kRunsListed; another
  // figure passed here would cover the listed ones only.
  return measure::summaryJson(spreadOfRuns(report, &RunFigures::wallSeconds),
                              spreadOfRuns(report, &RunFigures::divisionsPerSecond),
                              spreadOfRuns(report, &RunFigures::efficiency), report.runsLeftOut);
}

json sweepJson(const BenchReport& report) {
  // Created as an array because a default json value is null: with nothing pushed it would be
  // written as null and not as [].
  json sweep = json::array();
  for (const SweepPoint& point : report.sweep) {
    sweep.push_back({{keys::kThreadsDividing, point.threads},
                     {measure::spreadKey(keys::kWallSeconds),
                      {{"median", point.wallSeconds.median},
                       {"min", point.wallSeconds.min},
                       {"max", point.wallSeconds.max}}},
                     {keys::kDivisionsPerSecond, point.divisionsPerSecond},
                     {"speedup", point.speedup},
                     {keys::kEfficiencyFraction, point.efficiency}});
  }
  return sweep;
}

// By processor, an array in ascending order of the number: keys of an object would sort as text.
json soakJson(const SoakFigures& soak, const Topology& topology) {
  json errors = json::array();
  // Arrays in processor order, as processorWork() gives them: an object keyed by the numbers would
  // sort them as text, "10" before "2".
  json errorsByProcessor = json::array();
  json byProcessor = json::array();
  // processorWork works out the share and the barely-exercised flag. Both processor arrays are
  // filled in this one pass, so they come out in the same ascending order.
  for (const ProcessorWork& row : processorWork(soak)) {
    const ProcessorChecks& counts = row.counts;
    byProcessor.push_back({{"processor", row.processor},
                           {"place", placeJson(topology, row.processor)},
                           {"checks", counts.checks},
                           {"wrong_verdicts", counts.wrongVerdicts},
                           {keys::kDivisions, counts.divisions},
                           {"busy_seconds", counts.busySeconds},
                           {"share_fraction", row.share},
                           {"barely_exercised", row.barelyExercised}});
    // Only processors with a wrong verdict are repeated in the shorter list, which makes it an
    // empty array after a faultless soak.
    if (counts.wrongVerdicts > 0) {
      errorsByProcessor.push_back(
          {{"processor", row.processor}, {"wrong_verdicts", counts.wrongVerdicts}});
    }
  }
  for (const WrongVerdict& error : soak.errors) {
    errors.push_back({{"candidate", error.candidate},
                      {"expected", error.expected ? "prime" : "composite"},
                      {"given", error.given ? "prime" : "composite"},
                      {keys::kPath, error.path},
                      {"thread", error.thread},
                      {"processor", error.processor},
                      {"placed", error.placed},
                      {"place", placeJson(topology, error.processor)}});
  }
  return {{"duration_seconds", soak.durationSeconds},
          {"verified_each_check", soak.verifiedEachCheck},
          {"passes", soak.passes},
          {"checks", soak.checks},
          {"wrong_verdicts", soak.wrongVerdicts},
          {"wrong_verdicts_unplaced", soak.wrongVerdictsUnplaced},
          {"errors", errors},
          {"errors_by_processor", errorsByProcessor},
          {"by_processor", byProcessor},
          {"work_of_this_run_only", soak.workOfThisRunOnly}};
}

// Figures a source could not give are null, so that a missing reading is never taken for zero.
template <typename T>
json orNull(const std::optional<T>& value) {
  // The test is whether the optional holds something, not what it holds: a stored 0 is written as
  // 0, and only an empty one becomes null.
  return value ? json(*value) : json(nullptr);
}

json timelineJson(const Timeline& timeline) {
  json samples = json::array();
  for (const TimelineSample& sample : timeline.samples) {
    json frequencies = json::array();
    for (const std::optional<double>& mhz : sample.frequencyMHz) {
      // A processor without a reading still gets its entry, as null. Skipping it would shift the
      // later frequencies to the wrong positions.
      frequencies.push_back(orNull(mhz));
    }
    samples.push_back({{"end_seconds", sample.endSeconds},
                       {"interval_seconds", sample.seconds},
                       {"divisions_per_second", sample.divisionsPerSecond},
                       {"frequency_mhz", frequencies},
                       {"mean_frequency_mhz", orNull(sample.meanFrequencyMHz)},
                       {"steal_fraction", orNull(sample.stealFraction)},
                       {"search_processors", orNull(sample.ownProcessors)},
                       {"other_programs_processors", orNull(sample.otherProcessors)},
                       {"throttled_periods", orNull(sample.throttledPeriods)},
                       {"throttled_seconds", orNull(sample.throttledSeconds)},
                       {"temperature_celsius", orNull(sample.temperatureCelsius)}});
  }
  json document = {{"sample_every_seconds", timeline.everySeconds},
                   {"sample_every_seconds_asked", timeline.askedEverySeconds},
                   {"processors", timeline.processors},
                   {"missing_sources", timeline.missingSources},
                   {"frequency_nominal", timeline.frequencyNominal},
                   {"pass_ends_seconds", timeline.passEnds},
                   {"samples", samples}};
  // Without a trend these five keys are absent altogether, unlike the null readings inside the
  // samples.
  if (const std::optional<TimelineTrend> trend = trendOf(timeline)) {
    document["first_quarter_divisions_per_second"] = trend->firstRate;
    document["last_quarter_divisions_per_second"] = trend->lastRate;
    document["rate_change_fraction"] = trend->rateChange;
    document["slowed"] = trend->slowed();
    document["explanation"] = trend->explanation();
  }
  return document;
}

// Tells whether the measurement as a whole was cut short. A run stopped because the soak's time
// was up does not count, so a soak that ran its full time gives false here although its last run
// may carry a true flag of its own.
bool anyRunInterrupted(const BenchReport& report) {
  for (const RunFigures& run : report.runs) {
    if (run.interrupted && !run.endedBySoakTime) {
      return true;
    }
  }
  // The loop sees only the listed runs. If a signal stops run 1200, that run is not among the 1000
  // kept, and the signal number is what still makes the answer true.
  return report.interruptedBy != 0;
}

}  // namespace

json toJson(const BenchReport& report) {
  json document = reportHeader(kProgram, report.identity);
  document[keys::kContext] = contextJson(report);
  document[keys::kSettings] = settingsJson(report);
  // This assignment replaces the whole value under the key, so it must come before the optional
  // entries added to the same object below.
  document[keys::kOneCore] = {{keys::kDivisionsPerSecond, report.oneCoreDivisionsPerSecond},
                              {keys::kSource, report.oneCoreSource}};
  // The median is 0 when the rate was given and not measured; the key is then left out, so that no
  // reader takes 0 for a rate.
  if (report.oneCoreMedianDivisionsPerSecond > 0) {
    document[keys::kOneCore]["median_window_divisions_per_second"] =
        report.oneCoreMedianDivisionsPerSecond;
  }
  if (report.oneCoreProcessor >= 0) {
    document[keys::kOneCore]["processor"] = report.oneCoreProcessor;
  }
  if (!report.oneCoreByPath.empty()) {
    // Keyed by path name, so two entries with the same name would leave only the later rate.
    json byPath = json::object();
    for (const measure::PathRate& rate : report.oneCoreByPath) {
      byPath[rate.path] = rate.divisionsPerSecond;
    }
    document[keys::kOneCore][keys::kByPath] = byPath;
  }
  json runs = json::array();
  for (const RunFigures& run : report.runs) {
    runs.push_back(runJson(run, report.context.topology));
  }
  document[keys::kRuns] = runs;
  // The count covers every run added, the array above only those kept: after 2500 runs it says
  // 2500 beside 1000 entries. The limit is written next to it so that a reader can tell a
  // shortened list.
  document["run_count"] = report.runCount;
  document["runs_listed_at_most"] = BenchReport::kRunsListed;
  document["summary"] = summaryJson(report);
  if (!report.sweep.empty()) {
    document[keys::kSweep] = sweepJson(report);
  }
  if (report.soak) {
    document["soak"] = soakJson(*report.soak, report.context.topology);
  }
  // Comes from the report's own totals, not from the runs listed above. It can be a failure while
  // every listed run passed, through an unlisted run, a wrong verdict in the soak or lost output.
  document[keys::kVerdict] = verdictWord(report.passed());
  document[keys::kInterrupted] = anyRunInterrupted(report);
  if (report.timeline) {
    document["timeline"] = timelineJson(*report.timeline);
  }
  if (!report.writeErrors.empty()) {
    document["output_lost"] = report.writeErrors;
  }
  if (report.interruptedBy != 0) {
    document["interrupted_by_signal"] = report.interruptedBy;
  }
  return document;
}

}  // namespace primesearch::bench
