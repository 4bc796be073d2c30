/*
 * Prints the bench's report as aligned text on an open stream. It comes in two halves, so that the
 * head, with the machine and the search's settings, can go out before the searches and the rest
 * after them. The caller that splits them passes on how many warnings the head showed, and the
 * second half prints those added since. The writers read the report without changing it, and the
 * ones for a soak or a timeline run only when the report holds one. With no run at all the report
 * ends early, because the later sections need a run to show.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "bench_tool/reports/report.hpp"
#include "machine/version.hpp"
#include "measure/verdict.hpp"
#include "report/report_text.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;

namespace {

// A figure that cannot be computed (an efficiency with no rate of one core to compare with, say)
// shows as n/a, never as nan.
std::string shown(const char* format, double value) {
  // The format arrives as a parameter, so it cannot be checked while compiling; fmt::runtime lets
  // it through, and one that does not fit a double throws when it is used.
  return std::isfinite(value) ? fmt::format(fmt::runtime(format), value) : "n/a";
}

// Seconds in, microseconds out: 0.0000123 gives "12.3".
std::string micro(double seconds) { return fmt::format("{:.1f}", seconds * 1e6); }

std::string threadsText(std::size_t threads) {
  return fmt::format("{} thread{}", threads, threads == 1 ? "" : "s");
}

// The run shown in detail: the first, or in a sweep the first with the most threads, where the
// threads have the most to show.
std::size_t detailedRun(const BenchReport& report) {
  std::size_t chosen = 0;
  if (!report.sweep.empty()) {
    for (std::size_t index = 0; index < report.runs.size(); ++index) {
      // Strictly greater, so the earliest run wins a tie: runs with 1, 4 and 4 threads give index
      // 1. The caller makes sure that there is a run.
      if (report.runs[index].threads.size() > report.runs[chosen].threads.size()) {
        chosen = index;
      }
    }
  }
  return chosen;
}

// "3 (package 0, core 3, siblings 3,11)", or the number alone where the system does not say.
std::string processorAndPlace(const Topology& topology, int processor) {
  const std::string place = topology.describe(processor);
  return place.empty() ? std::to_string(processor) : fmt::format("{} ({})", processor, place);
}

// Said of a soak that a signal stopped, beside its count of passes: that it did not run its
// course, and when it stopped.
std::string soakStopped(const BenchReport& report) {
  // Empty without a signal, so that callers can put the text into their line unconditionally.
  if (report.interruptedBy == 0) {
    return "";
  }
  return fmt::format(", stopped by signal {} after {:.0f} s", report.interruptedBy,
                     report.wallSecondsOfEveryRun);
}

// What a soak without --verify each checked: each pass's list against the sieve, the last one's
// only as far as it came when it was cut short.
std::string listsChecked(const BenchReport& report) {
  const bool one = report.soak->passes == 1;
  std::string text =
      one ? "its list checked by the sieve" : "each pass's list checked by the sieve";
  // The last run listed is the last one made only while the two counts agree. Once runs are
  // counted without being listed, nothing is said of where the last one stopped.
  if (!report.runs.empty() && report.runs.back().interrupted &&
      report.runCount == static_cast<std::int64_t>(report.runs.size())) {
    // One pass gives "its list checked by the sieve up to 5000", several give "each pass's list
    // checked by the sieve (the last up to 5000)".
    text += fmt::format("{} up to {}", one ? "" : " (the last", report.runs.back().reached);
    text += one ? "" : ")";
  }
  return text;
}

// A soak: its passes, and each processor's checks, work and wrong verdicts, with the wrong
// verdicts themselves, so that a faulty processor stands out and one that was barely exercised
// is not taken for a sound one.
void writeSoak(std::FILE* to, const BenchReport& report) {
  const SoakFigures& soak = *report.soak;
  const Topology& topology = report.context.topology;
  fmt::print(to, "\nSoak:\n");
  fmt::print(
      to, "    passes:                       {}{}{}\n", soak.passes,
      soak.durationSeconds > 0 ? fmt::format(" in the {:g} s asked for", soak.durationSeconds) : "",
      soakStopped(report));
  // Without a check of each verdict there are no counts by processor to show, so the section ends
  // here.
  if (!soak.verifiedEachCheck) {
    fmt::print(to,
               "    verdicts:                     {}; none checked one by one: give --verify "
               "each to check every verdict as it is made\n",
               listsChecked(report));
    return;
  }
  fmt::print(to, "    checks verified:              {}\n", soak.checks);
  fmt::print(to, "    wrong verdicts:               {}\n", soak.wrongVerdicts);
  // The widths match those of the rows below: the share's 6 places and its percent sign fill the 7
  // of its heading.
  fmt::print(to, "    {:<26} {:>10} {:>15} {:>12} {:>10} {:>7}\n", "processor", "checks",
             "wrong verdicts", "divisions", "busy (s)", "share");
  std::string barely;
  for (const ProcessorWork& row : processorWork(soak)) {
    const ProcessorChecks& counts = row.counts;
    const std::string place = topology.describe(row.processor);
    // A processor with wrong verdicts reads "  <- WRONG: " and then its place, a good one just its
    // place after two spaces. Where the system gives no place, the mark stands alone.
    std::string notes;
    if (counts.wrongVerdicts > 0) {
      notes += "  <- WRONG";
    }
    if (!place.empty()) {
      notes += (counts.wrongVerdicts > 0 ? ": " : "  ") + place;
    }
    if (row.barelyExercised) {
      notes += "  (barely exercised)";
      // Gathered here, as in "3, 7", for the one line under the table that explains the remark.
      barely += fmt::format("{}{}", barely.empty() ? "" : ", ", row.processor);
    }
    fmt::print(to, "    {:<26} {:>10} {:>15} {:>12.4g} {:>10.3f} {:>6.1f}%{}\n", row.processor,
               counts.checks, counts.wrongVerdicts, static_cast<double>(counts.divisions),
               counts.busySeconds, 100 * row.share, notes);
  }
  fmt::print(to,
             "    checks: those finished there; divisions and busy time: of the slices run there,"
             "\n    whichever thread finished their checks; share: of the soak's divisions{}\n",
             soak.workOfThisRunOnly ? " (this run's: the saved state keeps only the checks)" : "");
  if (!barely.empty()) {
    fmt::print(to,
               "    barely exercised:             {} (under {:.0f}% of an even share of the "
               "work): their verdicts say little of them\n",
               barely, 100 * ProcessorWork::kBarelyExercised);
  }
  // When an error is not placed, its thread and processor are those that finished the check. The
  // line says so, because the fault may lie with another processor.
  for (const WrongVerdict& error : soak.errors) {
    const std::string place = topology.describe(error.processor);
    fmt::print(
        to, "    wrong verdict: {} is {}, the check said {} (path {}, {}){}\n", error.candidate,
        error.expected ? "prime" : "composite", error.given ? "prime" : "composite", error.path,
        error.placed ? fmt::format("thread {}, processor {}", error.thread, error.processor)
                     : fmt::format("could not tell where: finished by thread {} on processor {}",
                                   error.thread, error.processor),
        place.empty() ? "" : ": " + place);
  }
  // The list can hold fewer errors than were counted: with 12 counted and 10 listed, the line says
  // 2 more.
  if (soak.wrongVerdicts > static_cast<std::int64_t>(soak.errors.size())) {
    fmt::print(to, "    and {} more wrong verdicts, counted above\n",
               soak.wrongVerdicts - static_cast<std::int64_t>(soak.errors.size()));
  }
  // These are in the total but in no row, so the column of wrong verdicts can add up to less than
  // the total above the table.
  if (soak.wrongVerdictsUnplaced > 0) {
    fmt::print(to,
               "    could not tell where:         {} wrong verdict{} (in slices the audit kept no "
               "record of): counted on no processor above\n",
               soak.wrongVerdictsUnplaced, soak.wrongVerdictsUnplaced == 1 ? "" : "s");
  }
}

// A sweep's table: one row per count of threads, with the spread of its runs' wall times, and the
// counts past the processors usable named.
void writeSweep(std::FILE* to, const BenchReport& report) {
  fmt::print(to, "\n{:<26}{:>5} {:>9} {:>8} {:>8} {:>8} {:>12} {:>9} {:>11}\n",
             "Sweep (threads dividing):", "runs", "wall (s)", "min", "max", "stddev", "divisions/s",
             "speed-up", "efficiency");
  std::vector<std::size_t> threads;
  for (const SweepPoint& point : report.sweep) {
    // Runs are matched to their point by their number of threads, the driver included, as the
    // report keeps no other link between them. A count swept twice would show the runs of both in
    // each row.
    const auto runs = std::count_if(
        report.runs.begin(), report.runs.end(),
        [&point](const RunFigures& run) { return run.threads.size() == point.threads; });
    fmt::print(to,
               "    {:<22}{:>5} {:>9.3f} {:>8.3f} {:>8.3f} {:>8.3f} {:>12.4g} {:>9.2f} {:>11}\n",
               point.threads, runs, point.wallSeconds.median, point.wallSeconds.min,
               point.wallSeconds.max, point.wallSeconds.stddev, point.divisionsPerSecond,
               point.speedup, shown("{:.1f}%", 100 * point.efficiency));
    // Kept for the warning below, which names the counts that are more than the processors usable.
    threads.push_back(point.threads);
  }
  fmt::print(to,
             "    wall (s) and divisions/s: the median run's; speed-up: over one thread;\n"
             "    efficiency: divisions/s over (threads dividing x one core's rate)\n");
  // The text is empty when no count is past the processors, and then there is no warning.
  if (const std::string pastProcessors =
          countsPastProcessors(threads, report.context.processorsUsable);
      !pastProcessors.empty()) {
    fmt::print(to, "    WARNING: {} threads are past the {} processors usable: they share them\n",
               pastProcessors, report.context.processorsUsable);
  }
}

// Each thread's share of one run: the driver's apart, since it also hands out the candidates and
// drains the channel and runs checks only in between, then the spread over the workers.
void writeThreads(std::FILE* to, const RunFigures& run, const std::string& which) {
  // The first record is the driver's. Without records, taking one off an unsigned zero would wrap
  // round to a huge count.
  const std::size_t workers = run.threads.empty() ? 0 : run.threads.size() - 1;
  fmt::print(to, "\nThreads ({}: the driver and {} worker{}):\n", which, workers,
             workers == 1 ? "" : "s");
  if (run.threads.empty()) {
    return;
  }
  fmt::print(to, "    {:<26} {:>10}", "", "driver");
  // A run of the driver alone has no workers to take a spread over, so the worker columns are left
  // out here and in each row.
  if (workers > 0) {
    fmt::print(to, " {:>13} {:>10} {:>10} {:>10}", "workers: mean", "stddev", "min", "max");
  }
  fmt::print(to, "\n");
  // Prints one line of the table: `figure` picks a number out of a thread's record, first for the
  // driver, then for each worker to make the spread. A driver at 40 with workers at 100, 110 and
  // 120 gives 40, then a mean of 110, a min of 100 and a max of 120.
  auto row = [&](const char* label, auto figure, const char* format) {
    fmt::print(to, "    {:<26} {:>10}", label, shown(format, figure(run.threads.front())));
    if (workers > 0) {
      std::vector<double> values;
      // Starts at 1 to keep the driver out of the workers' spread.
      for (std::size_t index = 1; index < run.threads.size(); ++index) {
        values.push_back(figure(run.threads[index]));
      }
      const Spread spread = spreadOf(values);
      fmt::print(to, " {:>13} {:>10} {:>10} {:>10}", shown(format, spread.mean),
                 shown(format, spread.stddev), shown(format, spread.min),
                 shown(format, spread.max));
    }
    fmt::print(to, "\n");
  };
  row(
      "checks finished:", [](const ThreadFigures& t) { return static_cast<double>(t.checks); },
      "{:.0f}");
  row(
      "divisions:", [](const ThreadFigures& t) { return static_cast<double>(t.divisions); },
      "{:.4g}");
  row(
      "busy seconds:", [](const ThreadFigures& t) { return t.busySeconds; }, "{:.3f}");
  row(
      "efficiency (% of a core):", [](const ThreadFigures& t) { return 100 * t.efficiency; },
      "{:.1f}");
  // A thread's efficiency is the share of the run it was busy times its rate while busy: a worker
  // left waiting for checks shows in the first, a processor that divides slower with every other
  // dividing too (a lower clock, a sibling sharing its core) in the second.
  const double wall = run.wallSeconds;
  row(
      "busy (% of the wall):",
      [wall](const ThreadFigures& t) { return 100 * t.busySeconds / wall; }, "{:.1f}");
  row(
      "while busy (% of a core):",
      [wall](const ThreadFigures& t) {
        // For an efficiency of 0.72 and 8 s busy in a run of 10 s, this gives 100 x 0.72 x 10 / 8
        // = 90%, and 80% busy times 90% is the 72% again. A thread that was never busy counts as
        // 0, since dividing by its zero seconds would spoil the workers' mean.
        return t.busySeconds > 0 ? 100 * t.efficiency * wall / t.busySeconds : 0.0;
      },
      "{:.1f}");
  fmt::print(to,
             "    busy seconds: those spent in checks; efficiency: the thread's divisions/s over "
             "one core's rate;\n    while busy: its divisions per busy second over one core's "
             "rate\n");
  if (workers > 0) {
    fmt::print(to,
               "    the driver also hands out the candidates and takes the results: it runs "
               "checks only\n    while none is ready, so its figures stand apart from the "
               "workers'\n");
  }
}

// A figure of a sample, or "-" where the machine did not give it.
template <typename T>
std::string sampleFigure(const std::optional<T>& value, const char* format, double scale = 1) {
  // The cast lets counts and fractions share the same kind of format, and the scale turns a
  // fraction into a percentage: 0.034 with 100 prints as "3.4%".
  return value ? fmt::format(fmt::runtime(format), static_cast<double>(*value) * scale) : "-";
}

// The rate of the first and last quarters of a timeline, what moved beside it (flagged when the
// rate fell), each sample, and the figures the machine could not give.
void writeTimeline(std::FILE* to, const Timeline& timeline) {
  // Reading the system can take longer than a very short interval: then the samples are further
  // apart than asked, and the heading says how far.
  const double covered = timeline.samples.empty() ? 0 : timeline.samples.back().endSeconds;
  // The end of the last sample is the time covered, so 6 samples ending at 12 s are 2 s apart on
  // average. An empty timeline gives 0, which keeps the note below from showing.
  const double meanInterval =
      timeline.samples.empty() ? 0 : covered / static_cast<double>(timeline.samples.size());
  // The two notes have different causes: the interval itself has grown past the one asked for, or
  // the samples came more than half as far apart again as the interval says. With an interval of
  // 0.1 s, an average of 0.2 s is told and one of 0.14 s is not. Two samples or fewer are too few
  // to speak of an average.
  fmt::print(to, "\nTimeline ({} sample{}, one every {:g} s{}{}):\n", timeline.samples.size(),
             timeline.samples.size() == 1 ? "" : "s", timeline.everySeconds,
             timeline.askedEverySeconds > 0 && timeline.everySeconds > timeline.askedEverySeconds
                 ? fmt::format(", merged from one every {:g} s to keep its memory bounded",
                               timeline.askedEverySeconds)
                 : "",
             timeline.samples.size() > 2 && meanInterval > 1.5 * timeline.everySeconds
                 ? fmt::format("; reading the system took longer, so one every {:.3g} s on "
                               "average",
                               meanInterval)
                 : "");
  // Empty when there are too few samples to compare, which the other branch says in words.
  if (const std::optional<TimelineTrend> trend = trendOf(timeline)) {
    fmt::print(to, "    divisions/s, first quarter:   {:.4g}\n", trend->firstRate);
    // The sign is printed for a rise too, so a change of -0.052 reads "-5.2%" and one of 0.01
    // "+1.0%".
    fmt::print(to, "    divisions/s, last quarter:    {:.4g} ({:+.1f}%)\n", trend->lastRate,
               100 * trend->rateChange);
    fmt::print(to, "    {:<30}{}\n",
               trend->slowed() ? "WARNING:" : "beside it:", trend->explanation());
  } else {
    fmt::print(to, "    too short to compare its first and last quarters (four samples needed)\n");
  }
  if (!timeline.samples.empty()) {
    fmt::print(to, "    {:>9} {:>9} {:>12} {:>10} {:>10} {:>7} {:>9} {:>10} {:>8}\n", "end (s)",
               "for (s)", "divisions/s", "search", "others", "steal", "MHz", "throttled",
               "temp (C)");
    for (const TimelineSample& sample : timeline.samples) {
      // The end, the length and the rate are there for every sample. The other figures depend on
      // the machine and show "-" where it gave none, so that a missing reading is not taken for
      // zero.
      fmt::print(to, "    {:>9.1f} {:>9.2f} {:>12.4g} {:>10} {:>10} {:>7} {:>9} {:>10} {:>8}\n",
                 sample.endSeconds, sample.seconds, sample.divisionsPerSecond,
                 sampleFigure(sample.ownProcessors, "{:.2f}"),
                 sampleFigure(sample.otherProcessors, "{:.2f}"),
                 sampleFigure(sample.stealFraction, "{:.1f}%", 100),
                 sampleFigure(sample.meanFrequencyMHz, "{:.0f}"),
                 sampleFigure(sample.throttledPeriods, "{:.0f}"),
                 sampleFigure(sample.temperatureCelsius, "{:.1f}"));
    }
    fmt::print(to,
               "    search and others: processors' worth of time, the search's own process and "
               "every other\n    program on the usable processors; MHz: the mean over the usable "
               "processors{}\n",
               timeline.frequencyNominal
                   ? ",\n    nominal: read from /proc/cpuinfo without cpufreq, not measured"
                   : "");
  }
  // Printed even when there are no samples, so the reader still learns which figures could not be
  // had.
  for (const std::string& missing : timeline.missingSources) {
    fmt::print(to, "    not measured:                 {}\n", missing);
  }
}

// What the CPU quota took from the runs, with a warning when it stopped them: threads beyond the
// quota's processors then waited for the next period.
void writeThrottling(std::FILE* to, const BenchReport& report) {
  Throttling total;
  // Counts the runs that have a reading at all. A run without one adds nothing, not even to the
  // number of runs named in the line.
  std::size_t measured = 0;
  std::size_t throttledRuns = 0;
  for (const RunFigures& run : report.runs) {
    if (run.throttling) {
      ++measured;
      throttledRuns += run.throttling->throttledPeriods > 0 ? 1U : 0U;
      total.periods += run.throttling->periods;
      total.throttledPeriods += run.throttling->throttledPeriods;
      total.throttledSeconds += run.throttling->throttledSeconds;
    }
  }
  // No run had a reading, so the line is left out altogether; a printed zero would claim that the
  // quota was watched.
  if (measured == 0) {
    return;
  }
  // The figures are sums over the runs: 3 of 100 periods in one and 5 of 120 in another print as 8
  // of 220 over 2 runs.
  fmt::print(to, "    throttled by the CPU quota:   {} of {} periods, {:.3f} s{}\n",
             total.throttledPeriods, total.periods, total.throttledSeconds,
             measured == 1 ? "" : fmt::format(" over {} runs", measured));
  if (throttledRuns > 0) {
    fmt::print(to,
               "    WARNING:                      the CPU quota ({:.2f} processors) throttled {}: "
               "its threads waited for the quota's next period\n",
               report.context.cpuQuota ? report.context.cpuQuota->processors : 0.0,
               measured == 1 ? "the run" : fmt::format("{} of {} runs", throttledRuns, measured));
  }
}

// Each thread's processor and where it sits, when the threads were pinned: the core of a thread
// whose figures stand out is the one to look at.
void writePinnedThreads(std::FILE* to, const RunFigures& run, const Topology& topology) {
  // A negative processor means that the thread was not pinned. The table is left out when that
  // holds for all the threads; if even one was pinned, the others are listed as not pinned.
  if (std::none_of(run.threads.begin(), run.threads.end(),
                   [](const ThreadFigures& thread) { return thread.pinnedProcessor >= 0; })) {
    return;
  }
  fmt::print(to, "    {:<26} {:>10} {:>10} {:>10}  {}\n", "pinned threads:", "checks", "divisions",
             "busy (s)", "processor");
  for (std::size_t index = 0; index < run.threads.size(); ++index) {
    const ThreadFigures& thread = run.threads[index];
    // Index 0 is the driver, so the workers count from 1, the same order as in the table of
    // threads.
    const std::string label = index == 0 ? std::string("driver") : fmt::format("worker {}", index);
    const std::string where = thread.pinnedProcessor < 0
                                  ? "not pinned"
                                  : processorAndPlace(topology, thread.pinnedProcessor);
    fmt::print(to, "      {:<24} {:>10} {:>10.4g} {:>10.3f}  {}\n", label, thread.checks,
               static_cast<double>(thread.divisions), thread.busySeconds, where);
  }
}

// The program and the machine: what it is, what of it the run may use, and what may disturb it.
void writeMachine(std::FILE* to, const BenchReport& report) {
  const MachineContext& context = report.context;
  fmt::print(to, "{} ({}, {})\n\n", versionLine("primesearch-bench"), context.compiler,
             context.buildType);
  // Shows the warnings known at this moment. Those added later are left to writeHumanReportRest,
  // which has to be told how many were there.
  writeMachineSection(to, context, context.warnings);
}

// The search's settings: the limit, the path, the threads and one core's rate.
void writeSearch(std::FILE* to, const BenchReport& report) {
  fmt::print(to, "\nSearch:\n");
  fmt::print(to, "    limit:                        {}\n", report.limit);
  fmt::print(to, "    task limit:                   {} checks outstanding at most\n",
             report.taskLimit);
  fmt::print(to, "    path:                         {} ({})\n", report.path, report.pathReason);
  // A sweep's counts come from its finished points, so the head of a sweep must be written after
  // it has run. Written earlier, it would describe the report as plain repetitions.
  if (report.sweep.empty()) {
    fmt::print(to,
               "    workers:                      {} beside the driver, which runs checks too\n",
               report.workers);
  } else {
    std::string counts;
    for (const SweepPoint& point : report.sweep) {
      counts += (counts.empty() ? "" : ", ") + std::to_string(point.threads);
    }
    fmt::print(to,
               "    threads dividing:             {} (a sweep: the driver and count - 1 "
               "workers)\n",
               counts);
  }
  if (report.pin != PinOrder::kNone) {
    fmt::print(to, "    pinned:                       {} (thread k on the k-th usable processor)\n",
               nameOf(report.pin));
  }
  // The processor shows only when it is 0 or above, and the median window's rate only when it is
  // above zero; without them, the brackets hold just the source of the rate.
  fmt::print(
      to, "    one core's rate:              {:.4g} divisions/s ({}{}{})\n",
      report.oneCoreDivisionsPerSecond, report.oneCoreSource,
      report.oneCoreProcessor >= 0
          ? fmt::format(" on processor {}, the driver's", report.oneCoreProcessor)
          : "",
      report.oneCoreMedianDivisionsPerSecond > 0
          ? fmt::format("; the median window's {:.4g}", report.oneCoreMedianDivisionsPerSecond)
          : "");
  if (!report.oneCoreByPath.empty()) {
    std::string rates;
    for (const measure::PathRate& rate : report.oneCoreByPath) {
      rates +=
          fmt::format("{}{} {:.4g}", rates.empty() ? "" : ", ", rate.path, rate.divisionsPerSecond);
    }
    fmt::print(to, "    one core's rate by path:      {} divisions/s\n", rates);
  }
}

// A line for each run listed, with what a resumed one had done before it.
void writeRuns(std::FILE* to, const BenchReport& report) {
  fmt::print(to, "\nRuns:\n");
  for (std::size_t index = 0; index < report.runs.size(); ++index) {
    const RunFigures& run = report.runs[index];
    // The ending tells three cases apart: a complete run adds nothing, one cut short names the
    // candidate it reached and whether the soak's time or an interruption ended it. The number of
    // threads is shown only in a sweep, where it differs between runs.
    fmt::print(to,
               "    {:>3}: {}wall {:.3f} s, cpu {:.3f} s, {:.4g} divisions/s, efficiency {}, "
               "{}{}\n",
               index + 1, report.sweep.empty() ? "" : threadsText(run.threads.size()) + ", ",
               run.wallSeconds, run.cpuSeconds, run.divisionsPerSecond,
               shown("{:.1f}%", 100 * run.efficiency), verdictSummary(run.verdict),
               !run.interrupted ? ""
               : run.endedBySoakTime
                   ? fmt::format(" (stopped at {}: the soak's time was up)", run.reached)
                   : fmt::format(" (interrupted at {})", run.reached));
    // The line above holds this run's part alone, so the whole pass is added up here: 100 s saved
    // before and 40 s now give 140 s. Candidates and divisions are added in the same way.
    if (run.resumed) {
      const ResumedFigures& before = *run.resumed;
      fmt::print(to,
                 "         resumed at candidate {} after {} primes and {} progress lines, saved "
                 "by {} earlier run{} ({:.3f} s, {} divisions); the figures above are this "
                 "run's part, the whole pass took {:.3f} s for {} candidates and {} divisions\n",
                 before.from, before.primes, before.progressLines, before.parts,
                 before.parts == 1 ? "" : "s", before.wallSeconds, before.divisions,
                 before.wallSeconds + run.wallSeconds, before.candidates + run.candidates,
                 before.divisions + run.divisions);
    }
  }
  // runCount counts the runs made, while the list may hold fewer. The size is cast to a signed
  // number so that the comparison and the difference do not mix signed and unsigned.
  if (report.runCount > static_cast<std::int64_t>(report.runs.size())) {
    fmt::print(to, "    and {} more, counted in the summary only (the first {} are listed)\n",
               report.runCount - static_cast<std::int64_t>(report.runs.size()), report.runs.size());
  }
}

// The spread of the runs: the sweep's table, or the summary of the repetitions.
void writeSpread(std::FILE* to, const BenchReport& report) {
  // Comes first, without a blank line before it, so that its lines stand under the list of runs.
  writeThrottling(to, report);
  if (!report.sweep.empty()) {
    writeSweep(to, report);
  } else {
    const Spread wall = spreadOfRuns(report, &RunFigures::wallSeconds);
    const Spread rate = spreadOfRuns(report, &RunFigures::divisionsPerSecond);
    const Spread efficiency = spreadOfRuns(report, &RunFigures::efficiency);
    fmt::print(
        to, "\n{:<30} {:>10} {:>10} {:>10} {:>10} {:>10}\n",
        fmt::format("Summary of {} run{}:", report.runCount, report.runCount == 1 ? "" : "s"),
        "median", "min", "max", "mean", "stddev");
    // The order of the figures must stay that of the heading above: median, min, max, mean,
    // stddev. The scale turns efficiencies kept as fractions into percentages, so 0.93 prints as
    // 93.0, and a figure that is not finite prints as n/a.
    auto spreadRow = [to](const char* label, const Spread& spread, double scale,
                          const char* format) {
      fmt::print(to, "    {:<26}", label);
      for (const double value :
           {spread.median, spread.min, spread.max, spread.mean, spread.stddev}) {
        fmt::print(to, " {:>10}", shown(format, value * scale));
      }
      fmt::print(to, "\n");
    };
    spreadRow("wall time (s):", wall, 1, "{:.3f}");
    spreadRow("divisions per second:", rate, 1, "{:.4g}");
    spreadRow("efficiency (%):", efficiency, 100, "{:.1f}");
    // Tells why fewer runs are summed up than were started. A signal is named first, as it may
    // have come in a soak that also had an end.
    if (report.runsLeftOut > 0) {
      fmt::print(to,
                 "    left out: the last run, cut short by {}: a part of a search is not a "
                 "repetition of it\n",
                 report.interruptedBy != 0 ? "a signal" : "the soak's end");
    }
    fmt::print(to,
               "    efficiency: divisions/s over (threads dividing x one core's rate), the "
               "threads\n    dividing being the driver and its workers, at most the processors "
               "usable\n");
  }
}

// The run shown in detail: its counts, latencies and threads.
void writeShownRun(std::FILE* to, const BenchReport& report) {
  const MachineContext& context = report.context;
  // There must be at least one run, since detailedRun gives 0 for an empty list too;
  // writeHumanReportRest returns before this call when there is none.
  const std::size_t detailed = detailedRun(report);
  const RunFigures& shownRun = report.runs[detailed];
  const std::string which =
      report.sweep.empty() ? "first run" : fmt::format("run {}", detailed + 1);
  if (report.sweep.empty()) {
    fmt::print(to, "\nFirst run:\n");
  } else {
    fmt::print(to, "\nRun {}, the first with {}:\n", detailed + 1,
               threadsText(shownRun.threads.size()));
  }
  fmt::print(to, "    candidates:                   {}\n", shownRun.candidates);
  fmt::print(to, "    primes:                       {}\n", shownRun.primes);
  fmt::print(to, "    divisions:                    {}\n", shownRun.divisions);
  // The sieve's time is set beside the search's wall time only for scale: 0.05 s against 2 s gives
  // 2.50%.
  fmt::print(to, "    checked by the sieve in:      {:.3f} s ({:.2f}% of the search's wall time)\n",
             shownRun.verifySeconds, 100 * shownRun.verifySeconds / shownRun.wallSeconds);
  fmt::print(to, "\n{:<30} {:>10} {:>10} {:>10} {:>10}\n", "Latency (" + which + ", us):", "p50",
             "p90", "p99", "max");
  // The percentiles are kept in seconds and printed in microseconds, as the heading says.
  auto latencyRow = [to](const char* label, const Percentiles& figures) {
    fmt::print(to, "    {:<26} {:>10} {:>10} {:>10} {:>10}\n", label, micro(figures.p50),
               micro(figures.p90), micro(figures.p99), micro(figures.max));
  };
  latencyRow("check, start to send:", shownRun.checkSeconds);
  latencyRow("wait in the channel:", shownRun.channelWaitSeconds);
  fmt::print(to, "    the driver's drains:          {} (each one takes every result ready)\n",
             shownRun.drains);
  // A drain takes all the results ready, so a long gap between two drains is time in which results
  // wait in the channel.
  fmt::print(to, "    gaps between drains:          longest {} us, {} over 50 us\n",
             micro(shownRun.longestPollGapSeconds), shownRun.pollGapsOver50us);
  writeThreads(to, shownRun, which);
  writePinnedThreads(to, shownRun, context.topology);
}

// Each failed run's faults, the output lost, and the verdict lines.
void writeVerdicts(std::FILE* to, const BenchReport& report) {
  fmt::print(to, "\n");
  for (std::size_t index = 0; index < report.runs.size(); ++index) {
    const Verdict& verdict = report.runs[index].verdict;
    // Good runs are passed over, so what stands before the verdict line is only what went wrong,
    // numbered as in the list of runs.
    if (verdict.passed()) {
      continue;
    }
    fmt::print(to, "run {}: {}\n", index + 1, verdictDetail(verdict));
  }
  for (const std::string& lost : report.writeErrors) {
    fmt::print(to, "Output lost: {}\n", lost);
  }
  // Lost output already makes passed() false; the words after the verdict say why. An interruption
  // does not fail the report by itself, it is only named beside the result.
  fmt::print(to, "{}{}{}\n", verdictLine(report.passed()),
             report.writeErrors.empty() ? "" : " (output lost)",
             report.interruptedBy != 0 ? " (interrupted)" : "");
  if (report.soak) {
    const SoakFigures& soak = *report.soak;
    const std::string checked =
        soak.verifiedEachCheck ? fmt::format("{} checks verified, {} wrong verdict{}", soak.checks,
                                             soak.wrongVerdicts, soak.wrongVerdicts == 1 ? "" : "s")
                               : listsChecked(report) + ", no verdict checked one by one";
    // The soak has a mark of its own, which needs no wrong verdict and no failed run. Lost output
    // does not count here, so this line can pass under a verdict that fails.
    fmt::print(to, "Soak: {} pass{}{}, {} ...... {}\n", soak.passes, soak.passes == 1 ? "" : "es",
               soakStopped(report), checked,
               verdictMark(soak.wrongVerdicts == 0 && report.failedRuns == 0));
  }
}

}  // namespace

void writeHumanReport(std::FILE* to, const BenchReport& report) {
  writeHumanReportHead(to, report);
  // The head has just printed all the warnings, so passing their full number keeps the second half
  // from repeating them.
  writeHumanReportRest(to, report, report.context.warnings.size());
}

// Reads nothing of the runs themselves, so for repetitions and soaks it can be called before the
// first search. The caller then has to note the number of warnings at that moment.
void writeHumanReportHead(std::FILE* to, const BenchReport& report) {
  writeMachine(to, report);
  writeSearch(to, report);
}

void writeHumanReportRest(std::FILE* to, const BenchReport& report, std::size_t warningsInHead) {
  const std::vector<std::string>& warnings = report.context.warnings;
  // Relies on new warnings being added at the end: with 2 in the head and 3 now, the one at index
  // 2 is printed. Equal numbers print no heading.
  if (warningsInHead < warnings.size()) {
    fmt::print(to, "\nAfter the runs:\n");
    for (std::size_t index = warningsInHead; index < warnings.size(); ++index) {
      fmt::print(to, "    WARNING:                      {}\n", warnings[index]);
    }
  }
  writeRuns(to, report);
  // The list of runs has its heading by now, and "none" completes it. Returning here also protects
  // the sections below, which read the first run without asking whether there is one.
  if (report.runs.empty()) {
    // Stopped before the first search (a signal while the table of --verify each was made): no
    // list to check, so no pass.
    fmt::print(to, "    none: {}\n{} ...... {}{}\n",
               report.interruptedBy != 0 ? "interrupted before the first search" : "no search ran",
               "Verdict: no search to check", verdictMark(false),
               report.interruptedBy != 0 ? " (interrupted)" : "");
    return;
  }
  writeSpread(to, report);
  writeShownRun(to, report);
  if (report.timeline) {
    writeTimeline(to, *report.timeline);
  }
  if (report.soak) {
    writeSoak(to, report);
  }
  // Last, so that the verdict ends the report, below the details that explain it.
  writeVerdicts(to, report);
}

}  // namespace primesearch::bench
