#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
// own, by the processor it ran on: the checks it finished there, and the divisions and busy time
// of the slices it ran there. With stopOnError, the first disagreement sets `stop`.
class CheckAudit {
 public:
  static constexpr std::size_t kErrorsKept = AuditTally::kErrorsKept;

  // `path`: the name of the trial-division path whose verdicts are checked; `ticksPerSecond`: of
  // the clock whose ticks sliceRan() is given.
  CheckAudit(std::span<const std::uint64_t> primeBits, bool stopOnError, std::atomic<bool>& stop,
             std::size_t threads, std::string path, double ticksPerSecond);
  CheckAudit(const CheckAudit&) = delete;
  CheckAudit& operator=(const CheckAudit&) = delete;

  // On the thread that finished the trial; `notes` tell where its slices ran. A wrong verdict is
  // charged to the thread and processor whose slice tested the divisor that went wrong (the first
  // divisor of a composite called prime, the divisor given for a prime). A trial that was shared
  // (`shared`) is looked for in the slices of every part, as partRan() kept them. Where nothing
  // kept tells (slices past what a check keeps, a part whose runs could not be kept), the wrong
  // verdict is marked unplaced and named with the thread that finished the trial. A check told of
  // no slice at all was settled whole where it finished: its verdict and its divisions are that
  // thread's and processor's.
  void checkFinished(const TrialState& trial, std::size_t thread, const CheckNotes& notes,
                     bool shared = false) noexcept {
    const std::int64_t i = trial.i;
    const bool given = verdictShownToAudit(i, trial.isPrime());
    const int processor = currentProcessor();
    if (std::int64_t* row = cell(thread, processor, kChecks)) {
      ++*row;
    }
    const SliceRun here{.from = 0,
                        .to = std::numeric_limits<std::int64_t>::max(),
                        .thread = static_cast<std::uint32_t>(thread),
                        .processor = processor};
    const bool settledHere = !shared && notes.sliceRunCount == 0;
    if (settledHere) {
      sliceRan(thread, processor, divisionsMade(i, trial.firstDivisor), 0);
    }
    const auto n = static_cast<std::uint64_t>(i);
    const bool expected = ((primeBits_[n / 64] >> (n % 64)) & 1U) != 0;
    std::optional<SliceRun> charged;
    if (expected != given) {
      charged = settledHere ? here
                : shared    ? erringPart(trial, expected)
                            : erringSlices(trial, expected, notes);
      recordError(i, expected, given, charged.value_or(here), charged.has_value());
    }
    if (shared) {
      forgetParts(i);
    }
  }

  // A slice that `thread` ran on `processor`: the divisions it made, in `ticks`. Or the divisions
  // that make a part's or a trial's count exact at its end, which may be fewer than none.
  void sliceRan(std::size_t thread, int processor, std::int64_t divisions,
                std::uint64_t ticks) noexcept {
    if (std::int64_t* row = cell(thread, processor, kDivisions)) {
      *row += divisions;
      *cell(thread, processor, kBusyTicks) += static_cast<std::int64_t>(ticks);
    }
  }
  // A part of a shared trial has ended; `last` is the state its last slice left (its candidate
  // and the layout of its lanes), `notes` the part's own, with where its slices ran. Kept until
  // the trial's end, so that a wrong verdict can be placed in any part.
  void partRan(const TrialState& last, const CheckNotes& notes) noexcept;

  static int currentProcessor() noexcept;

  // The first kErrorsKept errors.
  std::vector<WrongVerdict> errors() const {
    const std::lock_guard lock(errorsMutex_);
    return errors_;
  }
  // Every error so far, kept or not; safe to read while the checks run.
  std::int64_t errorCount() const noexcept { return errorCount_.load(std::memory_order_relaxed); }
  // Checks, wrong verdicts and work by processor, of those that ran any; read once the checks
  // are done.
  std::map<int, ProcessorChecks> byProcessor() const;
  // Adds what this audit found to `tally`, with the `checks` the pass finished; once the checks
  // are done.
  void addTo(AuditTally& tally, std::int64_t checks) const;

 private:
  enum Column : std::size_t { kChecks = 0, kWrongVerdicts, kDivisions, kBusyTicks, kColumns };
  std::int64_t* cell(std::size_t thread, int processor, Column column) noexcept {
    if (thread >= rows_.size() || processor < 0 ||
        static_cast<std::size_t>(processor) >= processors_) {
      return nullptr;
    }
    return &rows_[thread][column * processors_ + static_cast<std::size_t>(processor)];
  }
  // The divisor that went wrong: the first divisor of a composite called prime, else the one
  // given.
  static std::int64_t erringDivisor(const TrialState& trial, bool expected) noexcept;
  // The run of slices that tested the divisor that went wrong, when the notes hold it.
  static std::optional<SliceRun> erringSlices(const TrialState& trial, bool expected,
                                              const CheckNotes& notes) noexcept;
  // The same, over every part of a shared trial.
  std::optional<SliceRun> erringPart(const TrialState& trial, bool expected) noexcept;
  void forgetParts(std::int64_t candidate) noexcept;
  void recordError(std::int64_t i, bool expected, bool given, const SliceRun& charged,
                   bool placed) noexcept;

  std::span<const std::uint64_t> primeBits_;
  bool stopOnError_;
  std::atomic<bool>& stop_;
  std::string path_;
  double ticksPerSecond_;
  std::size_t processors_;
  // A row for each thread, each on its own allocation so that no two threads write one cache
  // line: a column of each Column's counts by processor.
  std::vector<std::unique_ptr<std::int64_t[]>> rows_;
  mutable std::mutex errorsMutex_;
  std::vector<WrongVerdict> errors_;
  std::atomic<std::int64_t> errorCount_{0};
  std::atomic<std::int64_t> unplacedCount_{0};
  // The parts of shared trials still running, by candidate: only long trials are shared, a few
  // at a time, so a lock at each part's end costs nothing that shows.
  // Each part's positions are in the terms of its own lanes, which a part that ended before
  // them does not share.
  struct PartRuns {
    std::int64_t candidate;
    std::uint32_t lanesFrom;
    std::uint32_t stretch;
    std::uint32_t lanes;
    CheckNotes notes;
  };
  // A part that could not be kept (no memory) leaves its divisors in no run: unplaced.
  std::mutex partsMutex_;
  std::vector<PartRuns> parts_;
};

}  // namespace primesearch::measure
