/*
 * Saves the progress of a repeated prime search at pauses of the driver and puts it back in a
 * later run. open() loads the saved figures, which then stay a fixed base: a state saved later is
 * that base plus what this run has added. passStarting() and passEnded() bracket a pass, paused()
 * saves in the middle of one, and runEnded() removes the file, keeps it or saves a state between
 * passes. The objects handed to startSoak() and passStarting() are borrowed, so they must outlive
 * the calls that read them.
 */
#include "bench_tool/checkpointing.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "bench_tool/bench_program.hpp"
#include "bench_tool/options.hpp"
#include "machine/version.hpp"
#include "measure/interruption.hpp"
#include "search/program.hpp"
#include "search/search.hpp"

namespace primesearch::bench {

using namespace primesearch::measure;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

CheckpointKey benchCheckpointKey(const BenchOptions& options, const SearchSettings& settings,
                                 const CheckPath& path) {
  // A duration takes the place of the count: with one given, the repetitions do not enter the key.
  // Five repetitions verified each time give "--repetitions 5 --verify each".
  std::string shape = options.durationSeconds
                          ? fmt::format("--duration {}s", *options.durationSeconds)
                          : fmt::format("--repetitions {}", options.repetitions);
  if (options.verifyEach) {
    shape += " --verify each";
  }
  return {.limit = settings.limit,
          .path = std::string(path.name),
          .taskLimit = settings.taskLimit,
          .blockSize = 0,
          .version = std::string(programVersion()),
          .shape = std::move(shape)};
}

// Touches no file; open() does that. The soak's clock starts here all the same, through
// runStartedAt_'s initializer, so time spent before the first pass counts as soak time.
Checkpointing::Checkpointing(std::string file, CheckpointKey key, const SearchSettings& settings,
                             double everySeconds)
    : file_(std::move(file)),
      key_(std::move(key)),
      first_(settings.first),
      progressInterval_(settings.progressInterval),
      everySeconds_(everySeconds) {}

std::optional<int> Checkpointing::open(bool fresh) {
  LoadedCheckpoint loaded;
  if (const std::optional<int> status = openCheckpoint(kProgram, file_, fresh, key_, loaded)) {
    return status;
  }
  // Nothing was loaded, so saved_ keeps its zeros and the first pass starts at first_.
  if (loaded.outcome != LoadedCheckpoint::Outcome::kLoaded) {
    return std::nullopt;
  }
  complain(kProgram,
           resumingMessage(file_, loaded, fmt::format("pass {} ", loaded.figures.passes + 1), ""));
  saved_ = std::move(loaded.figures);
  savedPrimes_ = std::move(loaded.primes);
  // Counted now, because passStarting() gives the list away before passEnded() reports its size.
  savedPrimeCount_ = static_cast<std::int64_t>(savedPrimes_->size());
  return std::nullopt;
}

// Must follow open(), as it copies the saved tallies into the live ones. From then on the soak's
// counts include the earlier runs'.
void Checkpointing::startSoak(SoakFigures& soak) {
  soak_ = &soak;
  soak.checks = saved_.checksVerified;
  soak.wrongVerdicts = saved_.wrongVerdicts;
  soak.errors = saved_.errors;
  soak.wrongVerdictsUnplaced =
      std::count_if(soak.errors.begin(), soak.errors.end(),
                    [](const WrongVerdict& error) { return !error.placed; });
  soak.workOfThisRunOnly = !saved_.byProcessor.empty();
  for (const SavedProcessor& processor : saved_.byProcessor) {
    soak.byProcessor[static_cast<int>(processor.processor)] = {
        .checks = processor.checks, .wrongVerdicts = processor.wrongVerdicts};
  }
}

std::int64_t Checkpointing::passStarting(SearchRecorder& recorder, const TrialDivision& trial,
                                         const CheckAudit* audit, double ticksPerSecond,
                                         std::optional<PrimeList>& primesBefore) {
  recorder_ = &recorder;
  trial_ = &trial;
  audit_ = audit;
  ticksPerSecond_ = ticksPerSecond;
  passStartedAt_ = std::chrono::steady_clock::now();
  recorder.pauseEvery(static_cast<std::uint64_t>(everySeconds_ * ticksPerSecond), this);
  passResumed_ = savedPrimes_.has_value();
  if (!passResumed_) {
    return first_;
  }
  // Moving out of an optional leaves it engaged, hence the reset. Without it the next pass would
  // also count as resumed, and would start at saved_.next with an emptied list.
  primesBefore = std::move(savedPrimes_);
  savedPrimes_.reset();
  return saved_.next;
}

void Checkpointing::passEnded(RunFigures& run, bool suspended) {
  if (passResumed_) {
    run.resumed = ResumedFigures{.from = saved_.next,
                                 .primes = savedPrimeCount_,
                                 .progressLines = saved_.progressLines,
                                 .parts = saved_.parts,
                                 .wallSeconds = saved_.wallSeconds,
                                 .candidates = saved_.candidates,
                                 .divisions = saved_.divisions};
  }
  passResumed_ = false;
  // figuresAt() reads the recorder through this pointer, so a pause may only come between
  // passStarting() and passEnded().
  recorder_ = nullptr;
  lastSuspended_ = suspended;
  passesDone_ += suspended ? 0 : 1;
}

void Checkpointing::runEnded(bool everythingDone, bool passed) {
  if (outputLost()) {
    return;
  }
  if (everythingDone && passed) {
    if (const std::optional<FinishedStateLeft> left = removeFinishedState(file_)) {
      complain(kProgram, left->warning);
      finishedStateResumable_ = left->resumable;
    }
    return;
  }
  if (everythingDone) {
    // The state may be all that is left of a long run: whatever failed, it is not for this run to
    // throw it away.
    if (::access(file_.c_str(), F_OK) == 0) {
      complain(kProgram, fmt::format("the saved state '{}' is kept, as the run did not pass "
                                     "(--fresh starts over and replaces it)",
                                     file_));
    }
    return;
  }
  // A suspended pass has already saved its state in paused(). Saving again here would replace it
  // with a state that holds no primes, and the pass's progress would be lost.
  if (!lastSuspended_) {
    // Stopped between two passes: the next starts from the beginning.
    CheckpointFigures figures = soakFigures(soakAudits());
    // Counts the runs that contributed: a fresh run saves 1, a run resumed from 2 saves 3, however
    // often it saves.
    figures.parts = saved_.parts + 1;
    save(figures, {});
  }
}

// Passes and time are added to the saved ones: 3 saved and 2 done here give 5. The audits are
// taken as they are, since startSoak() already put the saved counts in them and adding those again
// would count them twice.
CheckpointFigures Checkpointing::soakFigures(const AuditTally& audits) const {
  CheckpointFigures figures;
  figures.passes = saved_.passes + passesDone_;
  figures.soakSeconds = saved_.soakSeconds + secondsSince(runStartedAt_);
  figures.checksVerified = audits.checks;
  figures.wrongVerdicts = audits.wrongVerdicts;
  figures.errors = audits.errors;
  for (const auto& [processor, counts] : audits.byProcessor) {
    figures.byProcessor.push_back(
        {.processor = processor, .checks = counts.checks, .wrongVerdicts = counts.wrongVerdicts});
  }
  return figures;
}

// Returns a copy, so figuresAt() can add the unfinished pass to it without changing the soak's own
// tallies.
AuditTally Checkpointing::soakAudits() const {
  return soak_ != nullptr ? static_cast<const AuditTally&>(*soak_) : AuditTally{};
}

CheckpointFigures Checkpointing::figuresAt(const SearchPause& pause) const {
  const std::vector<ThreadRecord>& threads = recorder_->threads();
  std::int64_t checks = 0;
  for (const ThreadRecord& thread : threads) {
    checks += thread.checks;
  }
  AuditTally audits = soakAudits();
  if (audit_ != nullptr) {
    audit_->addTo(audits, checks);
  }
  CheckpointFigures figures = soakFigures(audits);
  figures.parts = saved_.parts + 1;
  figures.next = pause.next;
  // Whole intervals only: 2,500 primes at an interval of 1,000 make 2 lines.
  figures.progressLines = static_cast<std::int64_t>(pause.primes.size()) / progressInterval_;
  if (passResumed_) {
    figures.candidates = saved_.candidates;
    figures.divisions = saved_.divisions;
    figures.wallSeconds = saved_.wallSeconds;
    figures.threads = saved_.threads;
  }
  figures.candidates += checks;
  figures.divisions += trial_->divisions();
  figures.wallSeconds += secondsSince(passStartedAt_);
  // Never shrinks: a state of 8 threads resumed with 4 keeps 8 entries, and only the first four
  // grow.
  figures.threads.resize(std::max(figures.threads.size(), threads.size()));
  for (std::size_t index = 0; index < threads.size(); ++index) {
    SavedThread& thread = figures.threads[index];
    thread.checks += threads[index].checks;
    thread.divisions += threads[index].divisions;
    // Kept in seconds, since a later run may measure another tick rate.
    thread.busySeconds += static_cast<double>(threads[index].busyTicks) / ticksPerSecond_;
  }
  return figures;
}

AfterPause Checkpointing::paused(const SearchPause& pause, bool stopping) {
  // A stop that no signal asked for (a wrong verdict with --stop-on-error) ends the run here.
  if (stopping && interruptingSignal() == 0) {
    return AfterPause::kFinish;
  }
  save(figuresAt(pause), pause.primes.runs());
  return stopping ? AfterPause::kSuspend : AfterPause::kGoOn;
}

void Checkpointing::save(const CheckpointFigures& figures,
                         std::span<const std::span<const std::int64_t>> primes) {
  if (outputLost()) {
    return;
  }
  // A failed save does not stop the search; at most it prints a warning.
  if (const std::optional<std::string> warning =
          saveFailure_.after(saveCheckpoint(file_, key_, figures, primes))) {
    complain(kProgram, *warning);
  }
}

}  // namespace primesearch::bench
