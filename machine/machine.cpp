/*
 * Builds one description of where a measurement is taken: processor, usable processors and quota,
 * kernel, compiler and load. describeMachine() fills the MachineContext step by step, with small
 * helpers for what has to be parsed or probed. A detail that cannot be read here gets a fallback
 * ("unknown", 1 or zeros) instead of an error, so a search can still report. The warnings come
 * last because they are drawn from the load and build type stored just before.
 */
#include "machine/machine.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>
#if defined(__aarch64__)
#include <sys/auxv.h>
#endif
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "concurrency/scheduling.hpp"
#include "machine/version.hpp"

#ifndef PRIMESEARCH_BUILD_TYPE
// This fallback matches neither optimised build type, so describeMachine() adds its build warning
// when the macro is not set.
#define PRIMESEARCH_BUILD_TYPE "unknown"
#endif

namespace primesearch::measure {

namespace {

std::string cpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // ARM's /proc/cpuinfo names no model, only the implementer's and the part's numbers.
  std::string implementer;
  std::string part;
  // Reads `line` by reference, so it works on whichever line the loop has just read. "model
  // name\t: X 100" gives "X 100"; a line with no colon, or only blanks after it, gives an empty
  // string.
  auto valueOf = [&line] {
    const std::size_t colon = line.find(':');
    const std::size_t start =
        colon == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  };
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0 && !valueOf().empty()) {
      return valueOf();
    }
    // The empty() tests keep the first processor's numbers, so a machine with mixed cores is
    // described by the first one listed.
    if (line.rfind("CPU implementer", 0) == 0 && implementer.empty()) {
      implementer = valueOf();
    } else if (line.rfind("CPU part", 0) == 0 && part.empty()) {
      part = valueOf();
    }
  }
  if (!implementer.empty() && !part.empty()) {
    return "implementer " + implementer + ", part " + part;
  }
  return "unknown";
}

// Asks the processor the program runs on, not what the compiler was told to target; the list stays
// empty on other architectures.
std::vector<std::string> instructionSets() {
  std::vector<std::string> found;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2")) found.emplace_back("sse2");
  if (__builtin_cpu_supports("sse4.2")) found.emplace_back("sse4.2");
  if (__builtin_cpu_supports("avx")) found.emplace_back("avx");
  if (__builtin_cpu_supports("avx2")) found.emplace_back("avx2");
  if (__builtin_cpu_supports("fma")) found.emplace_back("fma");
  if (__builtin_cpu_supports("avx512f")) found.emplace_back("avx512f");
#elif defined(__aarch64__)
  // The kernel's hardware capability bits, named as /proc/cpuinfo's Features line names them.
  const unsigned long hwcap = getauxval(AT_HWCAP);
  if (hwcap & HWCAP_ASIMD) found.emplace_back("asimd");
  if (hwcap & HWCAP_ASIMDDP) found.emplace_back("asimddp");
  if (hwcap & HWCAP_ATOMICS) found.emplace_back("atomics");
  if (hwcap & HWCAP_SVE) found.emplace_back("sve");
#if defined(HWCAP2_SVE2)
  // SVE2 is in the second capability word, not in the one read above.
  if (getauxval(AT_HWCAP2) & HWCAP2_SVE2) found.emplace_back("sve2");
#endif
#endif
  return found;
}

// Clang defines __GNUC__ as well, so it has to be tested first, or a clang build would call itself
// g++.
std::string compiler() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

}  // namespace

MachineContext describeMachine() {
  MachineContext context;
  context.cpuModel = cpuModel();
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf() gives -1 on failure, which would become a huge unsigned count; 1 stands in for it.
  context.processorsOnline = online > 0 ? static_cast<std::size_t>(online) : 1;
  const UsableProcessors usable = findUsableProcessors();
  context.processorsAllowed = usable.affinity;
  context.processorsUsable = usable.count;
  context.cpuQuota = usable.quota;
  context.topology = readTopology();
  context.instructionSets = instructionSets();
  utsname system{};
  context.kernel = uname(&system) == 0 ? system.release : "unknown";
  context.compiler = compiler();
  context.buildType = PRIMESEARCH_BUILD_TYPE;
  context.version = std::string(programVersion());
  double load[3] = {0, 0, 0};
  // getloadavg() may deliver fewer figures than asked. Then the zeros stay, and no load warning
  // follows.
  if (getloadavg(load, 3) == 3) {
    context.loadAverage = {load[0], load[1], load[2]};
  }
  // An idle machine's one-minute load stays well below one; more means other work that takes
  // processors from the search and makes its figures lower and noisier.
  if (context.loadAverage[0] >= 0.5) {
    context.warnings.push_back(fmt::format(
        "load average {:.2f} at start: other work on the machine may take processors from the "
        "search",
        context.loadAverage[0]));
  }
  if (context.buildType != "Release" && context.buildType != "RelWithDebInfo") {
    context.warnings.push_back("built as " + context.buildType + ", not optimised");
  }
  return context;
}

}  // namespace primesearch::measure
