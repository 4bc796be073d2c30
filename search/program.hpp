#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "concurrency/task_pool.hpp"
#include "search/output.hpp"
#include "search/search.hpp"

namespace primesearch {

// The worker count used when none is asked for: one per processor this process may use beyond the
// driver's own.
std::size_t defaultWorkerCount() noexcept;

// Says on standard error when the pool has fewer workers than were asked for. Returns false when
// it has none of them, after which the program ends with status 1; with some, the search runs on
// those.
bool reportWorkerStart(std::string_view programName, const TaskPool& pool, std::size_t asked);

// One line on standard error: "<programName>: <message>".
void complain(std::string_view programName, std::string_view message);

// "error writing to <destination>: <the error, in the system's words>".
std::string writeErrorText(std::string_view destination, int error);

// Says on standard error when a write through `out` failed ("error writing to <destination>: <the
// first error>"); returns whether one did.
bool reportWriteError(std::string_view programName, const OutputWriter& out,
                      std::string_view destination = "standard output");

// Runs primesearch's search with its output on standard output and returns the process's exit
// status: 0, or 1 after a line on standard error when a write to standard output failed or no
// worker could be started.
int runSearchProgram(std::string_view programName);

}  // namespace primesearch
