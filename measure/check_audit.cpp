/*
 * Keeps the counts of checked verdicts and works out which thread and processor to charge for a
 * wrong one. partRan() keeps where a shared trial's parts ran; when a trial finishes,
 * checkFinished() asks erringPart() or erringSlices() for the run that passed the divisor at
 * fault, and gives the answer to recordError(). The counts are plain integers on per-thread rows,
 * so byProcessor() and addTo() must wait until the checks are done, while the error list and the
 * parts have a mutex each.
 */
#include "measure/check_audit.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace primesearch::measure {

// The rows are indexed by processor number, so they are sized by the processors configured, not
// just those online; a failed sysconf gives -1, which becomes 1.
CheckAudit::CheckAudit(std::span<const std::uint64_t> primeBits, bool stopOnError,
                       std::atomic<bool>& stop, std::size_t threads, std::string path,
                       double ticksPerSecond)
    : primeBits_(primeBits),
      stopOnError_(stopOnError),
      stop_(stop),
      path_(std::move(path)),
      ticksPerSecond_(ticksPerSecond),
      processors_(static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_CONF)))) {
  // Cache lines of padding after each row keep the threads' counters apart.
  constexpr std::size_t kPadding = 16;
  // Even zero threads get one row. The counters start at zero; with 8 processors a row holds 4 * 8
  // counts and 16 of padding, 48 in all.
  for (std::size_t thread = 0; thread < std::max<std::size_t>(threads, 1); ++thread) {
    rows_.push_back(std::make_unique<std::int64_t[]>(kColumns * processors_ + kPadding));
  }
}

// A failed call gives -1, for which cell() returns no counter, so that work goes uncounted.
int CheckAudit::currentProcessor() noexcept { return sched_getcpu(); }

std::map<int, ProcessorChecks> CheckAudit::byProcessor() const {
  std::map<int, ProcessorChecks> counts;
  // The same layout as cell(): with 8 processors, kDivisions (2) of processor 3 is at 2 * 8 + 3 =
  // 19.
  auto at = [this](const std::unique_ptr<std::int64_t[]>& row, Column column,
                   std::size_t processor) { return row[column * processors_ + processor]; };
  for (const std::unique_ptr<std::int64_t[]>& row : rows_) {
    for (std::size_t processor = 0; processor < processors_; ++processor) {
      if (at(row, kChecks, processor) != 0 || at(row, kBusyTicks, processor) != 0 ||
          at(row, kWrongVerdicts, processor) != 0) {
        ProcessorChecks& into = counts[static_cast<int>(processor)];
        into.checks += at(row, kChecks, processor);
        into.wrongVerdicts += at(row, kWrongVerdicts, processor);
        into.divisions += at(row, kDivisions, processor);
        into.busySeconds +=
            ticksPerSecond_ > 0
                ? static_cast<double>(at(row, kBusyTicks, processor)) / ticksPerSecond_
                : 0;
      }
    }
  }
  return counts;
}

void CheckAudit::addTo(AuditTally& tally, std::int64_t checks) const {
  tally.checks += checks;
  tally.wrongVerdicts += errorCount();
  tally.wrongVerdictsUnplaced += unplacedCount_.load(std::memory_order_relaxed);
  // The cap is on the whole tally: errors already there take up room, while the counts above still
  // include those left out.
  for (const WrongVerdict& error : errors()) {
    if (tally.errors.size() >= AuditTally::kErrorsKept) {
      break;
    }
    tally.errors.push_back(error);
  }
  for (const auto& [processor, counts] : byProcessor()) {
    ProcessorChecks& into = tally.byProcessor[processor];
    into.checks += counts.checks;
    into.wrongVerdicts += counts.wrongVerdicts;
    into.divisions += counts.divisions;
    into.busySeconds += counts.busySeconds;
  }
}

// For 35 called prime this is 5, worked out afresh by firstDivisorScalar(); for 37 given the
// divisor 7 it is 7.
std::int64_t CheckAudit::erringDivisor(const TrialState& trial, bool expected) noexcept {
  // A composite called prime: some slice tested its first divisor and missed it. A prime given a
  // divisor (or a composite given one above its first): the slice that tested that one.
  return !expected && trial.isPrime() ? firstDivisorScalar(trial.i) : trial.firstDivisor;
}

namespace {

// The run in `notes` that passed `position`; a last run that took in slices past what the notes
// keep ran on threads it does not name, so it places nothing.
std::optional<SliceRun> runThatPassed(const CheckNotes& notes, std::int64_t position) noexcept {
  // Runs are half-open: with runs 0 to 100 and 100 to 250, position 100 is in the second. Only the
  // last can be mixed, so earlier ones still place their positions.
  for (std::uint32_t run = 0; run < notes.sliceRunCount; ++run) {
    const SliceRun& slices = notes.sliceRuns[run];
    const bool mixed = notes.sliceRunsMixed && run + 1 == notes.sliceRunCount;
    if (slices.from <= position && position < slices.to) {
      return mixed ? std::nullopt : std::optional(slices);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<SliceRun> CheckAudit::erringSlices(const TrialState& trial, bool expected,
                                                 const CheckNotes& notes) noexcept {
  return runThatPassed(notes, divisorsPassedBefore(trial, erringDivisor(trial, expected)));
}

std::optional<SliceRun> CheckAudit::erringPart(const TrialState& trial, bool expected) noexcept {
  const std::int64_t divisor = erringDivisor(trial, expected);
  const std::lock_guard lock(partsMutex_);
  for (const PartRuns& part : parts_) {
    if (part.candidate != trial.i) {
      continue;
    }
    // The same divisor can have a different position in each part, so it is converted anew with
    // that part's lane layout.
    TrialState layout(trial.i);
    layout.lanesFrom = part.lanesFrom;
    layout.stretch = part.stretch;
    layout.lanes = part.lanes;
    if (const std::optional<SliceRun> run =
            runThatPassed(part.notes, divisorsPassedBefore(layout, divisor))) {
      return run;
    }
  }
  return std::nullopt;
}

void CheckAudit::partRan(const TrialState& last, const CheckNotes& notes) noexcept {
  const std::lock_guard lock(partsMutex_);
  try {
    parts_.push_back({.candidate = last.i,
                      .lanesFrom = last.lanesFrom,
                      .stretch = last.stretch,
                      .lanes = last.lanes,
                      .notes = notes});
  } catch (...) {
    // Without room for the part's runs, a wrong verdict in it stays unplaced, and says so.
  }
}

// Called after right verdicts too: otherwise parts_ would keep growing, and a later trial of the
// same candidate could match old runs.
void CheckAudit::forgetParts(std::int64_t candidate) noexcept {
  const std::lock_guard lock(partsMutex_);
  std::erase_if(parts_, [candidate](const PartRuns& part) { return part.candidate == candidate; });
}

void CheckAudit::recordError(std::int64_t i, bool expected, bool given, const SliceRun& charged,
                             bool placed) noexcept {
  errorCount_.fetch_add(1, std::memory_order_relaxed);
  // An unplaced error enters no processor's column, though the list below still names the thread
  // and processor that finished the trial.
  if (!placed) {
    unplacedCount_.fetch_add(1, std::memory_order_relaxed);
  } else if (std::int64_t* row = cell(charged.thread, charged.processor, kWrongVerdicts)) {
    ++*row;
  }
  {
    const std::lock_guard lock(errorsMutex_);
    if (errors_.size() < kErrorsKept) {
      try {
        errors_.push_back({.candidate = i,
                           .expected = expected,
                           .given = given,
                           .path = path_,
                           .thread = static_cast<std::int64_t>(charged.thread),
                           .processor = charged.processor,
                           .placed = placed});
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
