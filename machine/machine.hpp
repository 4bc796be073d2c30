#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "concurrency/cpu_quota.hpp"
#include "machine/topology.hpp"

namespace primesearch::measure {

// Where a measurement was taken: the machine, the system and this build.
struct MachineContext {
  std::string cpuModel;  // as /proc/cpuinfo names it
  std::size_t processorsOnline = 0;
  std::size_t processorsAllowed = 0;  // the affinity mask
  // The processors the search may use: those allowed, no more than the CPU quota rounded up. The
  // default worker count and the efficiency follow it.
  std::size_t processorsUsable = 0;
  std::optional<CpuQuota> cpuQuota;  // of this process's control group, where one is set
  Topology topology;                 // packages, cores and their threads, NUMA nodes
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
