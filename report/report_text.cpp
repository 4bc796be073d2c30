/*
 * Turns report output into strings and prints the machine section that the text reports share. A
 * writer that knows only how to print to a stream is run against a stream in memory, and what it
 * printed comes back as one string. JSON takes a separate path, through the library's own
 * serializer. The machine section is printed straight to the stream it is given, so it can itself
 * be run inside such a writer.
 */
#include "report/report_text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace primesearch::measure {

std::string textOf(const std::function<void(std::FILE*)>& write) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&buffer, &size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  write(memory);
  std::fclose(memory);
  // Only after fclose are `buffer` and `size` final. The buffer comes from malloc and is the
  // caller's to release, so it goes back through free, also when building the string throws.
  const std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
  return {buffer, size};
}

std::string jsonText(const nlohmann::json& document) {
  // The third argument leaves valid non-ASCII text unescaped. With the default error handler, one
  // invalid byte would make dump throw instead of giving a report.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& value : values) {
    text += (text.empty() ? "" : " ") + value;
  }
  return text;
}

}  // namespace

void writeMachineSection(std::FILE* to, const MachineContext& context,
                         const std::vector<std::string>& warnings) {
  fmt::print(to, "Machine:\n");
  fmt::print(to, "    cpu model:                    {}\n", context.cpuModel);
  fmt::print(to, "    processors usable:            {} ({}; affinity {} of {} online)\n",
             context.processorsUsable,
             context.cpuQuota ? fmt::format("CPU quota {:.2f}", context.cpuQuota->processors)
                              : "no CPU quota",
             context.processorsAllowed, context.processorsOnline);
  if (context.cpuQuota) {
    fmt::print(to, "    CPU quota set by:             {}\n", context.cpuQuota->file.string());
  }
  const Topology& topology = context.topology;
  // A core count of zero leaves the whole topology line out; an unknown number of NUMA nodes only
  // changes its last words.
  if (topology.cores > 0) {
    fmt::print(
        to, "    topology:                     {} package{}, {} cores, {} thread{} per core, {}\n",
        topology.packages, topology.packages == 1 ? "" : "s", topology.cores,
        topology.threadsPerCore, topology.threadsPerCore == 1 ? "" : "s",
        topology.numaNodes == 0 ? "NUMA nodes unknown"
                                : fmt::format("{} NUMA node{}", topology.numaNodes,
                                              topology.numaNodes == 1 ? "" : "s"));
  }
  fmt::print(to, "    instruction sets:             {}\n", joined(context.instructionSets));
  fmt::print(to, "    kernel:                       {}\n", context.kernel);
  fmt::print(to, "    load average at start:        {:.2f} {:.2f} {:.2f}\n", context.loadAverage[0],
             context.loadAverage[1], context.loadAverage[2]);
  for (const std::string& warning : warnings) {
    fmt::print(to, "    WARNING:                      {}\n", warning);
  }
}

}  // namespace primesearch::measure
