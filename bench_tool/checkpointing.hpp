#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench_tool/reports/report.hpp"
#include "measure/check_audit.hpp"
#include "measure/search_recorder.hpp"
#include "report/checkpoint.hpp"
#include "search/output.hpp"
#include "search/prime_list.hpp"
#include "search/search.hpp"
#include "search/search_observer.hpp"
#include "search/trial_division.hpp"

namespace primesearch::bench {

struct BenchOptions;

// What a run's saved state belongs to: the search, the path, and how the run repeats it.
measure::CheckpointKey benchCheckpointKey(const BenchOptions& options,
                                          const SearchSettings& settings, const CheckPath& path);

// The state of a run of primesearch-bench saved to a file as it goes, and resumed from it by a
// later run of the same search: the pass in progress (where it stands, its primes and figures) and
// a soak's passes, checks and wrong verdicts so far.
//
// The state is saved at pauses of the driver, when no check is outstanding, so the saved primes are
// exactly those below the saved candidate and a progress line has been written for each full
// interval of them: a resumed run hands out from there and writes the progress lines after those
// and the whole list line, and nothing is redone but what the run did after its last save.
// Where a resumed run stands among its passes: those finished before it, whether one was in
// progress, and the soak's time before it. All zero for a run that starts afresh.
struct ResumePoint {
  std::int64_t passesBefore = 0;
  bool passInProgress = false;
  double soakSecondsBefore = 0;
};

class Checkpointing final : public measure::PauseListener {
 public:
  // The state of the search `settings` (its first candidate, its progress lines) saved to `file`
  // every `everySeconds`.
  Checkpointing(std::string file, measure::CheckpointKey key, const SearchSettings& settings,
                double everySeconds);

  // Reads the file, unless `fresh`. Returns the exit status when the run must not start: 2, after
  // a line on standard error, for a file that cannot be resumed.
  std::optional<int> open(bool fresh);

  // What was saved: all zero when the run starts afresh.
  const measure::CheckpointFigures& saved() const noexcept { return saved_; }
  bool resuming() const noexcept { return saved_.parts > 0; }
  ResumePoint resumePoint() const noexcept {
    return {.passesBefore = saved_.passes,
            .passInProgress = saved_.next > first_,
            .soakSecondsBefore = saved_.soakSeconds};
  }

  // The soak's figures, which start from those saved and which the run goes on adding to.
  void startSoak(SoakFigures& soak);

  // Around each pass: the first continues the saved one, when there is one; the candidate it starts
  // at and the primes it starts with are those returned.
  std::int64_t passStarting(measure::SearchRecorder& recorder, const TrialDivision& trial,
                            const measure::CheckAudit* audit, double ticksPerSecond,
                            std::optional<PrimeList>& primesBefore);
  // Fills in what a resumed pass did before this run. `suspended`: it stopped on a signal, after
  // saving its state.
  void passEnded(RunFigures& run, bool suspended);

  // After the last pass: removes the file when there is nothing left to resume and every pass
  // passed (a failed run keeps it, and says so), and otherwise saves the state between two passes
  // when the run was interrupted there.
  void runEnded(bool everythingDone, bool passed);

  // Whether the state of the finished run could be neither removed nor marked finished, so that
  // a later run would resume it: the run must not end as if all were well.
  bool finishedStateLeftResumable() const noexcept { return finishedStateResumable_; }

  AfterPause paused(const SearchPause& pause, bool stopping) override;

  // The search output that the saved state speaks for (its progress lines): once a write to it
  // has failed, nothing more is saved, since a later state would count lines that never arrived,
  // and the last one saved is kept at the end, for a run that resumes into a sound output.
  void guardOutput(const OutputWriter& out) noexcept { output_ = &out; }

 private:
  bool outputLost() const noexcept { return output_ != nullptr && output_->firstError() != 0; }
  void save(const measure::CheckpointFigures& figures,
            std::span<const std::span<const std::int64_t>> primes);
  // The soak's figures, with `audits` for what its audits found.
  measure::CheckpointFigures soakFigures(const measure::AuditTally& audits) const;
  measure::AuditTally soakAudits() const;
  measure::CheckpointFigures figuresAt(const SearchPause& pause) const;

  std::string file_;
  measure::CheckpointKey key_;
  std::int64_t first_;
  std::int64_t progressInterval_;
  double everySeconds_;
  measure::CheckpointFigures saved_;
  std::optional<PrimeList> savedPrimes_;
  std::int64_t savedPrimeCount_ = 0;
  measure::SaveFailureWarning saveFailure_;
  bool lastSuspended_ = false;
  bool finishedStateResumable_ = false;
  const OutputWriter* output_ = nullptr;

  // The pass in progress.
  bool passResumed_ = false;
  measure::SearchRecorder* recorder_ = nullptr;
  const TrialDivision* trial_ = nullptr;
  const measure::CheckAudit* audit_ = nullptr;
  double ticksPerSecond_ = 1;
  std::chrono::steady_clock::time_point passStartedAt_;
  // The soak's.
  const SoakFigures* soak_ = nullptr;
  std::int64_t passesDone_ = 0;
  std::chrono::steady_clock::time_point runStartedAt_ = std::chrono::steady_clock::now();
};

}  // namespace primesearch::bench
