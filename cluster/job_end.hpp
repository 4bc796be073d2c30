#pragma once

// How a rank that cannot go on ends the whole job, so that no other rank is left waiting for it:
// a message on standard error naming the rank, then MPI_Abort, or, off the thread that calls MPI,
// an exit that mpirun answers by ending the job.

#include <string>

namespace primesearch::cluster {

// The thread that calls this is the one that calls MPI; `rank` names this rank in messages.
// Installs the new-handler that ends the job when memory runs out, at whatever stage.
void prepareToEndTheJob(int rank) noexcept;

// What the rank is doing, for the message of a rank that runs out of memory ("searching"): a
// string that outlives the stage.
void jobStage(const char* stage) noexcept;

[[noreturn]] void endTheJob(const std::string& why, int status);

}  // namespace primesearch::cluster
