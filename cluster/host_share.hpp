#pragma once

// The processors of one host, divided among the ranks of the job that run on it.
//
// A rank alone on its host would take every processor it may use, as primesearch does; ranks that
// share a host must divide them, or each starts as many threads as the host has processors and
// they crowd each other out. The ranks on a host (MPI_COMM_TYPE_SHARED) tell each other which
// processors they may run on; each processor is split evenly among the ranks that may run on it,
// so that ranks allowed the same processors take equal parts and a rank allowed some alone takes
// those whole. The parts are scaled down to the host's CPU quotas, then rounded to whole
// processors, the total kept (ties go to the lower rank, so rank 0, which also collects, gets a
// spare processor first). A rank's default workers are its part, less its driver.
//
// Launchers bind ranks to processors: Open MPI binds each rank to one core when it starts two
// ranks or fewer, whatever the program does with threads. A rank so bound runs all its threads on
// one core. Where the binding is Open MPI's own default, not one that was asked for (no
// --bind-to, --map-by or --cpus-per-rank, nor their MCA variables), the rank runs on the
// processors that mpirun itself may use instead, and its part is taken from those: the threads
// of every rank on the host together are no more than the host's processors, so the ranks do not
// crowd each other, and the processors stay those that the user gave mpirun. A binding that was
// asked for is kept, and the report warns that it leaves the rank fewer processors than its part.

#include <sched.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace primesearch::cluster {

// How the processors a rank started on compare with its part of the host.
enum class Binding : int {
  kHeld = 0,      // they hold its part
  kReplaced = 1,  // Open MPI's default binding left it fewer: it runs on mpirun's processors
  kKept = 2,      // a binding that was asked for left it fewer, and it keeps to them
};

struct HostShare {
  int ranksOnHost = 1;
  // Those that the host's ranks may use together: their affinity masks' union, no more than their
  // CPU quotas together.
  std::size_t hostProcessors = 1;
  std::size_t processorsAtStart = 1;  // in the rank's affinity mask when it started
  // The part of the host's processors it would take if nothing bound it.
  std::size_t fairPart = 1;
  // What its threads divide on: its part of the host once the bindings are settled, no more than
  // its affinity mask allows, and at least 1.
  std::size_t processors = 1;
  Binding binding = Binding::kHeld;
};

// Called by every rank at once (collective over MPI_COMM_WORLD): finds the ranks on this rank's
// host, divides the host's processors among them and, where Open MPI's default binding narrowed
// the rank, widens the calling thread's affinity mask to mpirun's processors. Threads started
// afterwards inherit that mask: call it before the rank starts its workers.
HostShare shareTheHost();

// The parts, in whole processors, of ranks allowed the processors in `masks` (one mask a rank),
// when together they may use `usable` processors: each processor split evenly among the ranks
// that may run on it, the parts scaled to `usable`, rounded with their total kept, each at least
// 1.
std::vector<std::size_t> divideProcessors(const std::vector<cpu_set_t>& masks, std::size_t usable);

// The warning for a rank whose binding left it fewer processors than its fair part, or nothing.
std::optional<std::string> bindingWarning(int rank, const std::string& host,
                                          const HostShare& share);

}  // namespace primesearch::cluster
