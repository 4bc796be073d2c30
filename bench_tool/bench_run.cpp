#include "bench_tool/bench_run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "bench_tool/activity.hpp"
#include "bench_tool/checkpointing.hpp"
#include "bench_tool/compare/comparison.hpp"
#include "bench_tool/compare/comparison_forms.hpp"
#include "bench_tool/pass_loop.hpp"
#include "bench_tool/reports/report.hpp"
#include "bench_tool/thread_placement.hpp"
#include "concurrency/scheduling.hpp"
#include "machine/machine.hpp"
#include "machine/version.hpp"
#include "measure/interruption.hpp"
#include "measure/one_core_rate.hpp"
#include "report/discarded_output.hpp"
#include "report/report_file.hpp"
#include "report/report_text.hpp"
#include "report/run_identity.hpp"
#include "report/search_output_file.hpp"
#include "search/output.hpp"
#include "search/program.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;

namespace {

// The report's opening: the run, the machine and the search's settings.
BenchReport startReport(const BenchOptions& options, const SearchSettings& settings,
                        const CheckPath& path, std::string_view pathReason) {
  BenchReport report;
  report.identity = identifyRun(options.commandLine);
  report.context = describeMachine();
  report.path = std::string(path.name);
  report.pathReason = std::string(pathReason);
  report.limit = settings.limit;
  report.taskLimit = settings.taskLimit;
  report.pin = options.pin;
  report.progressInterval = settings.progressInterval;
  report.repetitions = options.repetitions;
  return report;
}

// One core's rate and the tick rate: the rate given, or measured on `path`.
Calibration calibrate(const BenchOptions& options, const CheckPath& path,
                      const SearchSettings& settings, BenchReport& report) {
  doing("measuring one core's rate");
  Calibration calibration;
  if (options.oneCoreRate) {
    calibration = {.divisionsPerSecond = options.oneCoreRate->divisionsPerSecond,
                   .ticksPerSecond = measureTickRate()};
    report.oneCoreSource = options.oneCoreRate->source;
    if (!options.oneCoreRate->path.empty() && options.oneCoreRate->path != report.path) {
      report.context.warnings.push_back(
          fmt::format("one core's rate was measured on path {}, this run is on {}: its "
                      "efficiency rates this path against that one",
                      options.oneCoreRate->path, report.path));
    }
  } else {
    // Pinned, the driver's processor is known: its rate is the one the run is compared with.
    const std::vector<int> pinned = pinnedProcessors(report.context, options.pin);
    const int driverProcessor = pinned.empty() ? -1 : pinned.front();
    calibration = measureOneCore(path, settings.limit, driverProcessor);
    report.oneCoreProcessor = calibration.processor;
    report.oneCoreByPath = measureVectorPathRates(path, calibration.divisionsPerSecond,
                                                  settings.limit, driverProcessor);
    if (std::optional<std::string> warning = widestPathWarning(report.oneCoreByPath)) {
      report.context.warnings.push_back(std::move(*warning));
    }
  }
  report.oneCoreDivisionsPerSecond = calibration.divisionsPerSecond;
  report.oneCoreMedianDivisionsPerSecond = calibration.medianDivisionsPerSecond;
  return calibration;
}

// Where the report's head went, when it was written as the search started.
struct ReportHead {
  bool written = false;
  std::size_t warnings = 0;  // the machine's warnings it showed
};

// The run's text, as --stats or the report (its rest, when the head is out), with the comparison
// with the baseline after it; `baselineStatus` is that comparison's status: 0, a regression, or
// nothing judged.
std::string reportText(const BenchOptions& options, const BenchReport& report,
                       const ReportHead& head, int& baselineStatus) {
  std::string text;
  if (options.stats) {
    text = textOf(writeStatsLines, report);
  } else if (head.written) {
    text = textOf([&](std::FILE* to) { writeHumanReportRest(to, report, head.warnings); });
  } else {
    text = textOf(writeHumanReport, report);
  }
  baselineStatus = 0;
  if (options.baseline) {
    Comparison comparison =
        compareReports(*options.baseline, toJson(report), options.thresholdPercent, false);
    comparison.oldName = options.baselinePath;
    comparison.newName = "this run";
    if (comparison.refusal) {
      text +=
          fmt::format("{}: not compared with the baseline: {}\n", kProgram, *comparison.refusal);
      baselineStatus = kStatusCannotJudge;
    } else {
      text += "\n" + comparisonText(comparison);
      baselineStatus = comparisonStatus(comparison);
    }
  }
  return text;
}

// The report to standard error and its files, once the passes are done; returns the exit status.
int deliverReport(const BenchOptions& options, BenchReport& report, ReportFiles& files,
                  const ClosedStandardDescriptors& closed, const OutputWriter& out,
                  OutputWriter& errors, const ReportHead& head) {
  report.interruptedBy = interruptingSignal();
  double highestEfficiency = 0;
  for (const RunFigures& run : report.runs) {
    highestEfficiency = std::max(highestEfficiency, run.efficiency);
    for (const ThreadFigures& thread : run.threads) {
      highestEfficiency = std::max(highestEfficiency, thread.efficiency);
    }
  }
  for (const SweepPoint& point : report.sweep) {
    highestEfficiency = std::max(highestEfficiency, point.efficiency);
  }
  if (std::optional<std::string> warning = aboveOneCoreWarning(
          highestEfficiency, report.oneCoreDivisionsPerSecond, report.oneCoreSource)) {
    report.context.warnings.push_back(std::move(*warning));
  }
  const bool searchOutputWritten = !options.quiet && options.sweepThreads.empty();
  const int outputError =
      closed.output && searchOutputWritten && !files.output ? EBADF : out.firstError();
  const std::string outputName = files.output ? files.output->quotedPath() : "standard output";
  if (outputError != 0) {
    report.writeErrors.push_back(fmt::format("{}: {}", outputName, std::strerror(outputError)));
  }
  int baselineStatus = 0;
  const std::string text = reportText(options, report, head, baselineStatus);
  if (closed.error) {
    report.writeErrors.emplace_back("standard error: Bad file descriptor");
  } else {
    errors.write(text);
    if (errors.firstError() != 0) {
      report.writeErrors.push_back(
          fmt::format("standard error: {}", std::strerror(errors.firstError())));
    }
  }
  if (outputError != 0) {
    complain(kProgram, writeErrorText(outputName, outputError));
  }
  bool filesWritten = true;
  auto commit = [&](std::optional<ReportFile>& file, const std::string& content, const char* what) {
    std::string why;
    if (file && !file->commit(content, why)) {
      complain(kProgram,
               fmt::format("error writing the {} to '{}': {}", what, file->target(), why));
      filesWritten = false;
    }
  };
  if (files.plot && (!report.sweep.empty() || report.timeline)) {
    commit(files.plot, report.sweep.empty() ? timelineChart(report) : sweepChart(report), "chart");
  }
  commit(files.json, jsonText(toJson(report)), "report");
  if (!report.writeErrors.empty() || !filesWritten) {
    return 1;
  }
  if (report.interruptedBy != 0) {
    return 128 + report.interruptedBy;
  }
  if (!report.passed()) {
    return kStatusFailedVerdict;
  }
  return baselineStatus;
}

}  // namespace

int runBench(const BenchOptions& options, const CheckPath& path, std::string_view pathReason) {
  SearchSettings settings = kStandardSearch;
  settings.limit = options.limit;
  settings.taskLimit = options.taskLimit;

  const ClosedStandardDescriptors closed = claimStandardDescriptors();
  // A report's reader that goes away (`2>&1 | head -1`) loses the report's lines, not the run:
  // the JSON is still written and the status says what was lost. The search's own output still
  // ends the program by SIGPIPE, as primesearch's does.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the saved state is read: its primes may be more than the memory allowed.
  std::set_new_handler(outOfMemory);
  std::optional<Checkpointing> checkpointing;
  if (!options.checkpoint.file.empty()) {
    doing("reading the saved state");
    checkpointing.emplace(options.checkpoint.file, benchCheckpointKey(options, settings, path),
                          settings, options.checkpoint.seconds());
    if (const std::optional<int> status = checkpointing->open(options.checkpoint.fresh)) {
      return *status;
    }
    doing("starting");
  }
  ReportFiles files;
  const std::optional<OutputSoFar> outputSoFar =
      checkpointing ? checkpointing->outputSoFar() : std::nullopt;
  if (const std::optional<int> status =
          files.create(options, outputSoFar ? &*outputSoFar : nullptr)) {
    return *status;
  }
  catchInterrupts();

  BenchReport report = startReport(options, settings, path, pathReason);
  const Calibration calibration = calibrate(options, path, settings, report);
  OutputWriter out(files.output ? files.output->fd() : STDOUT_FILENO);
  OutputWriter errors(STDERR_FILENO, OutputWriter::OnBrokenPipe::kFail);
  ReportHead head;
  // --stats lines are read whole by a program, so they all come at the end.
  auto writeHead = [&] {
    if (!options.stats && !closed.error) {
      errors.write(textOf(writeHumanReportHead, report));
      head = {.written = true, .warnings = report.context.warnings.size()};
    }
  };
  if (checkpointing) {
    checkpointing->guardOutput(out);
  }
  {
    DiscardedOutput discarded;
    preferShortTimeSlices();  // the driver's thread: the checks wait for it
    const int status =
        options.sweepThreads.empty()
            ? runPasses(options, settings, path, calibration,
                        {.out = out, .discarded = discarded.writer(), .searchStarting = writeHead},
                        checkpointing ? &*checkpointing : nullptr, report)
            : runSweep(options, settings, path, calibration, discarded.writer(), report);
    if (status != 0) {
      return status;
    }
  }
  const int status = deliverReport(options, report, files, closed, out, errors, head);
  return status == 0 && checkpointing && checkpointing->finishedStateLeftResumable() ? 1 : status;
}

}  // namespace primesearch::bench
