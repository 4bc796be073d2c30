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

  void checkFinished(std::int64_t i, bool isPrime, std::size_t thread) noexcept {
    const bool given = verdictShownToAudit(i, isPrime);
    const int processor = currentProcessor();
    if (thread < rows_.size() && processor >= 0 &&
        static_cast<std::size_t>(processor) < processors_) {
      ++rows_[thread][static_cast<std::size_t>(processor)];
    }
    const auto n = static_cast<std::uint64_t>(i);
    const bool expected = ((primeBits_[n / 64] >> (n % 64)) & 1U) != 0;
    if (expected != given) {
      recordError(i, expected, given, thread, processor);
    }
  }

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
  static int currentProcessor() noexcept;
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
