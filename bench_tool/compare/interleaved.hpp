#pragma once

// Two builds' primesearch-bench run in turn, a run of each a round, so that both meet the same
// machine: the order within a round alternates (old new, new old, ...), both are rated against one
// core's rate measured once, and each side's runs are written to one report, every run with its
// round so that compare pairs them.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace primesearch::bench {

struct InterleavedPlan {
  std::string oldProgram;
  std::string newProgram;
  std::vector<std::string> benchArguments;  // given to both, each run's --json and --repetitions 1
  std::size_t rounds = 20;
  std::string oldReportPath;
  std::string newReportPath;
};

// Why `benchArguments` cannot be given to runs of one repetition each; empty when they can.
std::string interleavedArgumentsProblem(const std::vector<std::string>& benchArguments);

struct InterleavedReports {
  nlohmann::json oldReport;
  nlohmann::json newReport;
};

// Runs the rounds and writes both reports. The exit status instead when a run or a write failed,
// its reason already said on standard error.
struct InterleavedResult {
  std::optional<InterleavedReports> reports;
  int status = 0;
};
InterleavedResult runInterleaved(const InterleavedPlan& plan);

// One side's report from the reports of its rounds, one run each (the rounds in order): the first
// round's report, listing every round's run with its round, its load at start, its timeline's
// other programs and its warnings, and one core's rate they all shared.
nlohmann::json mergedSideReport(const std::vector<nlohmann::json>& roundReports,
                                const std::string& session, const char* side);

}  // namespace primesearch::bench
