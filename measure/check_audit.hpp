#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "search/search_observer.hpp"
#include "search/trial_division.hpp"

namespace primesearch::measure {

// A check's verdict that disagreed with the table of primes it was checked against.
struct CheckError {
  std::int64_t candidate;
  bool expected;  // prime
  bool given;
  // TaskPool::threadNumber() of the thread whose slice tested the divisor that went wrong (the
  // first divisor of a composite called prime, the divisor given for a prime), and the processor
  // it ran on then. Where that cannot be told (a part of a shared trial that another thread ran,
  // or slices past what a check keeps), the thread that finished the trial, and `located` is false.
  std::size_t thread;
  int processor;
  bool located;
};

// What one processor did in an audit.
struct ProcessorChecks {
  std::int64_t checks = 0;
  std::int64_t wrongVerdicts = 0;
};

// A fault put between a trial and its audit, as a processor that miscomputes puts one: given the
// candidate and the trial's verdict (prime), the verdict the audit is shown. For tests of the
// audit's report, which must see the fault while the search's own result stays right.
using VerdictFault = bool (*)(std::int64_t candidate, bool isPrime);

// The soak's check of every check's verdict, as its trial finishes, against a table of the primes
// below the limit: bit n of `primeBits` (word n / 64, bit n % 64) is set when n is prime. Called
// from every thread that runs checks, numbered from 0 to threads - 1; each counts on a row of its
// own, by the processor it ran on. With stopOnError, the first disagreement sets `stop`.
class CheckAudit {
 public:
  // The errors kept in full; past them they are only counted.
  static constexpr std::size_t kErrorsKept = 1000;

  CheckAudit(std::span<const std::uint64_t> primeBits, bool stopOnError, std::atomic<bool>& stop,
             std::size_t threads, VerdictFault fault = nullptr);
  CheckAudit(const CheckAudit&) = delete;
  CheckAudit& operator=(const CheckAudit&) = delete;

  // On the thread that finished the trial; `notes` tell where its slices ran.
  void checkFinished(const TrialState& trial, std::size_t thread,
                     const CheckNotes& notes) noexcept {
    const std::int64_t i = trial.i;
    const bool given = fault_ != nullptr ? fault_(i, trial.isPrime()) : trial.isPrime();
    const int processor = currentProcessor();
    if (thread < rows_.size() && processor >= 0 &&
        static_cast<std::size_t>(processor) < processors_) {
      ++rows_[thread][static_cast<std::size_t>(processor)];
    }
    const auto n = static_cast<std::uint64_t>(i);
    const bool expected = ((primeBits_[n / 64] >> (n % 64)) & 1U) != 0;
    if (expected != given) {
      recordError(
          erringSlices(trial, expected, notes, {i, expected, given, thread, processor, false}));
    }
  }

  static int currentProcessor() noexcept;

  // The first kErrorsKept errors.
  std::vector<CheckError> errors() const {
    const std::lock_guard lock(errorsMutex_);
    return errors_;
  }
  // Every error so far, kept or not; safe to read while the checks run.
  std::int64_t errorCount() const noexcept { return errorCount_.load(std::memory_order_relaxed); }
  // Checks and wrong verdicts by processor, of those that ran any; read once the checks are done.
  std::map<int, ProcessorChecks> byProcessor() const;

 private:
  // The error charged to the run of slices that tested the divisor that went wrong, when the
  // notes hold it; else `atTheEnd`, charged to the thread that finished the trial.
  static CheckError erringSlices(const TrialState& trial, bool expected, const CheckNotes& notes,
                                 CheckError atTheEnd) noexcept;
  void recordError(const CheckError& error) noexcept;

  std::span<const std::uint64_t> primeBits_;
  bool stopOnError_;
  std::atomic<bool>& stop_;
  VerdictFault fault_;
  std::size_t processors_;
  // A row for each thread, each on its own allocation so that no two threads write one cache
  // line: its checks by processor, then its wrong verdicts by processor.
  std::vector<std::unique_ptr<std::int64_t[]>> rows_;
  mutable std::mutex errorsMutex_;
  std::vector<CheckError> errors_;
  std::atomic<std::int64_t> errorCount_{0};
};

}  // namespace primesearch::measure
