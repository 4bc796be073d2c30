#pragma once

// The report of primesearch-mpi, from one record: the human report, the name: value lines and the
// JSON.

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cluster/rank_figures.hpp"
#include "machine/machine.hpp"
#include "measure/report_sections.hpp"
#include "measure/verifier.hpp"
#include "report/run_identity.hpp"

namespace primesearch::cluster {

struct JobRun {
  JobFigures figures;
  // What the earlier jobs had done, when it resumed a saved state: its own figures count only
  // its part.
  std::optional<measure::ResumedFigures> resumed;
  // The list ends here: every prime below it that the ranks found, and none above (the limit
  // unless the run was interrupted).
  std::int64_t passedByEveryRank = 0;
  std::int64_t primesBeyond = 0;  // found by ranks ahead of the others, left out of the list
  bool interrupted = false;       // by a signal: the list ends at passedByEveryRank
  // By the sieve; an interrupted run's list only when that is quick (cluster_run.cpp).
  bool checked = false;
  measure::Verdict verdict;
  // Rank 0's work after its own search: taking the batches of ranks still searching, then the
  // sieve's check of the list.
  double lastBatchesSeconds = 0;
  double verifySeconds = 0;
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
  std::int64_t progressInterval = 0;  // primes between two progress lines
  int ranks = 0;
  double oneCoreDivisionsPerSecond = 0;  // the job's, for every rank
  std::string oneCoreSource;             // "measured by rank 0", "given", or "from FILE"
  // On how the job ran: bindings, the rate's path; the machine's own are in the context.
  std::vector<std::string> warnings;
  std::vector<JobRun> runs;
  int interruptedBy = 0;  // the signal, or 0
  // Rank 0's outputs that failed: "standard output: Broken pipe". What the launcher forwards
  // is beyond a rank's sight: a rank writes into the launcher's pipe, whatever becomes of it.
  std::vector<std::string> outputLost;

  // Every run was checked and passed, and no output was lost.
  bool passed() const;
  // Every run's list was checked by the sieve (an interrupted run's is when that is quick).
  bool checked() const;
  std::vector<std::string> allWarnings() const;
};

void writeHumanReport(std::FILE* to, const ClusterReport& report);
void writeStatsLines(std::FILE* to, const ClusterReport& report);
nlohmann::json toJson(const ClusterReport& report);

}  // namespace primesearch::cluster
