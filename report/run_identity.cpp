/*
 * Gathers what identifies a run and builds the two JSON objects that carry it into a report. The
 * start time, host name and affinity list are taken from the system at the moment identifyRun is
 * called, and both builders then only copy from that record and from the machine context. Calling
 * it late would therefore record a later time, and whatever affinity the calling thread has by
 * then.
 */
#include "report/run_identity.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "machine/version.hpp"
#include "report/report_keys.hpp"

namespace primesearch::measure {

namespace {

std::string utcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::array<char, 32> text{};
  // With a four-digit year the text takes 20 characters, well within the array. strftime returns
  // the length without the terminating null, and 0 if the text did not fit.
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text.data(), length);
}

std::string hostName() {
  std::array<char, 256> name{};
  // The last byte is kept out of the call and stays zero, so the name is terminated even if a long
  // one is cut short without a null.
  if (gethostname(name.data(), name.size() - 1) != 0) {
    return "unknown";
  }
  return name.data();
}

// Walks the mask once and writes each unbroken run of processors as one entry. With 0, 1, 2, 3 and
// 8 allowed, `first` stops at 0 and `last` grows to 3, giving "0-3"; the walk goes on from 4 and
// finds 8 alone, giving "0-3,8". The list is empty when the mask cannot be read, for instance when
// the kernel's mask is larger than cpu_set_t.
std::string allowedList() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) {
    return "";
  }
  std::string list;
  constexpr std::size_t kProcessors = CPU_SETSIZE;
  for (std::size_t first = 0; first < kProcessors; ++first) {
    if (!CPU_ISSET(first, &mask)) {
      continue;
    }
    std::size_t last = first;
    // The bound is tested before the bit, so the mask is never asked about a processor past its
    // end.
    while (last + 1 < kProcessors && CPU_ISSET(last + 1, &mask)) {
      ++last;
    }
    list += (list.empty() ? "" : ",") +
            (last == first ? fmt::format("{}", first) : fmt::format("{}-{}", first, last));
    // The loop's own increment then steps past the run just written.
    first = last;
  }
  return list;
}

}  // namespace

RunIdentity identifyRun(std::vector<std::string> commandLine) {
  RunIdentity identity;
  identity.startedAtUtc = utcNow();
  identity.host = hostName();
  identity.commandLine = std::move(commandLine);
  identity.processorsAllowedList = allowedList();
  return identity;
}

nlohmann::json reportHeader(std::string_view program, const RunIdentity& identity) {
  namespace keys = report_keys;
  // The JSON library makes an object of a braced list when every element is a pair that starts
  // with a string; one element of another shape would turn the whole list into an array.
  return {{keys::kSchema, keys::kSchemaVersion},
          {keys::kProgram,
           {{keys::kName, program},
            {keys::kVersion, programVersion()},
            {keys::kCommit, programCommit()}}},
          {keys::kStartedAtUtc, identity.startedAtUtc},
          {keys::kHost, identity.host},
          {keys::kCommandLine, identity.commandLine}};
}

namespace {

nlohmann::json cpuQuotaJson(const std::optional<CpuQuota>& quota) {
  if (!quota) {
    // Becomes JSON null, so "cpu_quota" is present in the context with or without a quota.
    return nullptr;
  }
  return {{"processors", quota->processors},
          {"file", quota->file.string()},
          {"stat_file", quota->statFile.string()}};
}

}  // namespace

nlohmann::json reportContext(const MachineContext& context, const RunIdentity& identity,
                             std::string_view path, std::string_view pathReason) {
  namespace keys = report_keys;
  return {{keys::kCpuModel, context.cpuModel},
          {keys::kProcessorsAllowed, context.processorsAllowed},
          {keys::kProcessorsAllowedList, identity.processorsAllowedList},
          {keys::kProcessorsUsable, context.processorsUsable},
          {"kernel", context.kernel},
          {keys::kCompiler, context.compiler},
          {keys::kBuildType, context.buildType},
          {keys::kPath, path},
          {"path_reason", pathReason},
          {"processors_online", context.processorsOnline},
          {"cpu_quota", cpuQuotaJson(context.cpuQuota)},
          {"topology",
           {{"packages", context.topology.packages},
            {"cores", context.topology.cores},
            {"threads_per_core", context.topology.threadsPerCore},
            {"numa_nodes", context.topology.numaNodes}}},
          {"instruction_sets", context.instructionSets},
          {"load_average", context.loadAverage},
          {"warnings", context.warnings}};
}

}  // namespace primesearch::measure
