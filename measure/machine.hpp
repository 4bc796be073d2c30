#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace primesearch::measure {

// Where a measurement was taken: the machine, the system and this build.
struct MachineContext {
  std::string cpuModel;  // as /proc/cpuinfo names it
  std::size_t processorsOnline = 0;
  std::size_t processorsAllowed = 0;  // the affinity mask
  std::vector<std::string> instructionSets;
  std::string kernel;
  std::string compiler;
  std::string buildType;
  std::string version;                  // from git when built, "unknown" outside a checkout
  std::array<double, 3> loadAverage{};  // 1, 5 and 15 minutes, at the start
  std::vector<std::string> warnings;
};

MachineContext describeMachine();

}  // namespace primesearch::measure
