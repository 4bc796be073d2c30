// The soak's check of every verdict, against a path with a fault that only a test can build.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_tool/bench_run.hpp"
#include "search/kernels/kernels.hpp"
#include "search/trial_division.hpp"

namespace primesearch::bench {
namespace {

constexpr std::int64_t kWronglyPrime = 9'991;  // 97 x 103

bool alwaysSupported() { return true; }

// The portable path, but for one composite that it calls prime.
bool faultyAdvance(TrialState& state) noexcept {
  const bool finished = detail::advanceTrialPortable(state);
  if (finished && state.i == kWronglyPrime) {
    state.firstDivisor = state.i;
  }
  return finished;
}

std::int64_t faultyWhole(std::int64_t i) noexcept {
  TrialState state(i);
  while (!faultyAdvance(state)) {
  }
  return state.firstDivisor;
}

const CheckPath kFaultyPath{"faulty", &alwaysSupported, &faultyAdvance, &faultyWhole};

TEST(SoakTest, AWrongVerdictIsReportedWithItsCandidateWorkerAndProcessor) {
  char json[] = "/tmp/primesearch-soak-XXXXXX";
  close(mkstemp(json));
  BenchOptions options;
  options.limit = 20'000;
  options.workers = 2;
  options.quiet = true;
  options.stats = true;
  options.jsonPath = json;
  options.progress = ProgressMode::kNever;
  options.verifyEach = true;
  options.durationSeconds = 0.2;

  EXPECT_EQ(kStatusFailedVerdict, runBench(options, kFaultyPath, "a fault injected by the test"));

  std::ifstream file(json);
  const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
  unlink(json);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ("failed", report["verdict"]);
  const nlohmann::json& soak = report["soak"];
  const std::int64_t passes = soak["passes"];
  ASSERT_GE(passes, 1);
  // Every pass checks every candidate, and each pass gets the one candidate wrong.
  EXPECT_EQ(passes * (options.limit - 2), soak["checks"]);
  ASSERT_EQ(static_cast<std::size_t>(passes), soak["errors"].size());
  for (const nlohmann::json& error : soak["errors"]) {
    EXPECT_EQ(kWronglyPrime, error["candidate"]);
    EXPECT_EQ("composite", error["expected"]);
    EXPECT_EQ("prime", error["given"]);
    EXPECT_EQ("faulty", error["path"]);
    EXPECT_LE(error["thread"].get<int>(), 2);  // the driver's thread (0) or a worker's
    EXPECT_GE(error["processor"].get<int>(), 0);
  }
  std::int64_t counted = 0;
  for (const auto& [processor, count] : soak["errors_by_processor"].items()) {
    counted += count.get<std::int64_t>();
  }
  EXPECT_EQ(passes, counted);
  // The list's own check sees the same fault.
  EXPECT_EQ(1, report["runs"][0]["verification"]["unexpected"]);
  EXPECT_EQ(kWronglyPrime, report["runs"][0]["verification"]["first_unexpected"][0]);
}

TEST(SoakTest, StopOnErrorEndsAtTheFirstWrongVerdict) {
  BenchOptions options;
  options.limit = 20'000;
  options.workers = 1;
  options.quiet = true;
  options.stats = true;
  options.progress = ProgressMode::kNever;
  options.verifyEach = true;
  options.stopOnError = true;
  options.durationSeconds = 30;  // far longer than the test may take

  EXPECT_EQ(kStatusFailedVerdict, runBench(options, kFaultyPath, "a fault injected by the test"));
}

}  // namespace
}  // namespace primesearch::bench
