#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measure/one_core_rate.hpp"
#include "measure/status_line.hpp"
#include "report/checkpoint.hpp"
#include "report/command_line.hpp"
#include "report/report_file.hpp"
#include "search/output.hpp"
#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace primesearch::cluster {

inline constexpr std::string_view kProgram = "primesearch-mpi";

// Candidates per block dealt to a rank: small enough that every rank gets cheap and costly blocks
// alike (a run at the default limit has about 12,000 of them), large enough that a rank's driver
// skips to its next block rarely. Measured at --limit 5000000 with 3 ranks of 3 workers on 13
// processors: blocks of 1,024 to 65,536 took 5.6 to 6.7 s in no consistent order (the machine's
// noise), the slowest rank within 1 to 8% of the fastest; blocks of 262,144 took 6.5 s, the slowest
// rank 15 to 17% behind.
inline constexpr std::int64_t kDefaultBlockSize = 4096;

struct ClusterOptions : measure::SearchOptions {
  std::string outputPath;  // empty: standard output
  std::int64_t blockSize = kDefaultBlockSize;
  // Saved by rank 0; a job started again with it resumes on any number of ranks.
  measure::CheckpointOptions checkpoint;
  // Given for the job; otherwise rank 0 measures it, once, for every rank.
  std::optional<measure::GivenOneCoreRate> oneCoreRate;
  // Rank 0's status line of the job on its standard error.
  measure::ProgressMode progress = measure::ProgressMode::kAuto;
};

// What a job's saved state belongs to: the rank count is not part of it, since the dealing starts
// again from the saved frontier.
measure::CheckpointKey clusterCheckpointKey(const ClusterOptions& options, const CheckPath& path);

// Rank 0, before the job agrees to start: reads the saved state (or, with --fresh, removes it).
// Returns 2 after a message when the file cannot be resumed or replaced, and otherwise 0, with
// `resumed` holding the state when there is one.
int openJobCheckpoint(const ClusterOptions& options, const CheckPath& path,
                      std::optional<measure::LoadedCheckpoint>& resumed);

// Where rank 0 writes: the search output (standard output or the --output file) and the JSON.
struct RankZeroFiles {
  OutputWriter* out = nullptr;
  std::string_view outName = "standard output";
  bool outClosed = false;                        // standard output, closed when the program started
  bool errorClosed = false;                      // standard error, likewise
  measure::ReportFile* json = nullptr;           // nothing: no JSON asked for
  measure::LoadedCheckpoint* resumed = nullptr;  // the saved state the job goes on from
};

// Every rank runs it once the job has agreed to start: the searches, then at rank 0 the list, the
// report and the JSON. SIGINT and SIGTERM (mpirun passes either on as SIGTERM, a second before it
// kills the ranks) stop every rank's search, and rank 0 reports at once, unchecked. Returns the
// exit status.
int runCluster(const ClusterOptions& options, const CheckPath& path, int rank, int ranks,
               const RankZeroFiles& files);

}  // namespace primesearch::cluster
