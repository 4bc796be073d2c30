#include "cluster/cluster_run.hpp"

#include <fmt/format.h>
#include <mpi.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cluster/cluster_report.hpp"
#include "cluster/host_share.hpp"
#include "cluster/job_end.hpp"
#include "cluster/rank_figures.hpp"
#include "cluster/rank_stream.hpp"
#include "concurrency/scheduling.hpp"
#include "concurrency/task_pool.hpp"
#include "machine/machine.hpp"
#include "machine/version.hpp"
#include "measure/interruption.hpp"
#include "measure/one_core_rate.hpp"
#include "measure/search_recorder.hpp"
#include "measure/status_line.hpp"
#include "measure/verdict.hpp"
#include "measure/verifier.hpp"
#include "report/checkpoint.hpp"
#include "report/discarded_output.hpp"
#include "report/report_text.hpp"
#include "report/run_identity.hpp"
#include "search/program.hpp"

namespace primesearch::cluster {

using namespace primesearch::measure;

namespace {

// The processor time of every thread of this rank so far.
double processorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string processorName() {
  char host[MPI_MAX_PROCESSOR_NAME] = {};
  int length = 0;
  MPI_Get_processor_name(host, &length);
  return std::string(host, static_cast<std::size_t>(length));
}

// Rank 0: the report on standard error, by the rules of the search output, then the JSON, which
// lists whatever output the job has lost so far. Returns whether every output was written.
bool writeReports(const ClusterOptions& options, ClusterReport& report,
                  const RankZeroFiles& files) {
  const bool searchOutputWritten = !options.quiet;
  const int outputError = files.outClosed && searchOutputWritten ? EBADF : files.out->firstError();
  if (outputError != 0) {
    report.outputLost.push_back(fmt::format("{}: {}", files.outName, std::strerror(outputError)));
  }
  const std::string text =
      options.stats ? textOf(writeStatsLines, report) : textOf(writeHumanReport, report);
  OutputWriter errors(STDERR_FILENO, OutputWriter::OnBrokenPipe::kFail);
  if (files.errorClosed) {
    report.outputLost.emplace_back("standard error: Bad file descriptor");
  } else {
    errors.write(text);
    if (errors.firstError() != 0) {
      report.outputLost.push_back(
          fmt::format("standard error: {}", std::strerror(errors.firstError())));
    }
  }
  if (outputError != 0) {
    complain(kProgram, writeErrorText(files.outName, outputError));
  }
  bool written = report.outputLost.empty();
  if (files.json != nullptr) {
    std::string why;
    if (!files.json->commit(toJson(report).dump(2) + "\n", why)) {
      complain(kProgram, "error writing the report to '" + files.json->target() + "': " + why);
      written = false;
    }
  }
  return written;
}

// Rank 0's saves of the job's state: the frontier that every rank has marked, and the primes below
// it in the order the list took them.
class StateSaver {
 public:
  StateSaver(std::string file, CheckpointKey key, std::int64_t parts,
             const CheckpointFigures* earlier)
      : file_(std::move(file)),
        key_(std::move(key)),
        parts_(parts),
        earlierWallSeconds_(earlier != nullptr ? earlier->wallSeconds : 0),
        earlierDivisions_(earlier != nullptr ? earlier->divisions : 0) {}

  // The job's first search starts: its time counts from here.
  void searching() { searchStartedAt_ = std::chrono::steady_clock::now(); }

  // Returns the warning to give when the save failed, once.
  std::optional<std::string> save(const MergeAtRankZero& merge, std::int64_t frontier) {
    const PrimeList& list = merge.list();
    // A job that has reached the limit ends whole and removes the file.
    if (frontier >= key_.limit) {
      return std::nullopt;
    }
    const std::vector<std::span<const std::int64_t>> runs = list.runs();
    std::int64_t below = 0;
    for (const std::span<const std::int64_t> run : runs) {
      below += std::count_if(run.begin(), run.end(),
                             [frontier](std::int64_t prime) { return prime < frontier; });
    }
    CheckpointFigures figures;
    figures.next = frontier;
    figures.progressLines = below / kStandardSearch.progressInterval;
    figures.parts = parts_;
    // No candidates and no threads: the ranks' threads are not the state's, and the candidates
    // below the frontier are every one of them, known again from it at the resume.
    figures.divisions = earlierDivisions_ + merge.divisionsAtMarks();
    figures.wallSeconds =
        earlierWallSeconds_ +
        std::chrono::duration<double>(std::chrono::steady_clock::now() - searchStartedAt_).count();
    return saveFailure_.after(saveCheckpoint(file_, key_, figures, runs, frontier));
  }

 private:
  std::string file_;
  CheckpointKey key_;
  std::int64_t parts_;
  double earlierWallSeconds_;
  std::int64_t earlierDivisions_;
  std::chrono::steady_clock::time_point searchStartedAt_ = std::chrono::steady_clock::now();
  measure::SaveFailureWarning saveFailure_;
};

// Each rank's pauses, on its own timer: once its search has taken every outstanding result, it
// marks where it stands, every candidate of its share below being done and sent.
class MarkAtPauses final : public PauseListener {
 public:
  MarkAtPauses(StreamToRankZero* stream, MergeAtRankZero* merge, const TrialDivision& trial)
      : stream_(stream), merge_(merge), trial_(trial) {}

  AfterPause paused(const SearchPause& pause, bool stopping) override {
    // A stopped search's last batch is its mark.
    if (stopping) {
      return AfterPause::kFinish;
    }
    if (stream_ != nullptr) {
      stream_->allDoneBelow(pause.next, trial_.divisions());
    } else {
      merge_->allDoneBelow(pause.next, trial_.divisions());
    }
    return AfterPause::kGoOn;
  }

 private:
  StreamToRankZero* stream_;
  MergeAtRankZero* merge_;
  const TrialDivision& trial_;
};

// Rank 0's status line of the job, as the job stands from rank 0: the share done by every rank's
// divisions (the other ranks' as of their last batches) against the estimate for the whole search,
// the candidate below which the list is whole, and the primes in it.
class JobStatusLine {
 public:
  JobStatusLine(ProgressMode mode, const SearchSettings& settings, const TrialDivision& trial,
                const MergeAtRankZero& merge, OutputWriter& out)
      : trial_(trial),
        merge_(merge),
        progress_(settings.limit, trial.divisions() + merge.otherRanksDivisions(),
                  estimatedDivisions(settings.first)),
        line_(mode, out, [this] {
          return statusFields(progress_.read(trial_.divisions() + merge_.otherRanksDivisions(),
                                             merge_.passedSoFar(), merge_.listedSoFar()));
        }) {}

  // A message of the program's while the line may be shown.
  void complain(std::string_view message) {
    line_.writeBeside(fmt::format("{}: {}\n", kProgram, message));
  }

 private:
  const TrialDivision& trial_;
  const MergeAtRankZero& merge_;
  DivisionsProgress progress_;
  // Last, so that its thread, which reads the members above, ends before they do.
  StatusLine line_;
};

}  // namespace

CheckpointKey clusterCheckpointKey(const ClusterOptions& options, const CheckPath& path) {
  return {.limit = options.limit,
          .path = std::string(path.name),
          .taskLimit = kStandardSearch.taskLimit,
          .blockSize = options.blockSize,
          .version = std::string(programVersion())};
}

int openJobCheckpoint(const ClusterOptions& options, const CheckPath& path,
                      std::optional<LoadedCheckpoint>& resumed) {
  if (options.checkpoint.file.empty()) {
    return 0;
  }
  LoadedCheckpoint loaded;
  if (const std::optional<int> status =
          openCheckpoint(kProgram, options.checkpoint.file, options.checkpoint.fresh,
                         clusterCheckpointKey(options, path), loaded)) {
    return *status;
  }
  if (loaded.outcome == LoadedCheckpoint::Outcome::kLoaded) {
    resumed.emplace(std::move(loaded));
  }
  return 0;
}

namespace {

// This rank's share of the search, from where the job starts: the saved frontier, whatever the
// ranks were before, or the first candidate.
SearchSettings rankSettings(const ClusterOptions& options, int rank, int ranks,
                            const RankZeroFiles& files) {
  SearchSettings settings = kStandardSearch;
  settings.limit = options.limit;
  settings.blockSize = options.blockSize;
  settings.shares = ranks;
  settings.share = rank;
  std::int64_t first = files.resumed != nullptr ? files.resumed->figures.next : settings.first;
  MPI_Bcast(&first, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  settings.first = first;
  return settings;
}

// Rank 0's saves, when the job is saved, after saying where it resumes from.
std::optional<StateSaver> startSaving(const ClusterOptions& options, const CheckPath& path,
                                      int rank, int ranks, const RankZeroFiles& files) {
  if (rank != 0 || options.checkpoint.file.empty()) {
    return std::nullopt;
  }
  const std::int64_t partsBefore = files.resumed != nullptr ? files.resumed->figures.parts : 0;
  if (files.resumed != nullptr) {
    complain(kProgram, resumingMessage(options.checkpoint.file, *files.resumed, "",
                                       fmt::format(", dealt again from there to {} rank{}", ranks,
                                                   ranks == 1 ? "" : "s")));
  }
  return StateSaver(options.checkpoint.file, clusterCheckpointKey(options, path), partsBefore + 1,
                    files.resumed != nullptr ? &files.resumed->figures : nullptr);
}

// The report's opening; the run, the machine and its context only on rank 0, which reports.
ClusterReport startReport(const ClusterOptions& options, const CheckPath& path,
                          const SearchSettings& settings, int rank, int ranks) {
  ClusterReport report;
  if (rank == 0) {
    report.identity = identifyRun(options.commandLine);
    report.context = describeMachine();
  }
  report.path = std::string(path.name);
  report.pathReason =
      options.path.empty() ? "the best this processor supports" : "forced by --path";
  report.limit = settings.limit;
  report.taskLimit = settings.taskLimit;
  report.blockSize = settings.blockSize;
  report.repetitions = options.repetitions;
  report.progressInterval = settings.progressInterval;
  report.ranks = ranks;
  return report;
}

// One core's rate for every rank, so that their efficiencies compare: given, or measured by rank
// 0 alone while the others wait, and so on a host that the job does not yet keep busy. Each rank
// measures its own cycle clock, which may run at another rate on another host.
Calibration jobCalibration(const ClusterOptions& options, const CheckPath& path, int rank,
                           ClusterReport& report) {
  Calibration calibration;
  if (rank == 0) {
    if (options.oneCoreRate) {
      calibration = {.divisionsPerSecond = options.oneCoreRate->divisionsPerSecond,
                     .ticksPerSecond = measureTickRate()};
      report.oneCoreSource = options.oneCoreRate->source;
      if (!options.oneCoreRate->path.empty() && options.oneCoreRate->path != report.path) {
        report.warnings.push_back(
            fmt::format("one core's rate was measured on path {}, this job is on {}: its "
                        "efficiency rates this path against that one",
                        options.oneCoreRate->path, report.path));
      }
    } else {
      jobStage("measuring one core's rate");
      calibration = measureOneCore(path, options.limit);
      report.oneCoreSource = "measured by rank 0";
    }
  }
  MPI_Bcast(&calibration.divisionsPerSecond, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  if (rank != 0) {
    calibration.ticksPerSecond = measureTickRate();
  }
  report.oneCoreDivisionsPerSecond = calibration.divisionsPerSecond;
  return calibration;
}

// What every search of the job on this rank shares.
struct JobSetup {
  const ClusterOptions& options;
  const CheckPath& path;
  int rank = 0;
  int ranks = 1;
  const RankZeroFiles& files;
  const SearchSettings& settings;
  const Calibration& calibration;
  const std::string& host;
  const HostShare& share;
  TaskPool& pool;
  OutputWriter& discarded;
  std::optional<StateSaver>& saver;
  std::int64_t resumedPrimes = 0;
};

// The list of an interrupted run is checked, as the bench checks its own, up to where every rank
// had reached, when the check is short enough to end well within the second that mpirun gives
// the ranks before it kills them (a sieve to 2^24 and the sort of a million primes, tens of
// milliseconds); a longer list is reported unchecked. A copy is checked: the list is written
// after the report, in the order the ranks' primes were taken.
constexpr std::int64_t kLongestStoppedListChecked = std::int64_t{1} << 24;

void checkStoppedList(const PrimeList& list, JobRun& run) {
  if (run.passedByEveryRank > kLongestStoppedListChecked) {
    return;
  }
  jobStage("checking the list");
  const auto checking = std::chrono::steady_clock::now();
  std::vector<std::int64_t> copy;
  for (const std::span<const std::int64_t> primes : list.runs()) {
    copy.insert(copy.end(), primes.begin(), primes.end());
  }
  run.verdict = verifyPrimeList({std::span<std::int64_t>(copy)}, run.passedByEveryRank);
  run.verifySeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - checking).count();
  run.checked = true;
}

// Rank 0 once its own search has ended: the other ranks' figures and the list merged, then
// whether the job goes on, which every rank is told; the run goes into `report`, and the list of
// an interrupted run that is written after the report into `unlisted`.
bool finishOnRankZero(const JobSetup& job, std::int64_t repetition, const RankFigures& own,
                      const SearchTotals& totals, MergeAtRankZero& merge, OutputWriter& runOut,
                      bool checkpointed, std::optional<JobStatusLine>& statusLine,
                      ClusterReport& report, std::optional<PrimeList>& unlisted) {
  if (totals.reached < job.settings.limit) {
    askRanksToStop(job.ranks);
  }
  jobStage("taking the other ranks' last batches");
  const auto finishing = std::chrono::steady_clock::now();
  merge.finish(totals.reached, own.divisions);
  // Gone before the list line and the report.
  statusLine.reset();
  JobRun run;
  run.lastBatchesSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - finishing).count();
  run.figures = combineRanks(gatherRankFigures(own, job.rank, job.ranks));
  if (report.runs.empty()) {
    for (std::size_t index = 0; index < run.figures.ranks.size(); ++index) {
      const RankFigures& figures = run.figures.ranks[index];
      if (std::optional<std::string> warning =
              bindingWarning(static_cast<int>(index), figures.host, figures.share())) {
        report.warnings.push_back(std::move(*warning));
      }
    }
  }
  if (repetition == 0 && job.files.resumed != nullptr) {
    const CheckpointFigures& saved = job.files.resumed->figures;
    run.resumed = ResumedFigures{.from = job.settings.first,
                                 .primes = job.resumedPrimes,
                                 .progressLines = saved.progressLines,
                                 .parts = saved.parts,
                                 .wallSeconds = saved.wallSeconds,
                                 .candidates = job.settings.first - kStandardSearch.first,
                                 .divisions = saved.divisions};
  }
  run.passedByEveryRank = merge.passedByEveryRank();
  run.primesBeyond = static_cast<std::int64_t>(merge.primesBeyond());
  // A signal that came while the other ranks finished is answered at once too: the sieve's
  // check of a long list would outlast the second mpirun gives before it kills.
  int goOn = run.passedByEveryRank == job.settings.limit && interruptingSignal() == 0 ? 1 : 0;
  MPI_Bcast(&goOn, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (goOn != 0) {
    writeListLine(runOut, merge.list().runs());
    // Only once the list line is out, and whole: a job killed while it is written (a gigabyte at
    // the largest limit) resumes from its state, which would otherwise be gone.
    if (checkpointed && runOut.firstError() == 0) {
      if (const auto left = removeFinishedState(job.options.checkpoint.file)) {
        complain(kProgram, left->warning);
      }
    }
    jobStage("checking the list");
    const auto checking = std::chrono::steady_clock::now();
    run.verdict = verifyPrimeList(merge.list().mutableRuns(), job.settings.limit);
    run.verifySeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - checking).count();
    run.checked = true;
  } else {
    run.interrupted = true;
    checkStoppedList(merge.list(), run);
    if (&runOut != &job.discarded && !checkpointed) {
      // (A saved job writes no list line when it stops: the job that resumes it writes it whole.)
      unlisted.emplace(std::move(merge.list()));
    }
  }
  report.runs.push_back(std::move(run));
  return goOn != 0;
}

// One search of the job on this rank: rank 0 merges every rank's primes into the list, the others
// stream theirs to it. Returns whether the job goes on to another.
bool runJobSearch(const JobSetup& job, std::int64_t repetition, ClusterReport& report,
                  std::optional<PrimeList>& unlisted) {
  const ClusterOptions& options = job.options;
  const Calibration& calibration = job.calibration;
  OutputWriter& runOut =
      repetition == 0 && !options.quiet && job.rank == 0 ? *job.files.out : job.discarded;
  const TrialDivision trial(job.path);
  SearchRecorder recorder(job.pool.workerCount() + 1, longPollGapTicks(calibration.ticksPerSecond));
  std::optional<StreamToRankZero> stream;
  std::optional<MergeAtRankZero> merge;
  // Rank 0's, while its search runs and until the other ranks' last batches are in.
  std::optional<JobStatusLine> statusLine;
  // Only the first search is saved and resumed.
  const bool checkpointed = repetition == 0 && !options.checkpoint.file.empty();
  SearchSettings searchSettings = job.settings;
  searchSettings.first = repetition == 0 ? job.settings.first : kStandardSearch.first;
  if (job.rank == 0) {
    std::optional<PrimeList> primesBefore;
    if (repetition == 0 && job.files.resumed != nullptr) {
      primesBefore = std::move(job.files.resumed->primes);
    }
    std::function<void(std::int64_t)> frontierMoved;
    if (checkpointed) {
      frontierMoved = [&saver = job.saver, &merge, &statusLine](std::int64_t frontier) {
        if (const std::optional<std::string> warning = saver->save(*merge, frontier)) {
          if (statusLine) {
            statusLine->complain(*warning);
          } else {
            complain(kProgram, *warning);
          }
        }
      };
    }
    recorder.listen(&merge.emplace(searchSettings, job.ranks, runOut, calibration.ticksPerSecond,
                                   std::move(primesBefore), std::move(frontierMoved)));
  } else {
    recorder.listen(&stream.emplace(calibration.ticksPerSecond, recorder.stop, trial));
  }
  MarkAtPauses marks(stream ? &*stream : nullptr, merge ? &*merge : nullptr, trial);
  if (checkpointed) {
    recorder.pauseEvery(
        static_cast<std::uint64_t>(options.checkpoint.seconds() * calibration.ticksPerSecond),
        &marks);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  jobStage("searching");
  const StopOnInterrupt stopOnInterrupt(recorder);
  if (checkpointed && job.saver) {
    job.saver->searching();
  }
  if (merge) {
    statusLine.emplace(options.progress, searchSettings, trial, *merge, runOut);
  }
  const auto startedAt = std::chrono::steady_clock::now();
  const double cpuAtStart = processorSeconds();
  // Each rank's own output is only its share; rank 0 writes the merged list.
  const SearchTotals totals =
      searchPrimes(searchSettings, trial, job.pool, job.discarded, &recorder);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
  const RankFigures own{
      .host = job.host,
      .processorsUsable = static_cast<std::int64_t>(job.share.processors),
      .processorsAtStart = static_cast<std::int64_t>(job.share.processorsAtStart),
      .fairPart = static_cast<std::int64_t>(job.share.fairPart),
      .hostProcessors = static_cast<std::int64_t>(job.share.hostProcessors),
      .ranksOnHost = job.share.ranksOnHost,
      .binding = static_cast<std::int64_t>(job.share.binding),
      .workersBesideDriver = static_cast<std::int64_t>(job.pool.workerCount()),
      .divisions = trial.divisions(),
      .candidates = totals.candidates,
      .primes = totals.primes,
      .reached = totals.reached,
      .wallSeconds = wall,
      .oneCoreDivisionsPerSecond = calibration.divisionsPerSecond,
      .collectingSeconds = merge ? merge->collectingSeconds() : 0,
      .cpuSeconds = processorSeconds() - cpuAtStart,
      .checkSeconds = measure::percentilesOf(recorder.checkTicks(), calibration.ticksPerSecond),
      .channelWaitSeconds =
          measure::percentilesOf(recorder.channelWaitTicks(), calibration.ticksPerSecond)};
  if (job.rank != 0) {
    stream->finish(totals.reached, trial.divisions());
    gatherRankFigures(own, job.rank, job.ranks);
    int goOn = 1;
    MPI_Bcast(&goOn, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return goOn != 0;
  }
  return finishOnRankZero(job, repetition, own, totals, *merge, runOut, checkpointed, statusLine,
                          report, unlisted);
}

// Rank 0 once the searches are done: the report, then the list of an interrupted run; returns the
// job's exit status.
int finishJob(const ClusterOptions& options, ClusterReport& report, const RankZeroFiles& files,
              const std::optional<PrimeList>& unlisted) {
  const bool interrupted = !report.runs.empty() && report.runs.back().interrupted;
  if (interrupted) {
    // A rank stops early only by a signal, which mpirun sends as SIGTERM.
    report.interruptedBy = interruptingSignal() != 0 ? interruptingSignal() : SIGTERM;
  }
  jobStage("writing the report");
  bool written = writeReports(options, report, files);
  if (unlisted) {
    writeListLine(*files.out, unlisted->runs());
    if (report.outputLost.empty() && files.out->firstError() != 0) {
      complain(kProgram, writeErrorText(files.outName, files.out->firstError()));
      written = false;
    }
  }
  if (!written) {
    return 1;
  }
  if (interrupted) {
    return 128 + report.interruptedBy;
  }
  return report.passed() ? 0 : kStatusFailedVerdict;
}

}  // namespace

int runCluster(const ClusterOptions& options, const CheckPath& path, int rank, int ranks,
               const RankZeroFiles& files) {
  // Before any thread of the search starts, so that they all take the rank's processors.
  const HostShare share = shareTheHost();
  const std::size_t workersAsked = options.workers.value_or(share.processors - 1);
  catchInterrupts();
  const SearchSettings settings = rankSettings(options, rank, ranks, files);
  const std::int64_t resumedPrimes =
      files.resumed != nullptr ? static_cast<std::int64_t>(files.resumed->primes->size()) : 0;
  std::optional<StateSaver> saver = startSaving(options, path, rank, ranks, files);
  ClusterReport report = startReport(options, path, settings, rank, ranks);

  const Calibration calibration = jobCalibration(options, path, rank, report);
  const std::string host = processorName();
  // The list of an interrupted run, written after the report, which must come first.
  std::optional<PrimeList> unlisted;
  {
    DiscardedOutput discarded;
    preferShortTimeSlices();  // the driver's thread: the checks wait for it
    TaskPool pool(workersAsked);
    const std::string speaker =
        ranks > 1 ? fmt::format("{} (rank {} on {})", kProgram, rank, host) : std::string(kProgram);
    int started = reportWorkerStart(speaker, pool, workersAsked) ? 1 : 0;
    int allStarted = 0;
    MPI_Allreduce(&started, &allStarted, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    // A rank without workers has said so; every rank ends the same way.
    if (allStarted == 0) {
      return 1;
    }
    const JobSetup job{.options = options,
                       .path = path,
                       .rank = rank,
                       .ranks = ranks,
                       .files = files,
                       .settings = settings,
                       .calibration = calibration,
                       .host = host,
                       .share = share,
                       .pool = pool,
                       .discarded = discarded.writer(),
                       .saver = saver,
                       .resumedPrimes = resumedPrimes};
    for (std::int64_t repetition = 0;
         repetition < options.repetitions && runJobSearch(job, repetition, report, unlisted);
         ++repetition) {
    }
  }
  if (rank != 0) {
    return interruptingSignal() != 0 ? 128 + interruptingSignal() : 0;
  }
  return finishJob(options, report, files, unlisted);
}

}  // namespace primesearch::cluster
