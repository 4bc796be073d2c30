#include "search/program.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "search/output.hpp"
#include "search/trial_division.hpp"

namespace primesearch {

std::size_t defaultWorkerCount() noexcept {
  // The driver's thread runs checks between its polls, so it is one of the processors that divide:
  // a worker for each of the others. Threads that find no check of their own share the long trials
  // of the checks outstanding, so more threads than the task limit still divide.
  return availableProcessors() - 1;
}

void complain(std::string_view programName, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(programName.size()), programName.data(),
               static_cast<int>(message.size()), message.data());
}

std::string writeErrorText(std::string_view destination, int error) {
  return "error writing to " + std::string(destination) + ": " + std::strerror(error);
}

bool reportWriteError(std::string_view programName, const OutputWriter& out,
                      std::string_view destination) {
  if (out.firstError() == 0) {
    return false;
  }
  complain(programName, writeErrorText(destination, out.firstError()));
  return true;
}

bool reportWorkerStart(std::string_view programName, const TaskPool& pool, std::size_t asked) {
  const std::size_t started = pool.workerCount();
  if (started == asked) {
    return true;
  }
  const std::string why = pool.startError().message();
  if (started == 0) {
    complain(programName, "cannot start any worker thread: " + why);
    return false;
  }
  complain(programName, "started only " + std::to_string(started) + " of " + std::to_string(asked) +
                            " worker threads (" + why + "); searching with those");
  return true;
}

int runSearchProgram(std::string_view programName) {
  const TrialDivision trial(bestCheckPath());
  OutputWriter out(STDOUT_FILENO);
  {
    preferShortTimeSlices();  // the driver's thread: the checks wait for it
    const std::size_t workers = defaultWorkerCount();
    TaskPool pool(workers);
    if (!reportWorkerStart(programName, pool, workers)) {
      return 1;
    }
    searchPrimes(kStandardSearch, trial, pool, out);
  }
  return reportWriteError(programName, out) ? 1 : 0;
}

}  // namespace primesearch
