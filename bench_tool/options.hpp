#pragma once

// What a run of primesearch-bench is asked to do: its options as the command line gives them,
// checked together, and the report files they name, made before any work.

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_tool/progress.hpp"
#include "machine/topology.hpp"
#include "measure/one_core_rate.hpp"
#include "report/command_line.hpp"
#include "report/report_file.hpp"
#include "search/search.hpp"

namespace primesearch::bench {

struct BenchOptions : measure::SearchOptions {
  std::int64_t taskLimit = kStandardSearch.taskLimit;
  ProgressMode progress = ProgressMode::kAuto;
  // A soak: searches repeat until this many seconds have passed (the run in progress finishes).
  std::optional<double> durationSeconds;
  bool verifyEach = false;   // every check's verdict against a sieve, as the check finishes
  bool stopOnError = false;  // end at the first wrong verdict
  // A scaling sweep: the counts of threads dividing, each run `repetitions` times; no search
  // output.
  std::vector<std::size_t> sweepThreads;
  std::string plotPath;  // the sweep's chart, or a soak's timeline, as SVG
  // How often the timeline samples; given, the report has the timeline however short.
  std::optional<double> sampleEverySeconds;
  measure::CheckpointOptions checkpoint;
  // One core's rate taken from elsewhere in place of measuring it.
  std::optional<measure::GivenOneCoreRate> oneCoreRate;
  // A report to compare the run with as soon as it ends, and the least change that counts.
  std::optional<nlohmann::json> baseline;
  std::string baselinePath;
  double thresholdPercent = 2;
  // Thread k of the search (the driver 0, then the workers) on the k-th usable processor of
  // this order; none: wherever the system puts them.
  measure::PinOrder pin = measure::PinOrder::kNone;
  // Whether the command line gave these, which other options rule out.
  bool repetitionsGiven = false;
  bool thresholdGiven = false;

  // Notes which options the parsed command line of `app` gave.
  void readGiven(const CLI::App& app);
  // What is wrong with the options together, or empty: the first of their conflicts, the files
  // they name among them.
  std::string problem() const;
  // The files the options name, with whether the run writes them; a file option added later
  // (--output) goes here, so that no two options and no standard stream share a file.
  std::vector<measure::NamedFile> namedFiles() const;
};

// Every option of the bench, each read into `options` once; the command line is parsed after.
void addBenchOptions(CLI::App& app, BenchOptions& options);

// The files the report goes to, made before the search so that a path that cannot be written is
// a usage error, not a surprise after it.
struct ReportFiles {
  std::optional<measure::ReportFile> json;
  std::optional<measure::ReportFile> plot;

  // Makes the files `options` names; the exit status 2, after a line on standard error, when one
  // cannot be written.
  std::optional<int> create(const BenchOptions& options);
};

}  // namespace primesearch::bench
