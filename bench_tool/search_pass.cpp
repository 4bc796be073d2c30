/*
 * Runs one pass of the prime search and returns its figures and verdict. The pass sets up a
 * recorder, an optional audit and the ways to stop early, lets the checkpointing choose where to
 * start, and then times the search. Figures are taken before the prime list is verified, so
 * verification has its own time and does not count as search time. Stopping goes through the
 * recorder's stop flag, which the soak's timer sets from its own thread. Several objects hold
 * references to the recorder and the trial, so these are created first and outlive them.
 */
#include "bench_tool/search_pass.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <stop_token>
#include <thread>

#include "bench_tool/activity.hpp"
#include "bench_tool/checkpointing.hpp"
#include "bench_tool/pass_figures.hpp"
#include "concurrency/scheduling.hpp"
#include "machine/timeline.hpp"
#include "measure/check_audit.hpp"
#include "measure/interruption.hpp"
#include "measure/search_recorder.hpp"
#include "measure/verifier.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;

namespace {

// Stops a search when a moment comes, the way a signal does.
class StopAt {
 public:
  StopAt(std::optional<PassClock::time_point> end, SearchRecorder& recorder) {
    // Without an end no thread is started, and reached() then answers false.
    if (!end) {
      return;
    }
    // The thread uses both this object and the recorder by reference, so the recorder must outlive
    // this object. Destroying the jthread asks it to stop and joins it, so a search that ends
    // early does not wait for the moment.
    thread_ = std::jthread([this, end = *end, &recorder](const std::stop_token& stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // The predicate is always false, so a spurious wake-up goes back to waiting. The wait ends
      // at the moment or on a stop request, and the test below tells the two apart.
      wake.wait_until(lock, stop, end, [] { return false; });
      if (!stop.stop_requested()) {
        reached_.store(true);
        recorder.stop.store(true, std::memory_order_relaxed);
      }
    });
  }
  // Whether the moment came before the search ended; once the search has ended.
  bool reached() {
    // Assigning an empty jthread requests a stop and joins the old thread, so the flag can no
    // longer change when it is read.
    thread_ = {};
    return reached_.load();
  }

 private:
  std::atomic<bool> reached_{false};
  // Declared after the flag, so it is destroyed and joined first, while the flag its thread may
  // write still exists.
  std::jthread thread_;
};

// The search itself, from `settings` (where a resumed pass starts) with the primes found before,
// timed and read around.
SearchMeasurements search(const PassSetup& setup, const SearchSettings& settings,
                          const TrialDivision& trial, SearchRecorder& recorder, OutputWriter& out,
                          const PassCompanions& with, PrimeList* primesBefore) {
  SearchMeasurements measured;
  // Read before the search so that the later reading can be turned into what this pass alone
  // added.
  const std::optional<Throttling> throttledBefore =
      setup.quota ? readThrottling(setup.quota->statFile) : std::nullopt;
  const double cpuBefore = ownCpuSeconds();
  const auto startedAt = PassClock::now();
  {
    // The inner block ends the timer, the display and the pin before the clocks are read again, so
    // their shutdown counts in the wall time.
    StopAt stopAtTheEnd(with.soak != nullptr ? with.soak->end : std::nullopt, recorder);
    const ProgressDisplay display(setup.progress, settings.first, setup.settings.limit, trial,
                                  recorder, out,
                                  with.soak != nullptr ? &with.soak->status : nullptr);
    if (with.divisionsSoFar != nullptr) {
      with.divisionsSoFar->starting(trial);
    }
    // Only the driver's thread, for the search: the status line's and others' threads, started
    // before, stay where they may run.
    const ProcessorPin driverPin(setup.placement.processorFor(0));
    setup.placement.record(0, driverPin.pinned());
    measured.totals = searchPrimes(settings, trial, setup.pool, out, &recorder, primesBefore);
    if (with.divisionsSoFar != nullptr) {
      with.divisionsSoFar->ended();
    }
    // Asked only after the search has returned, because reached() cancels the timer.
    measured.endedBySoakTime = stopAtTheEnd.reached();
  }
  measured.wallSeconds = std::chrono::duration<double>(PassClock::now() - startedAt).count();
  measured.cpuSeconds = ownCpuSeconds() - cpuBefore;
  // A difference needs both readings; if either fails, the throttling figures are left unset by
  // this step.
  if (throttledBefore) {
    if (const std::optional<Throttling> after = readThrottling(setup.quota->statFile)) {
      measured.throttling = {
          .periods = after->periods - throttledBefore->periods,
          .throttledPeriods = after->throttledPeriods - throttledBefore->throttledPeriods,
          .throttledSeconds = after->throttledSeconds - throttledBefore->throttledSeconds};
    }
  }
  return measured;
}

}  // namespace

void DivisionsSoFar::starting(const TrialDivision& trial) {
  const std::lock_guard lock(mutex_);
  // Only the address is kept, so the trial must live until ended() is called.
  current_ = &trial;
}

void DivisionsSoFar::ended() {
  const std::lock_guard lock(mutex_);
  // Needs a starting() before it. Adding the count and dropping the pointer under one lock keeps a
  // reader from counting the pass twice or missing it: 500 finished and 200 current read as 700
  // before and after.
  finished_ += current_->divisions();
  current_ = nullptr;
}

std::int64_t DivisionsSoFar::operator()() const {
  const std::lock_guard lock(mutex_);
  return finished_ + (current_ != nullptr ? current_->divisions() : 0);
}

RunFigures runPass(const PassSetup& setup, OutputWriter& out, const PassCompanions& with) {
  const TrialDivision trial(setup.path);
  // The driver divides as well, so it is counted beside the pool's workers.
  const std::size_t threads = setup.pool.workerCount() + 1;
  SearchRecorder recorder(threads, longPollGapTicks(setup.calibration.ticksPerSecond));
  SoakPass* const soak = with.soak;
  std::optional<CheckAudit> audit;
  if (soak != nullptr && !soak->primeBits.empty()) {
    // The audit is built in place inside the optional, so the address given to the recorder and
    // the soak's status stays valid for the pass.
    recorder.audit(&audit.emplace(soak->primeBits, soak->stopOnError, recorder.stop, threads,
                                  std::string(setup.path.name), setup.calibration.ticksPerSecond));
    soak->status.audit = &*audit;
  }
  const StopOnInterrupt stopOnInterrupt(recorder);
  // A copy, so that a resumed start changes this pass and not the shared setup.
  SearchSettings settings = setup.settings;
  std::optional<PrimeList> primesBefore;
  if (with.checkpointing != nullptr) {
    settings.first = with.checkpointing->passStarting(
        recorder, trial, audit ? &*audit : nullptr, setup.calibration.ticksPerSecond, primesBefore);
  }
  const SearchMeasurements measured =
      search(setup, settings, trial, recorder, out, with, primesBefore ? &*primesBefore : nullptr);

  RunFigures run = figuresOf(setup, trial, recorder, measured);
  if (audit) {
    std::int64_t checks = 0;
    for (const ThreadRecord& thread : recorder.threads()) {
      checks += thread.checks;
    }
    audit->addTo(*soak->figures, checks);
    // The audit is local to this call, so the status, which outlives it, must not keep its
    // address.
    soak->status.audit = nullptr;
  }
  if (with.checkpointing != nullptr) {
    // Called before verification, so the run passed here does not have its verdict or verify time
    // yet.
    with.checkpointing->passEnded(run, measured.totals.suspended);
  }
  // An interrupted search took every check it started, so its list is checked up to where it
  // stopped handing out.
  const auto verifyStartedAt = PassClock::now();
  doing("checking the list against the sieve");
  run.verdict = verifyPrimeList(recorder.primes->mutableRuns(), measured.totals.reached);
  run.verifySeconds = std::chrono::duration<double>(PassClock::now() - verifyStartedAt).count();
  return run;
}

}  // namespace primesearch::bench
