#include "cluster/job_end.hpp"

#include <mpi.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string_view>
#include <thread>

#include "cluster/cluster_run.hpp"
#include "report/report_file.hpp"
#include "search/output.hpp"
#include "search/program.hpp"

namespace primesearch::cluster {

namespace {

int ownRank = 0;
std::thread::id mpiThread;
std::atomic<const char*> currentStage{"starting"};

// Whatever thread's allocation failed, without allocating: the search's driver, a worker, the
// batches' sender. MPI_Abort is for the thread that calls MPI (MPI_THREAD_FUNNELED); from any
// other, a rank that exits before MPI_Finalize with a non-zero status has mpirun end the job.
[[noreturn]] void outOfMemory() noexcept {
  char line[256];
  const int length = std::snprintf(
      line, sizeof line, "%.*s: rank %d: out of memory while %s; ending the job\n",
      static_cast<int>(kProgram.size()), kProgram.data(), ownRank, currentStage.load());
  OutputWriter(STDERR_FILENO, OutputWriter::OnBrokenPipe::kFail)
      .write(std::string_view(line, static_cast<std::size_t>(length)));
  measure::ReportFile::removeTemporariesNow();
  if (std::this_thread::get_id() == mpiThread) {
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  _exit(1);
}

}  // namespace

void prepareToEndTheJob(int rank) noexcept {
  ownRank = rank;
  mpiThread = std::this_thread::get_id();
  std::set_new_handler(outOfMemory);
}

void jobStage(const char* stage) noexcept { currentStage.store(stage); }

void endTheJob(const std::string& why, int status) {
  complain(kProgram, "rank " + std::to_string(ownRank) + ": " + why + "; ending the job");
  std::fflush(stderr);
  MPI_Abort(MPI_COMM_WORLD, status);
  std::_Exit(status);
}

}  // namespace primesearch::cluster
