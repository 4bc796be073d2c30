#pragma once

// The report of primesearch-mpi, from one record: the human report, the name: value lines and the
// JSON.

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cluster/rank_figures.hpp"
#include "measure/machine.hpp"
#include "measure/run_identity.hpp"
#include "measure/verifier.hpp"

namespace primesearch::cluster {

struct JobRun {
  JobFigures figures;
  // The list ends here: every prime below it that the ranks found, and none above (the limit
  // unless the run was interrupted).
  std::int64_t passedByEveryRank = 0;
  std::int64_t primesBeyond = 0;  // found by ranks ahead of the others, left out of the list
  bool checked = false;           // an interrupted run is reported at once, unchecked
  measure::Verdict verdict;
};

struct ClusterReport {
  measure::RunIdentity identity;    // rank 0's
  measure::MachineContext context;  // rank 0's
  std::string path;
  std::string pathReason;
  std::int64_t limit = 0;
  std::int64_t taskLimit = 0;
  std::int64_t blockSize = 0;
  std::int64_t repetitions = 0;
  int ranks = 0;
  std::vector<JobRun> runs;
  int interruptedBy = 0;  // the signal, or 0

  // Every run was checked and passed.
  bool passed() const;
};

void writeHumanReport(std::FILE* to, const ClusterReport& report);
void writeStatsLines(std::FILE* to, const ClusterReport& report);
nlohmann::json toJson(const ClusterReport& report);

}  // namespace primesearch::cluster
