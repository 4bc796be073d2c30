#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace primesearch::measure {

// Where a processor sits in the machine, down to the part a person replaces: its package (the
// chip in a socket) and its core, which its SMT siblings share.
struct ProcessorPlace {
  int processor = -1;
  int package = -1;           // -1 where the system does not say
  int core = -1;              // unique within its package only
  std::vector<int> siblings;  // the processors of its core, itself included, ascending
  int node = -1;              // its NUMA node
};

struct Topology {
  std::vector<ProcessorPlace> places;  // ascending by processor: those the system describes
  std::size_t packages = 0;
  std::size_t cores = 0;
  std::size_t threadsPerCore = 0;  // the most processors any core has
  std::size_t numaNodes = 0;

  // Nothing where the system does not describe that processor.
  const ProcessorPlace* place(int processor) const;
  // "package 0, core 3, siblings 3,11"; empty where the system does not describe it.
  std::string describe(int processor) const;
};

// From devices/system/cpu/cpuN/topology and devices/system/node/nodeN/cpulist under `sysRoot`
// (/sys on a live system). Missing or malformed files leave those figures unknown.
Topology readTopology(const std::filesystem::path& sysRoot = "/sys");

enum class PinOrder {
  kNone,
  // Package by package: each of its cores once, then their siblings, so that the threads share
  // one package's caches and memory and no two share a core while a core is free.
  kCompact,
  // Across the packages in turn, a core of each, then the siblings the same way, so that the
  // threads share as few caches and as little memory bandwidth as the processors allow.
  kSpread,
};

// "none", "compact", "spread": the option's own words.
const char* nameOf(PinOrder order);

// The processors that thread 0, 1, 2... of the search run on: `usable` (those it may use) in the
// order asked. A processor the system does not describe counts as a core of its own.
std::vector<int> pinOrder(const Topology& topology, const std::vector<int>& usable, PinOrder order);

}  // namespace primesearch::measure
