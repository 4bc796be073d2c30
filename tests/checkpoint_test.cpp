// Saved states: the file's round trip and its refusals, and primesearch-bench killed at the moments
// of a save that matter, then resumed, against the sieve.

#include "report/checkpoint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "prime_sieve.hpp"
#include "processes.hpp"
#include "search_output.hpp"

namespace primesearch {
namespace {

using measure::CheckpointFigures;
using measure::CheckpointKey;
using measure::LoadedCheckpoint;
using testing::Finished;
using testing::PrimeSieve;
using testing::run;
using testing::SearchOutput;

const std::string kBench = PRIMESEARCH_BENCH_EXE;
constexpr std::int64_t kLimit = 300'000;
constexpr std::int64_t kInterval = 10'000;

// A folder of the test's own, removed with what it holds.
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/primesearch-checkpoint-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string contentsOf(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

bool exists(const std::string& file) {
  struct stat status {};
  return stat(file.c_str(), &status) == 0;
}

// The bench's run of the search to kLimit with its state in `state`, saved every 10 ms; `signal`
// names the moment at which it signals itself (see report/checkpoint.hpp), or is empty.
Finished runSaving(const std::string& state, const std::string& signal,
                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments = {
      "--limit", std::to_string(kLimit), "--workers", "2", "--checkpoint",
      state,     "--checkpoint-every",   "0.01"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  if (!signal.empty()) {
    setenv("PRIMESEARCH_TEST_SIGNAL_AT", signal.c_str(), 1);
  }
  Finished finished = run(kBench, arguments);
  unsetenv("PRIMESEARCH_TEST_SIGNAL_AT");
  return finished;
}

bool killed(const Finished& finished) {
  return WIFSIGNALED(finished.status) && WTERMSIG(finished.status) == SIGKILL;
}

// The progress lines that the resumed run says were written before its state was saved: 0 when it
// started afresh.
std::size_t progressLinesBefore(const std::string& err) {
  const std::string marker = " primes and ";
  const std::size_t at = err.find(marker);
  return at == std::string::npos ? 0 : std::stoul(err.substr(at + marker.size()));
}

std::string firstLines(const std::string& text, std::size_t lines) {
  std::size_t end = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    end = text.find('\n', end) + 1;
  }
  return text.substr(0, end);
}

const PrimeSieve& sieve() {
  static const PrimeSieve primes(kLimit);
  return primes;
}

TEST(CheckpointTest, AStateReadsBackAsItWasSaved) {
  const Folder folder;
  const CheckpointKey key{
      .limit = 2'147'483'648, .path = "avx2", .taskLimit = 20, .blockSize = 0, .version = "v1"};
  CheckpointFigures figures;
  figures.next = 2'147'483'000;
  figures.progressLines = 3;
  figures.candidates = 123'456'789;
  figures.divisions = std::numeric_limits<std::int64_t>::max();
  figures.wallSeconds = 1.25;
  figures.threads = {{.checks = 5, .divisions = 6, .busySeconds = 0.5}, {}};
  figures.parts = 2;
  figures.passes = 7;
  figures.checksVerified = 1'000'000;
  figures.soakSeconds = 3600.5;
  figures.errors = {{.candidate = 9991,
                     .expected = false,
                     .given = true,
                     .path = "avx2",
                     .thread = 3,
                     .processor = 14}};
  figures.wrongVerdicts = 2;
  figures.byProcessor = {{.processor = 0, .checks = 400'000, .wrongVerdicts = 0},
                         {.processor = 14, .checks = 600'000, .wrongVerdicts = 2}};
  // Received out of order, so that neighbours differ both ways, up to the largest candidate.
  const std::vector<std::int64_t> first = {3, 2, 7, 5, 2'147'483'647};
  const std::vector<std::int64_t> second = {11, 2'147'483'629};
  const std::vector<std::span<const std::int64_t>> primes = {first, second};

  for (const bool withPrimes : {true, false}) {
    const std::string file = folder.file(withPrimes ? "state" : "empty");
    ASSERT_FALSE(measure::saveCheckpoint(
        file, key, figures, withPrimes ? primes : std::vector<std::span<const std::int64_t>>{}));
    LoadedCheckpoint loaded = measure::loadCheckpoint(file, key);
    ASSERT_EQ(LoadedCheckpoint::Outcome::kLoaded, loaded.outcome) << loaded.refusal;
    EXPECT_EQ(figures, loaded.figures);
    std::vector<std::int64_t> read;
    for (const std::span<const std::int64_t> entries : loaded.primes->runs()) {
      read.insert(read.end(), entries.begin(), entries.end());
    }
    std::vector<std::int64_t> expected;
    if (withPrimes) {
      expected = first;
      expected.insert(expected.end(), second.begin(), second.end());
    }
    EXPECT_EQ(expected, read);
    EXPECT_FALSE(exists(file + ".partial"));
  }
  EXPECT_EQ(LoadedCheckpoint::Outcome::kAbsent,
            measure::loadCheckpoint(folder.file("none"), key).outcome);
}

struct KillMoment {
  const char* kill;
  bool exact;  // nothing is written between the save and the kill
};

class KilledRunTest : public ::testing::TestWithParam<KillMoment> {};

// Killed at a moment of the run that matters, then run again with the same state: the list holds
// every prime below the limit exactly once, the progress lines written before the saved point and
// those of the run that resumed are those of one run, and the verdict passes. Where the kill comes
// just after a save, the two outputs put together are one run's, byte for byte in form (the
// candidates in the progress lines and the order of the list depend on timing, so both are checked
// against the sieve instead of against another run).
TEST_P(KilledRunTest, ResumesToTheOutputOfOneRun) {
  const KillMoment& moment = GetParam();
  const Folder folder;
  const std::string state = folder.file("state");
  const Finished first = runSaving(state, moment.kill);
  ASSERT_TRUE(killed(first)) << "no save came at that moment: " << first.err;
  EXPECT_EQ(std::string::npos, first.out.find('[')) << "no list line before the end";

  const Finished resumed = runSaving(state, "");
  ASSERT_TRUE(resumed.exitedWith(0)) << resumed.err;
  EXPECT_NE(std::string::npos, resumed.err.find("PASSED"));
  const std::size_t linesBefore = progressLinesBefore(resumed.err);
  ASSERT_LE(linesBefore,
            static_cast<std::size_t>(std::count(first.out.begin(), first.out.end(), '\n')));
  if (moment.exact) {
    EXPECT_EQ(first.out, firstLines(first.out, linesBefore));
  }
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(firstLines(first.out, linesBefore) + resumed.out, output));
  testing::expectSearchOutput(output, kLimit, kInterval, sieve());
  EXPECT_FALSE(exists(state)) << "a finished run leaves nothing to resume";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, KilledRunTest,
    ::testing::Values(KillMoment{"save-start:0", false},     // the first save: no state yet
                      KillMoment{"save-middle:0.4", false},  // the state saved before stays
                      KillMoment{"renamed:0.4", true},
                      KillMoment{"renamed:0.9", true}));  // near the end

class InterruptedRunTest : public ::testing::TestWithParam<int> {};

// SIGINT or SIGTERM saves the state once more and ends the run without the list line, so that the
// output of the run that resumes it completes the first's.
TEST_P(InterruptedRunTest, SavesItsStateAndTheResumedOutputCompletesTheFirst) {
  const int signal = GetParam();
  const Folder folder;
  const std::string state = folder.file("state");
  const Finished first = runSaving(state, "renamed:0.5:" + std::to_string(signal));
  EXPECT_TRUE(first.exitedWith(128 + signal)) << first.status << first.err;
  EXPECT_EQ(std::string::npos, first.out.find('['));
  ASSERT_TRUE(exists(state));

  const Finished resumed = runSaving(state, "");
  ASSERT_TRUE(resumed.exitedWith(0)) << resumed.err;
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(first.out + resumed.out, output));
  testing::expectSearchOutput(output, kLimit, kInterval, sieve());
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRunTest, ::testing::Values(SIGINT, SIGTERM));

std::int64_t statsValue(const std::string& err, const std::string& name) {
  const std::size_t at = err.find("\n" + name + ": ");
  return at == std::string::npos ? -1 : std::stoll(err.substr(at + name.size() + 3));
}

// A soak killed in its first pass and resumed keeps its passes and checks, in all and for each
// processor: every pass checks every candidate once, so the checks verified are the passes times
// the candidates, none lost and none counted twice.
TEST(CheckpointTest, AResumedSoakKeepsItsPassesAndChecks) {
  const Folder folder;
  const std::string state = folder.file("state");
  const std::string json = folder.file("report.json");
  const std::vector<std::string> soak = {"--repetitions", "2", "--verify", "each", "--stats"};
  ASSERT_TRUE(killed(runSaving(state, "renamed:0.5", soak)));
  std::vector<std::string> withJson = soak;
  withJson.insert(withJson.end(), {"--json", json});
  const Finished resumed = runSaving(state, "", withJson);
  ASSERT_TRUE(resumed.exitedWith(0)) << resumed.err;
  EXPECT_EQ(2, statsValue(resumed.err, "soak_passes"));
  EXPECT_EQ(2 * (kLimit - 2), statsValue(resumed.err, "soak_checks")) << resumed.err;
  EXPECT_EQ(0, statsValue(resumed.err, "soak_errors"));
  EXPECT_GT(statsValue(resumed.err, "resumed_from"), kLimit / 2);
  EXPECT_EQ(kLimit - 2, statsValue(resumed.err, "total_candidates"));

  std::ifstream file(json);
  const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  std::int64_t checksOfProcessors = 0;
  for (const nlohmann::json& counts : report["soak"]["by_processor"]) {
    checksOfProcessors += counts["checks"].get<std::int64_t>();
  }
  EXPECT_EQ(2 * (kLimit - 2), checksOfProcessors);
}

TEST(CheckpointTest, AStateThatDoesNotMatchOrVerifyIsRefusedAndLeftAsItWas) {
  const Folder folder;
  const std::string state = folder.file("state");
  ASSERT_TRUE(killed(runSaving(state, "renamed:0.3", {"--path", "portable"})));
  const std::string good = contentsOf(state);
  ASSERT_GT(good.size(), 100U);

  std::string flipped = good;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
  std::string otherFormat = good;
  otherFormat[std::string_view("primesearch saved state\n").size()] ^= 0x7;
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> arguments;
    const char* said;
  };
  const std::vector<std::string> same = {"--limit", std::to_string(kLimit), "--path", "portable"};
  const std::vector<Case> cases = {
      {"a flipped byte", flipped, same, "checksum"},
      {"truncated", good.substr(0, good.size() - 1), same, "checksum"},
      {"truncated to its header", good.substr(0, 40), same, "checksum"},
      {"another format", otherFormat, same, "format version"},
      {"not a state", "[2 3 5 7]\n", same, "not a saved state"},
      {"another limit", good, {"--limit", "200000", "--path", "portable"}, "limit 300000"},
      {"another path",
       good,
       {"--limit", std::to_string(kLimit), "--path", "scalar"},
       "path portable, not scalar (--path portable resumes it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(state, c.bytes);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--checkpoint", state});
    const Finished finished = run(kBench, arguments);
    EXPECT_TRUE(finished.exitedWith(2)) << finished.status;
    EXPECT_TRUE(finished.out.empty());
    EXPECT_NE(std::string::npos, finished.err.find("cannot resume")) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find(c.said)) << finished.err;
    EXPECT_EQ(1, std::count(finished.err.begin(), finished.err.end(), '\n')) << finished.err;
    EXPECT_EQ(c.bytes, contentsOf(state));
  }
  // --fresh starts over.
  writeFile(state, flipped);
  const Finished fresh = run(kBench, {"--limit", "100000", "--checkpoint", state, "--fresh"});
  EXPECT_TRUE(fresh.exitedWith(0)) << fresh.err;
}

// A folder that others share: a link planted where a save once wrote its temporary is never
// written through, a FIFO in the state's place is refused at once instead of hanging the run, a
// second run on a state in use is refused while the first goes on, and the temporaries of saves
// that were killed on the way are cleared at the next start.
TEST(CheckpointTest, AStateInASharedFolderIsNeitherFollowedNorSharedNorLeftBehind) {
  const Folder folder;
  const std::string state = folder.file("state");

  writeFile(folder.file("victim"), "precious\n");
  ASSERT_EQ(0, symlink(folder.file("victim").c_str(), (state + ".partial").c_str()));
  writeFile(folder.file(".state.Ab12Cd"), "a save killed on the way\n");
  ASSERT_TRUE(killed(runSaving(state, "renamed:0.3")));
  EXPECT_EQ("precious\n", contentsOf(folder.file("victim")));
  EXPECT_FALSE(exists(folder.file(".state.Ab12Cd")));

  const std::string fifo = folder.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const int refusedErr = testing::temporaryFile();
  const pid_t refusedRun = fork();
  if (refusedRun == 0) {
    dup2(refusedErr, STDERR_FILENO);
    testing::execute(kBench, {"--limit", "100000", "--quiet", "--checkpoint", fifo});
  }
  int refusedStatus = 0;
  ASSERT_TRUE(testing::waitWithin(refusedRun, 30, refusedStatus)) << "the run hung on the FIFO";
  Finished refused;
  refused.status = refusedStatus;
  refused.err = testing::readAll(refusedErr);
  close(refusedErr);
  EXPECT_TRUE(refused.exitedWith(2)) << refused.err;
  EXPECT_NE(std::string::npos, refused.err.find("not a regular file")) << refused.err;

  const std::string busy = folder.file("busy");
  const pid_t first = fork();
  if (first == 0) {
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    testing::execute(kBench, {"--limit", "2000000000", "--workers", "1", "--checkpoint", busy,
                              "--checkpoint-every", "1h"});
  }
  for (int waited = 0; waited < 500 && !exists(folder.file(".busy.lock")); ++waited) {
    usleep(10'000);
  }
  usleep(300'000);  // the lock is taken as soon as its file is opened
  const Finished second = run(kBench, {"--limit", "2000000000", "--checkpoint", busy});
  const bool firstStillRuns = waitpid(first, nullptr, WNOHANG) == 0;
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  EXPECT_TRUE(firstStillRuns) << "the first run should have gone on";
  EXPECT_TRUE(second.exitedWith(2)) << second.err;
  EXPECT_NE(std::string::npos, second.err.find("another run is using the saved state"))
      << second.err;
}

// A run whose output is lost (its disk fills up after the progress lines, under the list) saves
// nothing after the loss and keeps the state it had, so that it can be resumed into a sound output
// rather than begun again.
TEST(CheckpointTest, ARunWhoseOutputIsLostKeepsItsState) {
  const Folder folder;
  const std::string state = folder.file("state");
  const Folder small;
  if (mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs to fill (" << std::strerror(errno)
                 << "): needs root with CAP_SYS_ADMIN";
  }
  const Finished finished = run(
      "/bin/sh", {"-c", "exec \"$0\" \"$@\" >" + small.file("out"), kBench, "--limit", "3000000",
                  "--workers", "2", "--checkpoint", state, "--checkpoint-every", "0.01s"});
  umount2(small.path().c_str(), MNT_DETACH);
  EXPECT_TRUE(finished.exitedWith(1)) << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("No space left on device")) << finished.err;
  EXPECT_TRUE(exists(state)) << finished.err;
}

// The bytes of a state with its trailer (their count and CRC-32) made to match them again.
std::string withTrailer(std::string bytes) {
  constexpr std::size_t kTrailerSize = 8 + 4;
  const std::size_t body = bytes.size() - kTrailerSize;
  const uLong crc =
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const unsigned char*>(bytes.data()), body);
  for (std::size_t byte = 0; byte < 8; ++byte) {
    bytes[body + byte] = static_cast<char>(static_cast<std::uint64_t>(body) >> (8 * byte));
  }
  for (std::size_t byte = 0; byte < 4; ++byte) {
    bytes[body + 8 + byte] = static_cast<char>(crc >> (8 * byte));
  }
  return bytes;
}

std::string varint(std::uint64_t value) {
  std::string bytes;
  for (; value >= 0x80; value >>= 7) {
    bytes.push_back(static_cast<char>((value & 0x7F) | 0x80));
  }
  bytes.push_back(static_cast<char>(value));
  return bytes;
}

// A state intact by its checksum whose primes, added up from their differences, leave the run's
// range, past the end of a 64-bit integer too (as the fuzzer found): refused, never read.
TEST(CheckpointTest, AStateWhosePrimesLeaveTheRangeIsRefused) {
  const Folder folder;
  const std::string file = folder.file("state");
  const CheckpointKey key{
      .limit = 1000, .path = "portable", .taskLimit = 20, .blockSize = 0, .version = "v1"};
  const std::vector<std::int64_t> primes = {2, 3};
  ASSERT_FALSE(measure::saveCheckpoint(file, key, CheckpointFigures{},
                                       std::vector<std::span<const std::int64_t>>{primes}));
  const std::string saved = contentsOf(file);
  ASSERT_EQ(LoadedCheckpoint::Outcome::kLoaded, measure::loadCheckpoint(file, key).outcome);
  // The last byte before the trailer is the second prime's difference from the first, 1 (zigzag 2).
  const std::size_t last = saved.size() - 12 - 1;
  ASSERT_EQ('\x02', saved[last]);
  struct Case {
    const char* what;
    std::uint64_t zigzagDifference;
  };
  for (const Case& c : {Case{"past the largest integer", ~std::uint64_t{1}},  // +(2^63 - 1)
                        Case{"below 2", 5},                                   // -3
                        Case{"at the limit", 2 * 998}}) {
    SCOPED_TRACE(c.what);
    writeFile(file, withTrailer(saved.substr(0, last) + varint(c.zigzagDifference) +
                                saved.substr(last + 1)));
    const LoadedCheckpoint loaded = measure::loadCheckpoint(file, key);
    EXPECT_EQ(LoadedCheckpoint::Outcome::kRefused, loaded.outcome);
    EXPECT_EQ("damaged: its primes leave the range of the run's candidates", loaded.refusal);
  }
}

// A save that finds the disk full is a warning, the state saved before stays, and the run passes.
TEST(CheckpointTest, ASaveIntoAFullFileSystemWarnsAndTheRunPasses) {
  const Folder folder;
  const std::string state = folder.file("state");
  ASSERT_TRUE(killed(runSaving(state, "renamed:0.3")));
  const std::string saved = contentsOf(state);

  const Folder full;
  if (mount("tmpfs", full.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs to fill (" << std::strerror(errno)
                 << "): needs root with CAP_SYS_ADMIN";
  }
  const std::string fullState = full.file("state");
  writeFile(fullState, saved);
  {
    std::ofstream filler(full.file("filler"), std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
  }
  // Killed at a later save: every save before failed and left the state as it was.
  const Finished failing = runSaving(fullState, "save-start:0.8");
  EXPECT_TRUE(killed(failing)) << failing.err;
  EXPECT_NE(std::string::npos, failing.err.find("warning: cannot save")) << failing.err;
  EXPECT_EQ(saved, contentsOf(fullState));

  const Finished resumed = runSaving(fullState, "");
  umount2(full.path().c_str(), MNT_DETACH);
  ASSERT_TRUE(resumed.exitedWith(0)) << resumed.err;
  EXPECT_NE(std::string::npos, resumed.err.find("warning: cannot save")) << resumed.err;
  EXPECT_NE(std::string::npos, resumed.err.find("PASSED"));
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(resumed.out, output));
  std::sort(output.list.begin(), output.list.end());
  EXPECT_EQ(sieve().primes(), output.list);
}

}  // namespace
}  // namespace primesearch
