#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.hpp"

namespace primesearch::measure {

// What tells one report from another in a pipeline's archive: when and where it was run, how, and
// from which commit.
struct RunIdentity {
  std::string startedAtUtc;  // ISO 8601, to the second: 2026-12-24T08:00:00Z
  std::string host;
  std::vector<std::string> commandLine;
  std::string processorsAllowedList;  // the affinity mask as Linux lists processors: "0-3,8"
};

// This process, now.
RunIdentity identifyRun(std::vector<std::string> commandLine);

// The report's opening keys: the schema, the program (name, version, full commit), the start,
// the host and the command line.
nlohmann::json reportHeader(std::string_view program, const RunIdentity& identity);

// The context that every report gives and compare reads: the processor and how many of them the
// run had, the kernel, the build and the trial-division path, with the reason it was chosen, the
// machine's shape, load and quota, and the warnings on how the run was made.
nlohmann::json reportContext(const MachineContext& context, const RunIdentity& identity,
                             std::string_view path, std::string_view pathReason);

}  // namespace primesearch::measure
