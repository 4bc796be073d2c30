// Where each processor sits, read from trees of files laid out as /sys is, and the order in which
// the search's threads are pinned to them.

#include "machine/topology.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "file_tree.hpp"
#include "processes.hpp"

namespace primesearch::measure {
namespace {

using testing::FileTree;
using testing::kUnreadable;

// One processor as its topology files give it. The siblings are written out as they stand, in the
// kernel's list format, and include the processor itself.
struct Described {
  int processor;
  int package;
  int core;
  const char* siblings;
};

// Builds the files as a map from path below the root to contents, which a FileTree then lays out.
// Without `nodes` no NUMA files exist, so a processor's node stays unknown.
std::map<std::string, std::string> sysFiles(const std::vector<Described>& processors,
                                            const std::map<int, const char*>& nodes = {}) {
  std::map<std::string, std::string> files;
  for (const Described& processor : processors) {
    const std::string topology =
        "devices/system/cpu/cpu" + std::to_string(processor.processor) + "/topology/";
    files[topology + "physical_package_id"] = std::to_string(processor.package) + "\n";
    files[topology + "core_id"] = std::to_string(processor.core) + "\n";
    files[topology + "core_cpus_list"] = std::string(processor.siblings) + "\n";
  }
  for (const auto& [node, list] : nodes) {
    files["devices/system/node/node" + std::to_string(node) + "/cpulist"] =
        std::string(list) + "\n";
  }
  // Beside the processors' directories, entries that only look like them.
  files["devices/system/cpu/cpufreq/boost"] = "1\n";
  // This range is the same for every machine built here, even one of six processors, so counts
  // taken from it would be wrong; the processors' own directories decide.
  files["devices/system/cpu/online"] = "0-7\n";
  return files;
}

// Two packages of two cores of two threads, numbered first threads first as many x86 firmwares
// do: cpu0-3 are the first threads of package 0's cores 0 and 1 and package 1's cores 0 and 1, and
// cpu4-7 their siblings.
const std::vector<Described> kTwoPackages = {
    {0, 0, 0, "0,4"}, {1, 0, 1, "1,5"}, {2, 1, 0, "2,6"}, {3, 1, 1, "3,7"},
    {4, 0, 0, "0,4"}, {5, 0, 1, "1,5"}, {6, 1, 0, "2,6"}, {7, 1, 1, "3,7"},
};
// One package of three cores whose siblings are numbered side by side, with sparse core numbers.
const std::vector<Described> kSideBySide = {
    {0, 0, 0, "0-1"}, {1, 0, 0, "0-1"}, {2, 0, 4, "2-3"},
    {3, 0, 4, "2-3"}, {4, 0, 8, "4-5"}, {5, 0, 8, "4-5"},
};

TEST(TopologyTest, TheMachineIsCountedAndEachProcessorPlaced) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::size_t packages, cores, threadsPerCore, nodes;
    int processor;
    const char* described;
    int node;
  };
  std::map<std::string, std::string> olderKernel = sysFiles({{0, 0, 0, "0"}, {1, 0, 1, "1"}});
  for (const char* processor : {"0", "1"}) {
    const std::string topology = std::string("devices/system/cpu/cpu") + processor + "/topology/";
    // The list moves to the older name: it has to be copied before the newer entry is erased, and
    // with that one gone only the fallback can supply the siblings.
    olderKernel[topology + "thread_siblings_list"] = olderKernel[topology + "core_cpus_list"];
    olderKernel.erase(topology + "core_cpus_list");
  }
  std::map<std::string, std::string> damaged = sysFiles(kSideBySide);
  // Processor 2 has a core number in words, a reversed range and, in the fallback list as well, a
  // range far too long to be real. Processor 3 has no readable package. Neither can be placed,
  // which leaves 0, 1, 4 and 5: two cores of two threads. The node is still counted although its
  // list is damaged.
  damaged["devices/system/cpu/cpu2/topology/core_id"] = "four\n";
  damaged["devices/system/cpu/cpu2/topology/core_cpus_list"] = "3-2\n";
  damaged["devices/system/cpu/cpu2/topology/thread_siblings_list"] = "0-999999999\n";
  damaged["devices/system/cpu/cpu3/topology/physical_package_id"] = kUnreadable;
  damaged["devices/system/node/node0/cpulist"] = "0-x\n";
  const Case cases[] = {
      {"two packages on two NUMA nodes", sysFiles(kTwoPackages, {{0, "0-1,4-5"}, {1, "2-3,6-7"}}),
       2, 4, 2, 2, 6, "package 1, core 0, siblings 2,6", 1},
      {"siblings side by side", sysFiles(kSideBySide, {{0, "0-5"}}), 1, 3, 2, 1, 3,
       "package 0, core 4, siblings 2,3", 0},
      {"an older kernel's thread_siblings_list", olderKernel, 1, 2, 1, 0, 1,
       "package 0, core 1, siblings 1", -1},
      {"damaged and unreadable files", damaged, 1, 2, 2, 1, 2, "", -1},
      {"a processor it does not describe", sysFiles(kSideBySide), 1, 3, 2, 0, 9, "", -1},
      {"no /sys at all", {}, 0, 0, 0, 0, 0, "", -1},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const FileTree tree(testCase.files);
    const Topology topology = readTopology(tree.root());
    EXPECT_EQ(testCase.packages, topology.packages);
    EXPECT_EQ(testCase.cores, topology.cores);
    EXPECT_EQ(testCase.threadsPerCore, topology.threadsPerCore);
    EXPECT_EQ(testCase.nodes, topology.numaNodes);
    EXPECT_EQ(testCase.described, topology.describe(testCase.processor));
    const ProcessorPlace* place = topology.place(testCase.processor);
    // -1 stands both for a processor without a place and for one whose place has no known node, as
    // with the older kernel's files.
    EXPECT_EQ(testCase.node, place == nullptr ? -1 : place->node);
  }
}

TEST(TopologyTest, ThreadsArePinnedCoresFirstPackageByPackageOrAcrossPackages) {
  struct Case {
    const char* name;
    // A reference, so the machines listed must outlive the cases; that is why the empty one is a
    // named variable.
    const std::vector<Described>& machine;
    std::vector<int> usable;
    PinOrder order;
    std::vector<int> expected;
  };
  const std::vector<Described> undescribed;
  // Compact finishes a package before the next, taking one thread of each core before any sibling:
  // 0, 1, then 4, 5. Spread alternates between packages: 0, 2, 1, 3, then the siblings. Only
  // usable processors count: with 1 not allowed, 5 is the first thread of its core and comes
  // before 4. With a single package both orders agree. With no order asked the list is kept as
  // given, and without a description it is sorted by number.
  const Case cases[] = {
      {"compact, two packages",
       kTwoPackages,
       {0, 1, 2, 3, 4, 5, 6, 7},
       PinOrder::kCompact,
       {0, 1, 4, 5, 2, 3, 6, 7}},
      {"spread, two packages",
       kTwoPackages,
       {0, 1, 2, 3, 4, 5, 6, 7},
       PinOrder::kSpread,
       {0, 2, 1, 3, 4, 6, 5, 7}},
      {"compact, some processors not allowed",
       kTwoPackages,
       {0, 4, 5, 2, 6},
       PinOrder::kCompact,
       {0, 5, 4, 2, 6}},
      {"spread, some processors not allowed",
       kTwoPackages,
       {6, 4, 2, 1, 0},
       PinOrder::kSpread,
       {0, 2, 1, 4, 6}},
      {"compact, siblings side by side",
       kSideBySide,
       {0, 1, 2, 3, 4, 5},
       PinOrder::kCompact,
       {0, 2, 4, 1, 3, 5}},
      {"spread, siblings side by side",
       kSideBySide,
       {0, 1, 2, 3, 4, 5},
       PinOrder::kSpread,
       {0, 2, 4, 1, 3, 5}},
      {"no order asked", kSideBySide, {5, 0, 3}, PinOrder::kNone, {5, 0, 3}},
      {"a machine it cannot describe", undescribed, {3, 1, 2}, PinOrder::kCompact, {1, 2, 3}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const FileTree tree(sysFiles(testCase.machine));
    EXPECT_EQ(testCase.expected,
              pinOrder(readTopology(tree.root()), testCase.usable, testCase.order));
  }
}

TEST(TopologyTest, TheBenchPinsEachThreadToItsOwnUsableProcessor) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
  std::set<int> usable;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      usable.insert(static_cast<int>(cpu));
    }
  }
  // At most three threads, and fewer where the affinity mask allows fewer, since each needs a
  // processor to itself.
  const std::size_t threads = std::min<std::size_t>(usable.size(), 3);
  for (const char* order : {"compact", "spread"}) {
    SCOPED_TRACE(order);
    char json[] = "/tmp/primesearch-pin-XXXXXX";
    // mkstemp() writes the chosen name over the X's, so the array must be writable. Only the name
    // is needed, so the descriptor is closed at once.
    close(mkstemp(json));
    // One fewer worker than threads, because the thread that owns the pool is reported and pinned
    // too; with one usable processor this asks for no workers.
    const testing::Finished finished = testing::run(
        PRIMESEARCH_BENCH_EXE, {"--limit", "30000", "--quiet", "--pin", order, "--workers",
                                std::to_string(threads - 1), "--json", json});
    std::ifstream file(json);
    // With exceptions off, a missing or broken report gives a discarded value, which is asserted
    // on below. The file is removed before the assertions, since a failing one returns from the
    // test.
    const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
    unlink(json);
    ASSERT_TRUE(finished.exitedWith(0)) << finished.err;
    ASSERT_FALSE(report.is_discarded());
    EXPECT_EQ(order, report["settings"]["pin"]);
    const nlohmann::json& reported = report["runs"][0]["threads"];
    ASSERT_EQ(threads, reported.size());
    std::set<int> pinned;
    for (const nlohmann::json& thread : reported) {
      // Checked before the conversion on the next line, which throws if the value is not a number.
      ASSERT_TRUE(thread["pinned_processor"].is_number()) << thread;
      const int processor = thread["pinned_processor"];
      EXPECT_TRUE(usable.count(processor)) << processor;
      pinned.insert(processor);
      // The place is an object only where the machine describes the processor; its siblings must
      // then include the processor itself.
      if (thread["pinned_place"].is_object()) {
        const std::vector<int> siblings = thread["pinned_place"]["siblings"];
        EXPECT_NE(siblings.end(), std::find(siblings.begin(), siblings.end(), processor));
      }
    }
    // The set drops duplicates, so it is as large as the number of threads only if no two share a
    // processor.
    EXPECT_EQ(threads, pinned.size()) << "two threads on one processor";
    // Either order starts where the usable processors do.
    EXPECT_EQ(*usable.begin(), reported[0]["pinned_processor"]);
    // The spaces are the padding of the printed column, so a change to that layout fails here as
    // well.
    EXPECT_NE(std::string::npos,
              finished.err.find(std::string("pinned:") + "                       " + order));
  }
  // An order that is not known must be refused with exit status 2.
  const testing::Finished refused = testing::run(PRIMESEARCH_BENCH_EXE, {"--pin", "tight"});
  EXPECT_TRUE(refused.exitedWith(2)) << refused.err;
}

}  // namespace
}  // namespace primesearch::measure
