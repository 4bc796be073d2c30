// primesearch-mpi: the search of primesearch across the processes of an MPI job, one per machine
// or per socket. Every rank runs the search as it is, its driver, channel and pool, with at most 20
// checks outstanding, over its share of the candidates: blocks dealt in turn, so that cheap and
// costly candidates spread evenly. The ranks stream their primes to rank 0 (rank_stream.hpp),
// which alone writes the search output, in primesearch's format, and at the end checks the list
// with a sieve and writes the report (cluster_report.hpp).
//
// Here: the command line, the start of the job, on which every rank must agree before any
// search, and its end. A rank that cannot go on ends the whole job with a message, never leaving
// the others waiting for it.

#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "cluster/cluster_run.hpp"
#include "cluster/job_end.hpp"
#include "machine/version.hpp"
#include "report/command_line.hpp"
#include "report/report_file.hpp"
#include "report/search_output_file.hpp"
#include "search/output.hpp"
#include "search/program.hpp"
#include "search/trial_division.hpp"

namespace {

using namespace primesearch;
using namespace primesearch::cluster;
using namespace primesearch::measure;

// Every rank leaves MPI_Init within moments of the others, MPI_Init having gathered them; one that
// does not answer by then will not (its MPI library could not set up the communication).
constexpr auto kStartDeadline = std::chrono::seconds(5);

// Whether the ranks can hear each other, asked first thing, before any rank does anything that
// may take time (rank 0 makes its files later): a rank that hears nothing from the others by the
// deadline ends the job rather than leave them waiting for it.
void checkTheRanksHearEachOther() {
  int own = 0;
  int agreed = 0;
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Iallreduce(&own, &agreed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD, &request);
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  for (int done = 0; done == 0;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done == 0 && std::chrono::steady_clock::now() > deadline) {
      endTheJob("no answer from the other ranks within " + std::to_string(kStartDeadline.count()) +
                    " s of the start (their MPI library may have failed to set up; see its "
                    "messages above)",
                1);
    }
    if (done == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Rank 0's files, made when the command line has been read so that a path that cannot be written
// is a usage error before any search. A resumed job's output file keeps the progress lines written
// before its state was saved, and the job's go on after them, so that the file reads as one job's.
// Returns the status: 0, or 2 after a message.
int openFiles(const ClusterOptions& options, const LoadedCheckpoint* resumed,
              std::optional<SearchOutputFile>& output, std::optional<ReportFile>& json) {
  if (!options.outputPath.empty()) {
    const OutputSoFar soFar{
        .progressLines = resumed != nullptr ? resumed->figures.progressLines : 0,
        .finished = false};
    std::string why;
    output = SearchOutputFile::open(options.outputPath, resumed != nullptr ? &soFar : nullptr, why);
    if (!output) {
      complain(kProgram, why);
      return 2;
    }
  }
  if (!options.jsonPath.empty()) {
    std::string why;
    json = ReportFile::create(options.jsonPath, why);
    if (!json) {
      complain(kProgram, "cannot write the report to '" + options.jsonPath + "': " + why);
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ClusterOptions options;
  options.commandLine.assign(argv, argv + argc);
  CLI::App app(
      "Runs the primesearch search across the processes of an MPI job (one per machine or per "
      "socket),\neach over its share of the candidates, and writes on rank 0 what primesearch "
      "writes for the\nlimit: progress lines, then every prime found, on one line. A progress "
      "line shows the smallest\ncandidate every rank has passed; the list is checked by a sieve; "
      "the report goes to standard\nerror.\n\n"
      "Exit status: 0 passed, 1 a write failed or workers could not start, 2 a usage error,\n"
      "3 the list failed the check, 128 + N interrupted by signal N (SIGINT, SIGTERM); a rank\n"
      "that fails ends the job with a non-zero status.",
      std::string(kProgram));
  const std::string version = versionLine(kProgram);
  addSearchOptions(app, options, version);
  addWholeNumberOption(app, "--block-size", options.blockSize, 1, std::int64_t{1} << 30,
                       "candidates per block dealt to a rank");
  addFileOption(app, "--output", options.outputPath,
                "rank 0 writes the progress and list lines to FILE itself, in place of standard "
                "output (for long runs: no launcher between the search and the file)");
  addCheckpointOptions(app, options.checkpoint,
                       "rank 0 saves the job's state to FILE as it goes, and the job resumes from "
                       "FILE, on any number of ranks, when it holds the state of the same search "
                       "(limit, path, task limit, block size, version)",
                       "with --checkpoint, the time between two marks of each rank, and so between "
                       "two saves (as 90, 90s, 1.5m or 2h); default 5m");
  addOneCoreRateOption(app, options.oneCoreRate);
  addChoiceOption(app, "--progress", options.progress,
                  {{"auto", ProgressMode::kAuto},
                   {"always", ProgressMode::kAlways},
                   {"never", ProgressMode::kNever}},
                  "rank 0's status line on its standard error while the job runs: auto (on a "
                  "terminal; under mpirun, a pipe, none), always (a plain line every 5 s "
                  "elsewhere), never")
      ->default_str("auto");

  // Before MPI opens anything, so that no file takes the number of a closed standard stream.
  const ClosedStandardDescriptors closed = claimStandardDescriptors();
  // A report's reader that goes away loses the report's lines, not the JSON, and the status says
  // so; the search output still ends rank 0 by SIGPIPE, as primesearch's does.
  std::signal(SIGPIPE, SIG_IGN);
  int provided = MPI_THREAD_SINGLE;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0;
  int ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  prepareToEndTheJob(rank);
  if (provided < MPI_THREAD_FUNNELED) {
    endTheJob(
        "the MPI library offers no thread support beyond a single thread "
        "(MPI_THREAD_FUNNELED is needed: the search's threads run beside the one that "
        "calls MPI)",
        1);
  }
  checkTheRanksHearEachOther();
  int status = 0;
  try {
    if (const std::optional<int> ended =
            parseCommandLine(app, argc, argv, kProgram, version, rank == 0)) {
      status = *ended;
    } else if (const std::string problem = options.checkpoint.problem(); !problem.empty()) {
      if (rank == 0) {
        complain(kProgram, problem);
      }
      status = 2;
    } else {
      const CheckPath& path = options.path.empty() ? bestCheckPath() : *findCheckPath(options.path);
      std::optional<SearchOutputFile> output;
      std::optional<ReportFile> json;
      std::optional<LoadedCheckpoint> resumed;
      // Every rank ends the same way as rank 0, which alone reads the state and makes the files.
      if (rank == 0) {
        if (const std::string shared = namedFilesProblem(
                {{.option = "--json", .path = options.jsonPath, .written = true},
                 {.option = "--output", .path = options.outputPath, .written = true},
                 {.option = "--checkpoint", .path = options.checkpoint.file, .written = true}});
            !shared.empty()) {
          complain(kProgram, shared);
          status = 2;
        }
        status = status != 0 ? status : openJobCheckpoint(options, path, resumed);
        status =
            status != 0 ? status : openFiles(options, resumed ? &*resumed : nullptr, output, json);
      }
      MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
      if (status == 0) {
        OutputWriter out(output ? output->fd() : STDOUT_FILENO);
        const std::string outName = output ? output->quotedPath() : "standard output";
        status = runCluster(options, path, rank, ranks,
                            {.out = &out,
                             .outName = outName,
                             .outClosed = !output && closed.output,
                             .errorClosed = closed.error,
                             .json = json ? &*json : nullptr,
                             .resumed = resumed ? &*resumed : nullptr});
      }
    }
  } catch (const std::bad_alloc&) {
    endTheJob("out of memory", 1);
  } catch (const std::exception& error) {
    endTheJob(error.what(), 1);
  }
  MPI_Finalize();
  return status;
}
