#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "report/wrong_verdict.hpp"
#include "search/search_observer.hpp"
#include "search/trial_division.hpp"

namespace primesearch::measure {

// The verdict the audit is shown for a trial: the trial's own (`isPrime`). A link-time seam: a test
// of the audit's report links its own definition, one that miscomputes as a faulty processor does,
// while the search's own result stays right.
bool verdictShownToAudit(std::int64_t candidate, bool isPrime) noexcept;

// The soak's check of every check's verdict, as its trial finishes, against a table of the primes
// below the limit: bit n of `primeBits` (word n / 64, bit n % 64) is set when n is prime. Called
// from every thread that runs checks, numbered from 0 to threads - 1; each counts on a row of its
// own, by the processor it ran on. With stopOnError, the first disagreement sets `stop`.
class CheckAudit {
 public:
  static constexpr std::size_t kErrorsKept = AuditTally::kErrorsKept;

  // `path`: the name of the trial-division path whose verdicts are checked.
  CheckAudit(std::span<const std::uint64_t> primeBits, bool stopOnError, std::atomic<bool>& stop,
             std::size_t threads, std::string path);
  CheckAudit(const CheckAudit&) = delete;
  CheckAudit& operator=(const CheckAudit&) = delete;

  // On the thread that finished the trial; `notes` tell where its slices ran. A wrong verdict is
  // charged to the thread and processor whose slice tested the divisor that went wrong (the first
  // divisor of a composite called prime, the divisor given for a prime); where the notes cannot
  // tell (a part of a shared trial that another thread ran, or slices past what a check keeps),
  // to the thread that finished the trial.
  void checkFinished(const TrialState& trial, std::size_t thread,
                     const CheckNotes& notes) noexcept {
    const std::int64_t i = trial.i;
    const bool given = verdictShownToAudit(i, trial.isPrime());
    const int processor = currentProcessor();
    if (thread < rows_.size() && processor >= 0 &&
        static_cast<std::size_t>(processor) < processors_) {
      ++rows_[thread][static_cast<std::size_t>(processor)];
    }
    const auto n = static_cast<std::uint64_t>(i);
    const bool expected = ((primeBits_[n / 64] >> (n % 64)) & 1U) != 0;
    if (expected != given) {
      const SliceRun charged = erringSlices(trial, expected, notes, thread, processor);
      recordError(i, expected, given, charged.thread, charged.processor);
    }
  }

  static int currentProcessor() noexcept;

  // The first kErrorsKept errors.
  std::vector<WrongVerdict> errors() const {
    const std::lock_guard lock(errorsMutex_);
    return errors_;
  }
  // Every error so far, kept or not; safe to read while the checks run.
  std::int64_t errorCount() const noexcept { return errorCount_.load(std::memory_order_relaxed); }
  // Checks and wrong verdicts by processor, of those that ran any; read once the checks are done.
  std::map<int, ProcessorChecks> byProcessor() const;
  // Adds what this audit found to `tally`, with the `checks` the pass finished; once the checks
  // are done.
  void addTo(AuditTally& tally, std::int64_t checks) const;

 private:
  // The run of slices that tested the divisor that went wrong, when the notes hold it; else the
  // finishing `thread` and `processor`.
  static SliceRun erringSlices(const TrialState& trial, bool expected, const CheckNotes& notes,
                               std::size_t thread, int processor) noexcept;
  void recordError(std::int64_t i, bool expected, bool given, std::size_t thread,
                   int processor) noexcept;

  std::span<const std::uint64_t> primeBits_;
  bool stopOnError_;
  std::atomic<bool>& stop_;
  std::string path_;
  std::size_t processors_;
  // A row for each thread, each on its own allocation so that no two threads write one cache
  // line: its checks by processor, then its wrong verdicts by processor.
  std::vector<std::unique_ptr<std::int64_t[]>> rows_;
  mutable std::mutex errorsMutex_;
  std::vector<WrongVerdict> errors_;
  std::atomic<std::int64_t> errorCount_{0};
};

}  // namespace primesearch::measure
