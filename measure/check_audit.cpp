#include "measure/check_audit.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace primesearch::measure {

CheckAudit::CheckAudit(std::span<const std::uint64_t> primeBits, bool stopOnError,
                       std::atomic<bool>& stop, std::size_t threads, std::string path)
    : primeBits_(primeBits),
      stopOnError_(stopOnError),
      stop_(stop),
      path_(std::move(path)),
      processors_(static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_CONF)))) {
  // Cache lines of padding after each row keep the threads' counters apart.
  constexpr std::size_t kPadding = 16;
  for (std::size_t thread = 0; thread < std::max<std::size_t>(threads, 1); ++thread) {
    rows_.push_back(std::make_unique<std::int64_t[]>(2 * processors_ + kPadding));
  }
}

int CheckAudit::currentProcessor() noexcept { return sched_getcpu(); }

std::map<int, ProcessorChecks> CheckAudit::byProcessor() const {
  std::map<int, ProcessorChecks> counts;
  for (const std::unique_ptr<std::int64_t[]>& row : rows_) {
    for (std::size_t processor = 0; processor < processors_; ++processor) {
      if (row[processor] != 0) {
        ProcessorChecks& into = counts[static_cast<int>(processor)];
        into.checks += row[processor];
        into.wrongVerdicts += row[processors_ + processor];
      }
    }
  }
  return counts;
}

void CheckAudit::addTo(AuditTally& tally, std::int64_t checks) const {
  tally.checks += checks;
  tally.wrongVerdicts += errorCount();
  for (const WrongVerdict& error : errors()) {
    if (tally.errors.size() >= AuditTally::kErrorsKept) {
      break;
    }
    tally.errors.push_back(error);
  }
  for (const auto& [processor, counts] : byProcessor()) {
    tally.byProcessor[processor].checks += counts.checks;
    tally.byProcessor[processor].wrongVerdicts += counts.wrongVerdicts;
  }
}

SliceRun CheckAudit::erringSlices(const TrialState& trial, bool expected, const CheckNotes& notes,
                                  std::size_t thread, int processor) noexcept {
  // A composite called prime: some slice tested its first divisor and missed it. A prime given a
  // divisor (or a composite given one above its first): the slice that tested that one.
  const std::int64_t divisor =
      !expected && trial.isPrime() ? firstDivisorScalar(trial.i) : trial.firstDivisor;
  const std::int64_t position = divisorsPassedBefore(trial, divisor);
  for (std::uint32_t run = 0; run < notes.sliceRunCount; ++run) {
    const SliceRun& slices = notes.sliceRuns[run];
    const bool mixed = notes.sliceRunsMixed && run + 1 == notes.sliceRunCount;
    if (slices.from <= position && position < slices.to && !mixed) {
      return slices;
    }
  }
  return {.from = 0, .to = 0, .thread = static_cast<std::uint32_t>(thread), .processor = processor};
}

void CheckAudit::recordError(std::int64_t i, bool expected, bool given, std::size_t thread,
                             int processor) noexcept {
  errorCount_.fetch_add(1, std::memory_order_relaxed);
  if (thread < rows_.size() && processor >= 0 &&
      static_cast<std::size_t>(processor) < processors_) {
    ++rows_[thread][processors_ + static_cast<std::size_t>(processor)];
  }
  {
    const std::lock_guard lock(errorsMutex_);
    if (errors_.size() < kErrorsKept) {
      try {
        errors_.push_back({.candidate = i,
                           .expected = expected,
                           .given = given,
                           .path = path_,
                           .thread = static_cast<std::int64_t>(thread),
                           .processor = processor});
      } catch (...) {
        // Out of memory for the record: the stop below still shows that something went wrong.
        stop_.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (stopOnError_) {
    stop_.store(true, std::memory_order_relaxed);
  }
}

}  // namespace primesearch::measure
