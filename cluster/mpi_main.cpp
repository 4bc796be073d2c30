// primesearch-mpi: the search of primesearch across the processes of an MPI job, one per machine
// or per socket. Every rank runs the search as it is, its driver, channel and pool, with at most 20
// checks outstanding, over its share of the candidates: blocks dealt in turn, so that cheap and
// costly candidates spread evenly. Each rank streams the primes its driver takes to rank 0 in
// batches, each with the candidate the rank has reached; rank 0 alone writes standard output, in
// primesearch's format, the list in the order in which primes reached it, and at the end checks it
// with a sieve and writes the report.

#include <fcntl.h>
#include <fmt/format.h>
#include <mpi.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "concurrency/task_pool.hpp"
#include "measure/command_line.hpp"
#include "measure/machine.hpp"
#include "measure/one_core_rate.hpp"
#include "measure/search_recorder.hpp"
#include "measure/verdict.hpp"
#include "measure/verifier.hpp"
#include "measure/version.hpp"
#include "search/output.hpp"
#include "search/prime_list.hpp"
#include "search/program.hpp"
#include "search/search.hpp"
#include "search/trial_division.hpp"

namespace {

using namespace primesearch;
using namespace primesearch::measure;

constexpr std::string_view kMpiProgram = "primesearch-mpi";
// Candidates per block dealt to a rank: small enough that every rank gets cheap and costly blocks
// alike (a run at the default limit has about 12,000 of them), large enough that a rank's driver
// skips to its next block rarely. Measured at --limit 5000000 with 3 ranks of 3 workers on 13
// processors: blocks of 1,024 to 65,536 took 5.6 to 6.7 s in no consistent order (the machine's
// noise), the slowest rank within 1 to 8% of the fastest; blocks of 262,144 took 6.5 s, the slowest
// rank 15 to 17% behind.
constexpr std::int64_t kDefaultBlockSize = 4096;
constexpr int kTagBatch = 1;
constexpr int kTagDone = 2;
constexpr std::size_t kBatchPrimes = 4096;
constexpr double kFlushSeconds = 0.01;  // a batch leaves at least this often while primes arrive

struct MpiOptions {
  std::int64_t limit = kStandardSearch.limit;
  std::string path;
  std::optional<std::size_t> workers;
  std::int64_t repetitions = 1;
  bool quiet = false;
  bool stats = false;
  std::string jsonPath;
  std::int64_t blockSize = kDefaultBlockSize;
};

// What a rank reports to rank 0 at the end of a run.
struct RankFigures {
  std::string host;
  double processors = 0;
  double workers = 0;
  double wallSeconds = 0;
  double divisions = 0;
  double candidates = 0;
  double primes = 0;
  double oneCoreRate = 0;

  double divisionsPerSecond() const { return wallSeconds > 0 ? divisions / wallSeconds : 0; }
  // Against the threads it divides with (its driver's and its workers'), which on a machine shared
  // by several ranks are fewer than the processors it may run on.
  double efficiency() const {
    return divisionsPerSecond() / (std::min(processors, workers + 1) * oneCoreRate);
  }
};
constexpr int kFigures = 7;
constexpr int kHostLength = MPI_MAX_PROCESSOR_NAME;

struct DoneMessage {
  double figures[kFigures];
  char host[kHostLength];
};

// Ranks other than 0: primes go to rank 0 in batches [reached, prime, prime, ...], sent without
// waiting; a batch leaves when it is full or, while primes arrive, every kFlushSeconds.
class StreamToRankZero final : public TakenPrimeListener {
 public:
  explicit StreamToRankZero(double ticksPerSecond)
      : flushTicks_(static_cast<std::uint64_t>(ticksPerSecond * kFlushSeconds)) {
    batch_.push_back(0);
  }

  void primeTaken(std::int64_t prime, std::int64_t reached) override {
    batch_.push_back(prime);
    batch_[0] = reached;
    if (batch_.size() > kBatchPrimes) {
      flush();
    }
  }
  void draining(std::int64_t reached) override {
    batch_[0] = reached;
    if (batch_.size() > 1 && ticksNow() - lastFlush_ > flushTicks_) {
      flush();
    }
  }

  // Sends what is left and waits until every batch has left.
  void finish(std::int64_t reached) {
    batch_[0] = reached;
    flush();
    for (Pending& pending : pending_) {
      MPI_Wait(&pending.request, MPI_STATUS_IGNORE);
    }
    pending_.clear();
  }

 private:
  struct Pending {
    std::vector<std::int64_t> batch;
    MPI_Request request;
  };

  void flush() {
    // Batches whose send has completed are let go.
    std::erase_if(pending_, [](Pending& pending) {
      int done = 0;
      MPI_Test(&pending.request, &done, MPI_STATUS_IGNORE);
      return done != 0;
    });
    Pending& pending = pending_.emplace_back();
    pending.batch.swap(batch_);
    MPI_Isend(pending.batch.data(), static_cast<int>(pending.batch.size()), MPI_INT64_T, 0,
              kTagBatch, MPI_COMM_WORLD, &pending.request);
    batch_.assign(1, pending.batch[0]);
    lastFlush_ = ticksNow();
  }

  std::uint64_t flushTicks_;
  std::uint64_t lastFlush_ = ticksNow();
  std::vector<std::int64_t> batch_;
  std::vector<Pending> pending_;
};

// Rank 0: its own primes and the ranks' batches go into one list in the order they arrive; a
// progress line each time its length becomes a multiple of the interval, with the largest
// candidate any rank had reached by then as far as rank 0 knows.
class MergeAtRankZero final : public TakenPrimeListener {
 public:
  MergeAtRankZero(int ranks, std::int64_t interval, OutputWriter& out, double ticksPerSecond)
      : reachedOf_(static_cast<std::size_t>(ranks), 0),
        interval_(interval),
        out_(out),
        pollTicks_(static_cast<std::uint64_t>(ticksPerSecond * 100e-6)),
        list_(4000) {}

  void primeTaken(std::int64_t prime, std::int64_t reached) override {
    reachedOf_[0] = reached;
    append(prime);
  }
  void draining(std::int64_t reached) override {
    reachedOf_[0] = reached;
    if (ticksNow() - lastPoll_ > pollTicks_) {
      receiveWaiting();
      lastPoll_ = ticksNow();
    }
  }

  // After rank 0's own search: takes every rank's batches until each has said it is done.
  std::vector<RankFigures> finish(std::int64_t reached, const RankFigures& own) {
    reachedOf_[0] = reached;
    std::vector<RankFigures> figures(reachedOf_.size());
    figures[0] = own;
    std::size_t done = 1;
    while (done < reachedOf_.size()) {
      MPI_Status status;
      MPI_Probe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
      if (status.MPI_TAG == kTagBatch) {
        receiveBatch(status);
      } else {
        DoneMessage message{};
        MPI_Recv(&message, sizeof message, MPI_BYTE, status.MPI_SOURCE, kTagDone, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
        RankFigures& rank = figures[static_cast<std::size_t>(status.MPI_SOURCE)];
        rank.host.assign(message.host, strnlen(message.host, kHostLength));
        double* fields[kFigures] = {&rank.processors, &rank.workers,    &rank.wallSeconds,
                                    &rank.divisions,  &rank.candidates, &rank.primes,
                                    &rank.oneCoreRate};
        for (int field = 0; field < kFigures; ++field) {
          *fields[field] = message.figures[field];
        }
        ++done;
      }
    }
    return figures;
  }

  PrimeList& list() { return list_; }

 private:
  void append(std::int64_t prime) {
    list_.push_back(prime);
    if (static_cast<std::int64_t>(list_.size()) % interval_ == 0) {
      writeProgressLine(out_, *std::max_element(reachedOf_.begin(), reachedOf_.end()));
    }
  }
  void receiveWaiting() {
    for (;;) {
      int waiting = 0;
      MPI_Status status;
      MPI_Iprobe(MPI_ANY_SOURCE, kTagBatch, MPI_COMM_WORLD, &waiting, &status);
      if (waiting == 0) {
        return;
      }
      receiveBatch(status);
    }
  }
  void receiveBatch(const MPI_Status& status) {
    int count = 0;
    MPI_Get_count(&status, MPI_INT64_T, &count);
    batch_.resize(static_cast<std::size_t>(count));
    MPI_Recv(batch_.data(), count, MPI_INT64_T, status.MPI_SOURCE, kTagBatch, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    reachedOf_[static_cast<std::size_t>(status.MPI_SOURCE)] = batch_[0];
    for (std::size_t index = 1; index < batch_.size(); ++index) {
      append(batch_[index]);
    }
  }

  std::vector<std::int64_t> reachedOf_;
  std::int64_t interval_;
  OutputWriter& out_;
  std::uint64_t pollTicks_;
  std::uint64_t lastPoll_ = 0;
  PrimeList list_;
  std::vector<std::int64_t> batch_;
};

double cpuProcessors() { return static_cast<double>(availableProcessors()); }

struct WholeRun {
  std::vector<RankFigures> ranks;
  double wallSeconds = 0;  // the slowest rank's
  double divisionsPerSecond = 0;
  double imbalance = 0;  // the slowest rank's time over the fastest's
  Verdict verdict;
};

nlohmann::json toJson(const MpiOptions& options, const MachineContext& context,
                      const std::string& path, const std::vector<WholeRun>& runs, bool passed) {
  using nlohmann::json;
  json runList = json::array();
  for (const WholeRun& run : runs) {
    json ranks = json::array();
    for (std::size_t rank = 0; rank < run.ranks.size(); ++rank) {
      const RankFigures& figures = run.ranks[rank];
      ranks.push_back({{"rank", rank},
                       {"host", figures.host},
                       {"processors", figures.processors},
                       {"workers", figures.workers},
                       {"wall_seconds", figures.wallSeconds},
                       {"divisions", static_cast<std::int64_t>(figures.divisions)},
                       {"divisions_per_second", figures.divisionsPerSecond()},
                       {"efficiency", figures.efficiency()}});
    }
    runList.push_back({{"ranks", ranks},
                       {"wall_seconds", run.wallSeconds},
                       {"divisions_per_second", run.divisionsPerSecond},
                       {"imbalance", run.imbalance},
                       {"verdict", verdictWord(run.verdict.passed())},
                       {"verification", verificationJson(run.verdict)}});
  }
  return {{"schema_version", 1},
          {"program", {{"name", kMpiProgram}, {"version", context.version}}},
          {"context",
           {{"cpu_model", context.cpuModel},
            {"kernel", context.kernel},
            {"compiler", context.compiler},
            {"build_type", context.buildType},
            {"path", path}}},
          {"settings",
           {{"limit", options.limit},
            {"task_limit", kStandardSearch.taskLimit},
            {"block_size", options.blockSize},
            {"repetitions", options.repetitions},
            {"ranks", runs.empty() ? 0 : runs.front().ranks.size()}}},
          {"runs", runList},
          {"verdict", verdictWord(passed)}};
}

void writeReport(std::FILE* to, const MpiOptions& options, const std::string& path,
                 const std::vector<WholeRun>& runs, bool passed) {
  if (options.stats) {
    const WholeRun& first = runs.front();
    fmt::print(to, "ranks: {}\npath: {}\nwall_seconds: {:.3f}\ndivisions_per_second: {:.4g}\n",
               first.ranks.size(), path, first.wallSeconds, first.divisionsPerSecond);
    fmt::print(to, "imbalance: {:.4f}\n", first.imbalance);
    for (std::size_t rank = 0; rank < first.ranks.size(); ++rank) {
      const RankFigures& figures = first.ranks[rank];
      fmt::print(to,
                 "rank_{0}_host: {1}\nrank_{0}_workers: {2}\nrank_{0}_wall_seconds: {3:.3f}\n"
                 "rank_{0}_divisions: {4:.0f}\nrank_{0}_efficiency: {5:.4f}\n",
                 rank, figures.host, figures.workers, figures.wallSeconds, figures.divisions,
                 figures.efficiency());
    }
    fmt::print(to, "verdict: {}\n", verdictWord(passed));
    return;
  }
  fmt::print(to, "{} on {} ranks, limit {}, path {}, blocks of {}\n", kMpiProgram,
             runs.front().ranks.size(), options.limit, path, options.blockSize);
  for (std::size_t index = 0; index < runs.size(); ++index) {
    const WholeRun& run = runs[index];
    fmt::print(to, "\nRun {}:\n    {:>4}  {:<20} {:>10} {:>8} {:>9} {:>13} {:>11}\n", index + 1,
               "rank", "host", "processors", "workers", "wall (s)", "divisions/s", "efficiency");
    for (std::size_t rank = 0; rank < run.ranks.size(); ++rank) {
      const RankFigures& figures = run.ranks[rank];
      fmt::print(to, "    {:>4}  {:<20} {:>10.0f} {:>8.0f} {:>9.3f} {:>13.4g} {:>10.1f}%\n", rank,
                 figures.host, figures.processors, figures.workers, figures.wallSeconds,
                 figures.divisionsPerSecond(), 100 * figures.efficiency());
    }
    fmt::print(to, "    whole: {:.3f} s, {:.4g} divisions/s, imbalance {:.3f}, {}\n",
               run.wallSeconds, run.divisionsPerSecond, run.imbalance, verdictSummary(run.verdict));
  }
  fmt::print(to, "\n{}\n", verdictLine(passed, ", from every rank"));
}

int runCluster(const MpiOptions& options, const CheckPath& path, int rank, int ranks) {
  SearchSettings settings = kStandardSearch;
  settings.limit = options.limit;
  settings.blockSize = options.blockSize;
  settings.shares = ranks;
  settings.share = rank;
  const std::size_t workersAsked = options.workers.value_or(defaultWorkerCount());

  std::FILE* json = nullptr;
  int refused = 0;
  if (rank == 0 && !options.jsonPath.empty()) {
    json = std::fopen(options.jsonPath.c_str(), "w");
    refused = json == nullptr ? 1 : 0;
    if (refused != 0) {
      complain(kMpiProgram, fmt::format("cannot write the report to '{}': {}", options.jsonPath,
                                        std::strerror(errno)));
    }
  }
  MPI_Bcast(&refused, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (refused != 0) {
    return 2;
  }

  const MachineContext context = describeMachine();
  const Calibration calibration = measureOneCore(path, settings.limit);
  char host[kHostLength] = {};
  int hostLength = 0;
  MPI_Get_processor_name(host, &hostLength);

  OutputWriter out(STDOUT_FILENO);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  OutputWriter discarded(devNull);
  std::vector<WholeRun> runs;
  int status = 0;
  {
    preferShortTimeSlices();
    TaskPool pool(workersAsked);
    int started = reportWorkerStart(kMpiProgram, pool, workersAsked) ? 1 : 0;
    int allStarted = 0;
    MPI_Allreduce(&started, &allStarted, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (allStarted == 0) {
      if (started == 0) {
        complain(kMpiProgram, fmt::format("rank {} on {} could not start its workers", rank, host));
      }
      close(devNull);
      return 1;
    }
    for (std::int64_t repetition = 0; repetition < options.repetitions; ++repetition) {
      OutputWriter& runOut = repetition == 0 && !options.quiet ? out : discarded;
      const TrialDivision trial(path);
      SearchRecorder recorder(pool.workerCount() + 1,
                              static_cast<std::uint64_t>(calibration.ticksPerSecond * 50e-6));
      std::optional<StreamToRankZero> stream;
      std::optional<MergeAtRankZero> merge;
      if (rank == 0) {
        recorder.listen(
            &merge.emplace(ranks, settings.progressInterval, runOut, calibration.ticksPerSecond));
      } else {
        recorder.listen(&stream.emplace(calibration.ticksPerSecond));
      }
      MPI_Barrier(MPI_COMM_WORLD);
      const auto startedAt = std::chrono::steady_clock::now();
      // Each rank's own output is only its share; rank 0 writes the merged list below.
      const SearchTotals totals = searchPrimes(settings, trial, pool, discarded, &recorder);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
      const RankFigures own{.host = host,
                            .processors = cpuProcessors(),
                            .workers = static_cast<double>(pool.workerCount()),
                            .wallSeconds = wall,
                            .divisions = static_cast<double>(trial.divisions()),
                            .candidates = static_cast<double>(totals.candidates),
                            .primes = static_cast<double>(totals.primes),
                            .oneCoreRate = calibration.divisionsPerSecond};
      if (rank != 0) {
        stream->finish(settings.limit);
        DoneMessage message{};
        const double fields[kFigures] = {own.processors, own.workers,    own.wallSeconds,
                                         own.divisions,  own.candidates, own.primes,
                                         own.oneCoreRate};
        std::copy(std::begin(fields), std::end(fields), message.figures);
        std::memcpy(message.host, host, static_cast<std::size_t>(hostLength));
        MPI_Send(&message, sizeof message, MPI_BYTE, 0, kTagDone, MPI_COMM_WORLD);
        continue;
      }
      WholeRun whole;
      whole.ranks = merge->finish(settings.limit, own);
      writeListLine(runOut, merge->list().runs());
      double slowest = 0;
      double fastest = 1e300;
      double divisions = 0;
      for (const RankFigures& figures : whole.ranks) {
        slowest = std::max(slowest, figures.wallSeconds);
        fastest = std::min(fastest, figures.wallSeconds);
        divisions += figures.divisions;
      }
      whole.wallSeconds = slowest;
      whole.divisionsPerSecond = divisions / slowest;
      whole.imbalance = fastest > 0 ? slowest / fastest : 0;
      whole.verdict = verifyPrimeList(merge->list().mutableRuns(), settings.limit);
      runs.push_back(std::move(whole));
    }
  }
  close(devNull);
  if (rank != 0) {
    return 0;
  }
  const bool passed = std::all_of(runs.begin(), runs.end(),
                                  [](const WholeRun& run) { return run.verdict.passed(); });
  writeReport(stderr, options, std::string(path.name), runs, passed);
  if (json != nullptr) {
    const std::string text =
        toJson(options, context, std::string(path.name), runs, passed).dump(2) + "\n";
    const bool written = std::fputs(text.c_str(), json) >= 0;
    if (std::fclose(json) != 0 || !written) {
      complain(kMpiProgram, fmt::format("error writing the report to '{}'", options.jsonPath));
      status = 1;
    }
  }
  if (reportWriteError(kMpiProgram, out)) {
    return 1;
  }
  if (status != 0) {
    return status;
  }
  return passed ? 0 : kStatusFailedVerdict;
}

}  // namespace

int main(int argc, char** argv) {
  MpiOptions options;
  CLI::App app(
      "Runs the primesearch search across the processes of an MPI job (one per machine or per "
      "socket),\neach over its share of the candidates, and writes on rank 0 exactly what "
      "primesearch\nwrites for the limit: progress lines, then every prime in the order in which "
      "it "
      "reached\nrank 0. The list is checked by a sieve; the report goes to standard error.\n\n"
      "Exit status: 0 passed, 1 a write failed or workers could not start, 2 a usage error,\n"
      "3 the list failed the check; a rank that fails ends the job with a non-zero status.",
      std::string(kMpiProgram));
  const std::string version = versionLine(kMpiProgram);
  addSearchOptions(app,
                   {.limit = options.limit,
                    .path = options.path,
                    .workers = options.workers,
                    .repetitions = options.repetitions,
                    .quiet = options.quiet,
                    .stats = options.stats,
                    .jsonPath = options.jsonPath},
                   version);
  app.add_option("--block-size", options.blockSize, "candidates per block dealt to a rank")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 30));

  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  int status = 0;
  if (const std::optional<int> ended =
          parseCommandLine(app, argc, argv, kMpiProgram, version, rank == 0)) {
    status = *ended;
  } else {
    const CheckPath& path = options.path.empty() ? bestCheckPath() : *findCheckPath(options.path);
    status = runCluster(options, path, rank, ranks);
  }
  MPI_Finalize();
  return status;
}
