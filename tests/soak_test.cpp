// The soak's check of every verdict, against a path with a fault that only a test can build.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench_tool/bench_run.hpp"
#include "prime_sieve.hpp"
#include "processes.hpp"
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
  options.repetitions = 3;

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
  for (const nlohmann::json& processor : soak["errors_by_processor"]) {
    counted += processor["wrong_verdicts"].get<std::int64_t>();
  }
  EXPECT_EQ(passes, counted);
  // Each processor's work, in ascending order of its number; the divisions made on them all are
  // every pass's, as the sieve counts them but for the one trial the fault makes a prime's.
  std::int64_t divisions = 0;
  std::int64_t checks = 0;
  int previous = -1;
  for (const nlohmann::json& row : soak["by_processor"]) {
    EXPECT_GT(row["processor"].get<int>(), previous) << row;
    previous = row["processor"].get<int>();
    EXPECT_GE(row["busy_seconds"].get<double>(), 0) << row;
    divisions += row["divisions"].get<std::int64_t>();
    checks += row["checks"].get<std::int64_t>();
  }
  const std::int64_t faultsDivisions = (kWronglyPrime - 2) - (97 - 1);
  EXPECT_EQ(
      passes * (testing::PrimeSieve(options.limit).divisionsBelow(options.limit) + faultsDivisions),
      divisions);
  EXPECT_EQ(passes * (options.limit - 2), checks);
  // The list's own check sees the same fault.
  EXPECT_EQ(1, report["runs"][0]["verification"]["unexpected"]);
  EXPECT_EQ(kWronglyPrime, report["runs"][0]["verification"]["first_unexpected"][0]);
}

std::string sysFact(int processor, const char* name) {
  std::ifstream file("/sys/devices/system/cpu/cpu" + std::to_string(processor) + "/topology/" +
                     name);
  std::string text;
  std::getline(file, text);
  return text;
}

TEST(SoakTest, PinnedThreadsNameTheCoreOfAWrongVerdict) {
  char json[] = "/tmp/primesearch-soak-XXXXXX";
  close(mkstemp(json));
  char text[] = "/tmp/primesearch-soak-text-XXXXXX";
  const int report = mkstemp(text);
  unlink(text);
  BenchOptions options;
  options.limit = 20'000;
  options.workers = 2;
  options.quiet = true;
  options.jsonPath = json;
  options.progress = ProgressMode::kNever;
  options.verifyEach = true;
  // Ended by the wrong verdict, not by the clock: a soak's time also ends the pass it is in, and a
  // slow build (sanitized, emulated, on a busy machine) might not reach the fault in a short one.
  options.durationSeconds = 60;
  options.stopOnError = true;
  options.pin = measure::PinOrder::kCompact;

  std::fflush(stderr);
  const int standardError = dup(STDERR_FILENO);
  dup2(report, STDERR_FILENO);
  const int status = runBench(options, kFaultyPath, "a fault injected by the test");
  std::fflush(stderr);
  dup2(standardError, STDERR_FILENO);
  close(standardError);
  EXPECT_EQ(kStatusFailedVerdict, status);
  const std::string written = testing::readAll(report);
  close(report);

  std::ifstream file(json);
  const nlohmann::json document = nlohmann::json::parse(file, nullptr, false);
  unlink(json);
  ASSERT_FALSE(document.is_discarded());
  const nlohmann::json& threads = document["runs"][0]["threads"];
  ASSERT_FALSE(document["soak"]["errors"].empty());
  for (const nlohmann::json& error : document["soak"]["errors"]) {
    // Where the check ran, as the thread itself saw it, is where its thread was pinned.
    const int processor = error["processor"];
    EXPECT_EQ(threads[error["thread"].get<std::size_t>()]["pinned_processor"], processor);
    if (!sysFact(processor, "core_id").empty()) {
      ASSERT_TRUE(error["place"].is_object()) << error;
      EXPECT_EQ(sysFact(processor, "core_id"), std::to_string(error["place"]["core"].get<int>()));
      EXPECT_EQ(sysFact(processor, "physical_package_id"),
                std::to_string(error["place"]["package"].get<int>()));
      EXPECT_NE(std::string::npos,
                written.find(fmt::format("processor {}): package {}, core {}, siblings", processor,
                                         sysFact(processor, "physical_package_id"),
                                         sysFact(processor, "core_id"))))
          << written;
    }
  }
  EXPECT_NE(std::string::npos, written.find("<- WRONG: package")) << written;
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

// What runBench writes to standard error, run in this process.
class StandardErrorCapture {
 public:
  StandardErrorCapture() : saved_(dup(STDERR_FILENO)), file_(testing::temporaryFile()) {
    dup2(file_, STDERR_FILENO);
  }
  ~StandardErrorCapture() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(file_);
  }
  std::string text() const { return testing::readAll(file_); }

 private:
  int saved_;
  int file_;
};

// Whether the audit is shown a processor that miscomputes one verdict, that kWronglyPrime is prime,
// while the search's result is right.
bool faultShownToAudit = false;

TEST(SoakTest, TheHumanReportCountsEachProcessorsChecksAndNamesTheOneThatWasWrong) {
  constexpr std::int64_t kLimit = 20'000;
  for (const bool faulty : {false, true}) {
    BenchOptions options;
    options.limit = kLimit;
    options.workers = 2;
    options.quiet = true;
    options.progress = ProgressMode::kNever;
    options.verifyEach = true;
    options.repetitions = 2;
    faultShownToAudit = faulty;
    int status = 0;
    std::string report;
    {
      const StandardErrorCapture capture;
      status = runBench(options, bestCheckPath(), "the best this processor supports");
      report = capture.text();
    }
    faultShownToAudit = false;
    EXPECT_EQ(faulty ? kStatusFailedVerdict : 0, status) << report;
    // The lists are right either way: only the audit saw the fault.
    EXPECT_EQ(std::string::npos, report.find("failed:")) << report;

    const std::size_t section = report.find("\nSoak:\n");
    ASSERT_NE(std::string::npos, section) << report;
    const std::size_t table = report.find("processor ", section);
    ASSERT_NE(std::string::npos, table) << report;
    // Each row: processor, checks, wrong verdicts, divisions, busy seconds and share, in
    // ascending order of the processor; every candidate was checked once a pass, and the shares
    // are of the divisions.
    std::int64_t checks = 0;
    std::int64_t wrong = 0;
    double shares = 0;
    int wrongProcessor = -1;
    int previousProcessor = -1;
    std::istringstream rows(report.substr(report.find('\n', table) + 1));
    std::string line;
    while (std::getline(rows, line) && line.size() > 4 && std::isdigit(line[4]) != 0) {
      std::istringstream row(line);
      int processor = -1;
      std::int64_t rowChecks = 0;
      std::int64_t rowWrong = 0;
      double divisions = 0;
      double busy = 0;
      double share = 0;
      ASSERT_TRUE(row >> processor >> rowChecks >> rowWrong >> divisions >> busy >> share) << line;
      EXPECT_GT(processor, previousProcessor) << report;
      previousProcessor = processor;
      EXPECT_GE(busy, 0) << line;
      checks += rowChecks;
      wrong += rowWrong;
      shares += share;
      wrongProcessor = rowWrong > 0 ? processor : wrongProcessor;
    }
    EXPECT_NE(-1, previousProcessor) << "no processor listed: " << report;
    EXPECT_EQ(2 * (kLimit - 2), checks) << report;
    EXPECT_EQ(faulty ? 2 : 0, wrong) << report;
    EXPECT_NEAR(100, shares, 0.5) << report;
    const std::string last =
        fmt::format("Soak: 2 passes, {} checks verified, {} wrong verdicts ...... {}\n",
                    2 * (kLimit - 2), faulty ? 2 : 0, faulty ? "FAILED" : "PASSED");
    EXPECT_TRUE(report.ends_with(last)) << report;
    if (faulty) {
      const std::string named =
          fmt::format("wrong verdict: {} is composite, the check said prime", kWronglyPrime);
      EXPECT_NE(std::string::npos, report.find(named, section)) << report;
      EXPECT_NE(std::string::npos, report.find(fmt::format("processor {})", wrongProcessor)))
          << report;
      EXPECT_NE(std::string::npos, report.find("...... FAILED\nSoak:")) << report;
    }
  }
}

// At its time the soak ends the pass in progress as a signal does, and checks what it did.
TEST(SoakTest, ASoakEndsThePassInProgressWhenItsTimeIsUp) {
  char json[] = "/tmp/primesearch-soak-XXXXXX";
  close(mkstemp(json));
  BenchOptions options;
  options.limit = 20'000'000;  // a pass of minutes at the least
  options.workers = 1;
  options.quiet = true;
  options.stats = true;
  options.jsonPath = json;
  options.progress = ProgressMode::kNever;
  options.verifyEach = true;
  options.durationSeconds = 0.5;

  EXPECT_EQ(0, runBench(options, bestCheckPath(), "the best this processor supports"));

  std::ifstream file(json);
  const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
  unlink(json);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ("passed", report["verdict"]);
  EXPECT_FALSE(report["interrupted"].get<bool>());
  ASSERT_EQ(1U, report["runs"].size());
  const nlohmann::json& pass = report["runs"][0];
  EXPECT_TRUE(pass["interrupted"].get<bool>());
  const std::int64_t reached = pass["reached"];
  EXPECT_LT(reached, options.limit);
  // Every check handed out was taken and verified, and the list holds the primes below it.
  EXPECT_EQ(reached - 2, report["soak"]["checks"]);
  EXPECT_EQ(testing::PrimeSieve(reached).primes().size(), pass["primes"].get<std::size_t>());
  EXPECT_EQ("passed", pass["verdict"]);
}

}  // namespace
}  // namespace primesearch::bench

// The audit's view of each verdict, in place of the programs' (a link-time seam).
bool primesearch::measure::verdictShownToAudit(std::int64_t candidate, bool isPrime) noexcept {
  return (primesearch::bench::faultShownToAudit &&
          candidate == primesearch::bench::kWronglyPrime) ||
         isPrime;
}
