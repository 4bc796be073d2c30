// Saved states: the file's round trip and its refusals, and primesearch-bench killed at the moments
// of a save that matter, then resumed, against the sieve.

#include "report/checkpoint.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "machine/version.hpp"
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
  figures.next = 2'147'483'648;  // the search done, its list not yet written
  figures.progressLines = 0;
  figures.candidates = 5;
  figures.divisions = (std::int64_t{1} << 62) - 1;  // the most a state holds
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

class KilledRunWithOutputTest : public ::testing::TestWithParam<const char*> {};

// With --output the program keeps the file whole itself: killed, with a line the killed run wrote
// after its last save at the file's end, and resumed, the resumed run cuts the file back to the
// lines it held at the save and writes on, so that the file alone is one run's output.
TEST_P(KilledRunWithOutputTest, LeavesTheFileAsOneRunsOutput) {
  const Folder folder;
  const std::string state = folder.file("state");
  const std::string output = folder.file("primes.txt");
  const Finished first = runSaving(state, GetParam(), {"--output", output});
  ASSERT_TRUE(killed(first)) << "no save came at that moment: " << first.err;
  EXPECT_EQ("", first.out);
  // The report's head went out as the search started: a killed run still says what it was.
  EXPECT_NE(std::string::npos, first.err.find("\nMachine:\n    cpu model:")) << first.err;
  EXPECT_NE(std::string::npos, first.err.find("\nSearch:\n    limit:                        " +
                                              std::to_string(kLimit) + "\n"))
      << first.err;
  EXPECT_EQ(std::string::npos, first.err.find("Verdict")) << first.err;
  const std::string written = testing::fileText(output);
  writeFile(output, written + "299999\n");

  const Finished resumed = runSaving(state, "", {"--output", output});
  ASSERT_TRUE(resumed.exitedWith(0)) << resumed.err;
  EXPECT_EQ("", resumed.out);
  const std::string whole = testing::fileText(output);
  const std::size_t linesBefore = progressLinesBefore(resumed.err);
  ASSERT_LE(linesBefore,
            static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n')));
  EXPECT_EQ(firstLines(written, linesBefore),
            whole.substr(0, firstLines(written, linesBefore).size()));
  SearchOutput parsed;
  ASSERT_TRUE(testing::parseSearchOutput(whole, parsed));
  testing::expectSearchOutput(parsed, kLimit, kInterval, sieve());
  EXPECT_FALSE(exists(state));
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledRunWithOutputTest,
                         ::testing::Values("save-middle:0.4",  // lines written since the last save
                                           "renamed:0.9"));

// A resumed run whose --output file lacks lines that the run which saved the state wrote to it
// (or is not a file that can be cut back) is refused with status 2 before any work, leaving the
// state and the file as they were: the lost lines' candidates depend on timing, so no run can
// write them again.
TEST(CheckpointTest, AResumedRunRefusesAnOutputFileThatLacksTheSavedLines) {
  const Folder folder;
  const std::string state = folder.file("state");
  const std::string output = folder.file("primes.txt");
  ASSERT_TRUE(killed(runSaving(state, "renamed:0.5", {"--output", output})));
  const std::string saved = testing::fileText(state);
  ASSERT_NE(std::string::npos, testing::fileText(output).find('\n')) << "no progress line to lose";
  struct Case {
    const char* name;
    std::string file;
    const char* refusal;
  };
  const std::string missing = folder.file("missing.txt");
  const std::string empty = folder.file("empty.txt");
  writeFile(empty, "");
  for (const Case& refused :
       {Case{"missing", missing, "does not exist"}, Case{"empty", empty, "holds 0 lines"},
        Case{"a device", "/dev/null", "not a regular file"}}) {
    SCOPED_TRACE(refused.name);
    const Finished finished = runSaving(state, "", {"--output", refused.file});
    EXPECT_TRUE(finished.exitedWith(2)) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find(refused.refusal)) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("--fresh")) << finished.err;
    EXPECT_EQ(std::string::npos, finished.err.find("Verdict")) << finished.err;
    EXPECT_EQ(saved, testing::fileText(state));
  }
  EXPECT_FALSE(exists(missing));
  EXPECT_EQ("", testing::fileText(empty));
}

// Only the first pass writes the search output: a run killed in a later pass resumes there and
// keeps the file as the first pass left it, refusing a file without that pass's list line.
TEST(CheckpointTest, ARunKilledAfterItsOutputWasWholeKeepsTheFileAsItWas) {
  const Folder folder;
  const std::string state = folder.file("state");
  const std::string output = folder.file("primes.txt");
  const pid_t child = fork();
  if (child == 0) {
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);
    testing::execute(kBench,
                     {"--limit", std::to_string(kLimit), "--workers", "2", "--repetitions", "3",
                      "--checkpoint", state, "--checkpoint-every", "0.01", "--output", output});
  }
  // Once the list line is out, the next state saved is the second pass's.
  auto listWritten = [&] {
    const std::string text = testing::fileText(output);
    return text.size() >= 2 && text.ends_with("]\n");
  };
  auto stateInode = [&] {
    struct stat status {};
    return stat(state.c_str(), &status) == 0 ? status.st_ino : 0;
  };
  // Bounded so that a hung run fails the test rather than the suite; a sanitizer's build takes
  // some seconds a pass.
  for (int waited = 0; waited < 300'000 && !listWritten(); ++waited) {
    usleep(1000);
  }
  const bool listCame = listWritten();
  const ino_t atTheList = stateInode();
  for (int waited = 0; listCame && waited < 300'000 && stateInode() == atTheList; ++waited) {
    usleep(1000);
  }
  const bool savedAfterTheList = stateInode() != atTheList;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(listCame) << "the first pass wrote no list line within 300 s";
  ASSERT_TRUE(savedAfterTheList) << "no state was saved after the first pass";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before a save in its second pass";
  const std::string whole = testing::fileText(output);

  writeFile(output, whole.substr(0, whole.size() - 1));
  const Finished cutShort = runSaving(state, "", {"--repetitions", "3", "--output", output});
  EXPECT_TRUE(cutShort.exitedWith(2)) << cutShort.err;
  EXPECT_NE(std::string::npos, cutShort.err.find("does not end with a list line")) << cutShort.err;

  writeFile(output, whole);
  const Finished resumed = runSaving(state, "", {"--repetitions", "3", "--output", output});
  ASSERT_TRUE(resumed.exitedWith(0)) << resumed.err;
  EXPECT_NE(std::string::npos, resumed.err.find("resuming from '" + state + "': pass 2"))
      << resumed.err;
  EXPECT_EQ(whole, testing::fileText(output));
  SearchOutput parsed;
  ASSERT_TRUE(testing::parseSearchOutput(whole, parsed));
  testing::expectSearchOutput(parsed, kLimit, kInterval, sieve());
}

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
  EXPECT_EQ(0, statsValue(resumed.err, "soak_wrong_verdicts"));
  EXPECT_GT(statsValue(resumed.err, "resumed_from"), kLimit / 2);
  EXPECT_EQ(kLimit - 2, statsValue(resumed.err, "total_candidates"));

  std::ifstream file(json);
  const nlohmann::json report = nlohmann::json::parse(file, nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  std::int64_t checksOfProcessors = 0;
  int previous = -1;
  for (const nlohmann::json& counts : report["soak"]["by_processor"]) {
    checksOfProcessors += counts["checks"].get<std::int64_t>();
    // In processor order, as numbers: 2 before 10.
    EXPECT_LT(previous, counts["processor"].get<int>());
    previous = counts["processor"];
  }
  EXPECT_EQ(2 * (kLimit - 2), checksOfProcessors);
}

TEST(CheckpointTest, AStateThatDoesNotMatchOrVerifyIsRefusedAndLeftAsItWas) {
  const Folder folder;
  const std::string state = folder.file("state");
  ASSERT_TRUE(killed(runSaving(state, "renamed:0.3", {"--path", "portable"})));
  const std::string good = testing::fileText(state);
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
    EXPECT_EQ(c.bytes, testing::fileText(state));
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
  EXPECT_EQ("precious\n", testing::fileText(folder.file("victim")));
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
  CheckpointFigures figures;
  figures.next = key.limit;
  figures.parts = 1;
  ASSERT_FALSE(measure::saveCheckpoint(file, key, figures,
                                       std::vector<std::span<const std::int64_t>>{primes}));
  const std::string saved = testing::fileText(file);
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
  const std::string saved = testing::fileText(state);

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
  EXPECT_EQ(saved, testing::fileText(fullState));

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

// The key under which the bench saves a run of kLimit on the portable path repeated as `shape`.
CheckpointKey benchKey(const std::string& shape) {
  return {.limit = kLimit,
          .path = "portable",
          .taskLimit = 20,
          .blockSize = 0,
          .version = std::string(measure::programVersion()),
          .shape = shape};
}

// A state of a soak verifying each check, as the bench saved it when killed in its first pass.
struct SavedSoak {
  CheckpointKey key = benchKey("--repetitions 2 --verify each");
  std::vector<std::string> options = {"--path", "portable", "--repetitions",
                                      "2",      "--verify", "each"};
  LoadedCheckpoint loaded;

  explicit SavedSoak(const std::string& state) {
    EXPECT_TRUE(killed(runSaving(state, "renamed:0.4", options)));
    loaded = measure::loadCheckpoint(state, key);
    EXPECT_EQ(LoadedCheckpoint::Outcome::kLoaded, loaded.outcome) << loaded.refusal;
  }

  // Saves it to `state` again with its figures changed by `change`, through the format's writer.
  void saveChanged(const std::string& state,
                   const std::function<void(CheckpointFigures&)>& change) const {
    CheckpointFigures figures = loaded.figures;
    change(figures);
    ASSERT_FALSE(measure::saveCheckpoint(state, key, figures, loaded.primes->runs()));
  }
};

// A state intact by its checksum but holding what no run saves, written through the format's own
// writer with one figure changed: the bench refuses it with status 2 and one line that says what
// is wrong, before any search, and leaves it byte for byte as it was. Without these checks, a
// negative next candidate crashed the run, a negative count of passes ran it forever, counts
// near the largest integer overflowed, and wrong verdicts that no error backed passed a soak.
TEST(CheckpointTest, AStateWithImpossibleFiguresIsRefusedAndLeftAsItWas) {
  const Folder folder;
  const std::string state = folder.file("state");
  const SavedSoak saved(state);
  ASSERT_GT(saved.loaded.figures.checksVerified, 0);
  ASSERT_FALSE(saved.loaded.figures.threads.empty());
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* what;
    std::function<void(CheckpointFigures&)> change;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"next far below 2", [](CheckpointFigures& f) { f.next = kLeast; }, "next candidate"},
      {"next below 2", [](CheckpointFigures& f) { f.next = -5; }, "next candidate"},
      {"next past the limit", [](CheckpointFigures& f) { f.next = kLimit + 1; }, "next candidate"},
      {"passes negative", [](CheckpointFigures& f) { f.passes = kLeast; }, "passes"},
      {"passes at the largest integer", [](CheckpointFigures& f) { f.passes = kMost; }, "passes"},
      {"candidates past the next", [](CheckpointFigures& f) { f.candidates = kMost; },
       "count of candidates"},
      {"divisions at the largest integer", [](CheckpointFigures& f) { f.divisions = kMost; },
       "divisions"},
      {"checks at the largest integer", [](CheckpointFigures& f) { f.checksVerified = kMost; },
       "checks"},
      {"wrong verdicts that no check found",
       [](CheckpointFigures& f) {
         f.errors.clear();
         f.wrongVerdicts = std::int64_t{1} << 62;
       },
       "wrong verdicts"},
      {"fewer wrong verdicts than kept",
       [](CheckpointFigures& f) {
         f.errors.resize(1, {.candidate = 9, .expected = false, .given = true, .path = "portable"});
         f.wrongVerdicts = 0;
       },
       "wrong verdicts"},
      {"a wrong verdict past the limit",
       [](CheckpointFigures& f) {
         f.errors = {{.candidate = kLimit, .expected = false, .given = true, .path = "portable"}};
         f.wrongVerdicts = 1;
       },
       "wrong verdict's candidate"},
      {"a time not a number", [](CheckpointFigures& f) { f.soakSeconds = std::nan(""); }, "times"},
      {"a negative time", [](CheckpointFigures& f) { f.wallSeconds = -1; }, "times"},
      {"a thread's divisions at the largest integer",
       [](CheckpointFigures& f) { f.threads[0].divisions = kMost; }, "thread's figures"},
      {"threads' checks that do not add up", [](CheckpointFigures& f) { ++f.threads[0].checks; },
       "add up to"},
      {"no run", [](CheckpointFigures& f) { f.parts = 0; }, "count of runs"},
      {"a progress line too many", [](CheckpointFigures& f) { ++f.progressLines; },
       "progress lines"},
      {"a processor past an int", [](CheckpointFigures& f) { f.byProcessor[0].processor = kMost; },
       "processor"},
      {"a processor's checks past the soak's",
       [](CheckpointFigures& f) { f.byProcessor[0].checks = f.checksVerified + 1; },
       "processors' checks"},
  };
  std::vector<std::string> arguments = saved.options;
  arguments.insert(arguments.end(), {"--limit", std::to_string(kLimit), "--checkpoint", state});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    saved.saveChanged(state, c.change);
    const std::string bytes = testing::fileText(state);
    const Finished finished = run(kBench, arguments);
    EXPECT_TRUE(finished.exitedWith(2)) << finished.status << finished.err;
    EXPECT_TRUE(finished.out.empty());
    EXPECT_NE(std::string::npos, finished.err.find("cannot resume from")) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find("damaged: ")) << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find(c.said)) << finished.err;
    EXPECT_EQ(1, std::count(finished.err.begin(), finished.err.end(), '\n')) << finished.err;
    EXPECT_EQ(bytes, testing::fileText(state));
  }
}

// A soak with more wrong verdicts than it keeps in full goes on counting from all of them when
// resumed, not from those kept; it fails, and a run that fails keeps its state.
TEST(CheckpointTest, AResumedSoakCountsEveryWrongVerdictAndAFailedRunKeepsItsState) {
  const Folder folder;
  const std::string state = folder.file("state");
  const SavedSoak saved(state);
  ASSERT_GE(saved.loaded.figures.checksVerified, 1500);
  saved.saveChanged(state, [](CheckpointFigures& f) {
    f.errors = {{.candidate = 9, .expected = false, .given = true, .path = "portable"}};
    f.wrongVerdicts = 1500;
  });
  std::vector<std::string> arguments = saved.options;
  arguments.push_back("--stats");
  const Finished resumed = runSaving(state, "", arguments);
  EXPECT_TRUE(resumed.exitedWith(3)) << resumed.status << resumed.err;
  EXPECT_EQ(1500, statsValue(resumed.err, "soak_wrong_verdicts")) << resumed.err;
  EXPECT_NE(std::string::npos, resumed.err.find("the saved state '" + state + "' is kept"))
      << resumed.err;
  EXPECT_TRUE(exists(state));
}

// A state saved by a run repeated another way (another count of passes, a soak, each check
// verified or not) is refused with status 2 and kept, rather than resumed into a run that has
// no pass to do, fails, and removes it.
TEST(CheckpointTest, AStateOfAnotherShapeIsRefusedAndKept) {
  const Folder folder;
  const std::string state = folder.file("state");
  struct Case {
    std::vector<std::string> saved;
    std::vector<std::string> resumed;
    const char* said;
  };
  const std::vector<Case> cases = {
      {{"--repetitions", "3"}, {}, "--repetitions 3, not --repetitions 1"},
      {{"--duration", "1h"}, {"--repetitions", "2"}, "--duration 3600s, not --repetitions 2"},
      {{"--verify", "each"}, {}, "--repetitions 1 --verify each, not --repetitions 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    unlink(state.c_str());
    std::vector<std::string> saved = {"--path", "portable"};
    saved.insert(saved.end(), c.saved.begin(), c.saved.end());
    ASSERT_TRUE(killed(runSaving(state, "renamed:0.4", saved)));
    const std::string bytes = testing::fileText(state);
    std::vector<std::string> resumed = {"--path", "portable"};
    resumed.insert(resumed.end(), c.resumed.begin(), c.resumed.end());
    const Finished refused = runSaving(state, "", resumed);
    EXPECT_TRUE(refused.exitedWith(2)) << refused.status << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find(c.said)) << refused.err;
    EXPECT_EQ(bytes, testing::fileText(state));
  }
}

// A state that is a link is refused (a save would replace the link and leave the file it names
// stale), and a folder where no state can be saved is refused before the run, as --json is,
// rather than found at the first save minutes later, or never.
TEST(CheckpointTest, AStateThroughALinkOrInAMissingFolderIsRefusedBeforeTheRun) {
  const Folder folder;
  writeFile(folder.file("real"), "a file of the user's\n");
  ASSERT_EQ(0, symlink(folder.file("real").c_str(), folder.file("link").c_str()));
  ASSERT_EQ(0, symlink(folder.file("nothing").c_str(), folder.file("dangling").c_str()));
  struct Case {
    std::string state;
    std::string said;
  };
  const std::vector<Case> cases = {
      {folder.file("link"), "cannot resume from '" + folder.file("link") + "': a symbolic link"},
      {folder.file("dangling"), "a symbolic link"},
      {folder.file("missing/run.state"), "cannot save the state to '" +
                                             folder.file("missing/run.state") +
                                             "': No such file or directory"},
      {folder.file("real/run.state"), "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    for (const bool fresh : {false, true}) {
      std::vector<std::string> arguments = {"--limit", "100000", "--checkpoint", c.state};
      if (fresh) {
        arguments.push_back("--fresh");
      }
      const Finished finished = run(kBench, arguments);
      EXPECT_TRUE(finished.exitedWith(2)) << finished.status << finished.err;
      EXPECT_TRUE(finished.out.empty());
      EXPECT_NE(std::string::npos, finished.err.find(c.said)) << finished.err;
    }
  }
  EXPECT_EQ("a file of the user's\n", testing::fileText(folder.file("real")));
  struct stat status {};
  ASSERT_EQ(0, lstat(folder.file("link").c_str(), &status));
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_FALSE(exists(folder.file("nothing")));
}

// A finished run whose state cannot be removed (here the state is a mount point, which no unlink
// or rename takes) marks it finished in place and says so, and the next run refuses it rather
// than resume a finished search and write its list a second time. Where the file cannot even be
// written (mounted read-only), the run says that a later one would resume it, and ends with
// status 1. A folder mounted read-only is refused before the run.
TEST(CheckpointTest, AFinishedRunsStateThatCannotBeRemovedIsNeverResumed) {
  const Folder folder;
  const std::string state = folder.file("state");
  ASSERT_TRUE(killed(runSaving(state, "renamed:0.4")));
  if (mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount the state (" << std::strerror(errno)
                 << "): needs root with CAP_SYS_ADMIN";
  }
  const Finished finished = runSaving(state, "");
  EXPECT_TRUE(finished.exitedWith(0)) << finished.status << finished.err;
  EXPECT_NE(std::string::npos,
            finished.err.find("warning: the finished run cannot remove its saved state '" + state +
                              "' (Device or resource busy)"))
      << finished.err;
  EXPECT_NE(std::string::npos, finished.err.find("it is marked finished")) << finished.err;
  SearchOutput output;
  ASSERT_TRUE(testing::parseSearchOutput(finished.out, output));
  EXPECT_FALSE(output.list.empty());
  const std::string marked = testing::fileText(state);
  const Finished again = runSaving(state, "");
  EXPECT_TRUE(again.exitedWith(2)) << again.status << again.err;
  EXPECT_TRUE(again.out.empty()) << "a finished search's output written again";
  EXPECT_NE(std::string::npos, again.err.find("its run finished")) << again.err;
  EXPECT_EQ(marked, testing::fileText(state));
  umount2(state.c_str(), MNT_DETACH);

  // Read-only: neither removed nor marked.
  ASSERT_EQ(0, unlink(state.c_str()));
  ASSERT_TRUE(killed(runSaving(state, "renamed:0.4")));
  const std::string saved = testing::fileText(state);
  ASSERT_EQ(0, mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr));
  ASSERT_EQ(0, mount(nullptr, state.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr));
  const Finished unmarked = runSaving(state, "");
  umount2(state.c_str(), MNT_DETACH);
  EXPECT_TRUE(unmarked.exitedWith(1)) << unmarked.status << unmarked.err;
  EXPECT_NE(std::string::npos, unmarked.err.find("nor mark it finished")) << unmarked.err;
  EXPECT_NE(std::string::npos, unmarked.err.find("PASSED")) << unmarked.err;
  EXPECT_EQ(saved, testing::fileText(state));

  const Folder readOnly;
  ASSERT_EQ(0, mount(folder.path().c_str(), readOnly.path().c_str(), nullptr, MS_BIND, nullptr));
  ASSERT_EQ(0, mount(nullptr, readOnly.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                     nullptr));
  const Finished refused = runSaving(readOnly.file("state"), "");
  umount2(readOnly.path().c_str(), MNT_DETACH);
  EXPECT_TRUE(refused.exitedWith(2)) << refused.status << refused.err;
  EXPECT_NE(std::string::npos, refused.err.find("Read-only file system")) << refused.err;
  EXPECT_TRUE(refused.out.empty());
  EXPECT_EQ(saved, testing::fileText(state));
}

// A state whose primes need more memory than the run may have: a line that says so and status
// 1, not an abort; the state is left for a run with the memory.
TEST(CheckpointTest, AStateTooLargeForTheMemoryEndsWithStatusOneAndIsKept) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
  }
  const Folder folder;
  const std::string state = folder.file("state");
  constexpr std::int64_t kLarge = 50'000'000;
  CheckpointKey key = benchKey("--repetitions 1");
  key.limit = kLarge;
  // 4 million numbers below the next candidate, as a state counts them: 32 MB as a list, twice the
  // memory the run is given.
  std::vector<std::int64_t> primes(4'000'000);
  for (std::size_t index = 0; index < primes.size(); ++index) {
    primes[index] = 3 + 2 * static_cast<std::int64_t>(index);
  }
  CheckpointFigures figures;
  figures.next = kLarge;
  figures.parts = 1;
  figures.progressLines = static_cast<std::int64_t>(primes.size()) / kInterval;
  ASSERT_FALSE(measure::saveCheckpoint(state, key, figures,
                                       std::vector<std::span<const std::int64_t>>{primes}));
  ASSERT_EQ(LoadedCheckpoint::Outcome::kLoaded, measure::loadCheckpoint(state, key).outcome);
  const std::string saved = testing::fileText(state);
  const Finished limited =
      run("/bin/sh", {"-c", "ulimit -v 16000 && exec \"$0\" \"$@\"", kBench, "--limit",
                      std::to_string(kLarge), "--path", "portable", "--checkpoint", state});
  EXPECT_TRUE(limited.exitedWith(1)) << limited.status << limited.err;
#if defined(__x86_64__)
  EXPECT_EQ("primesearch-bench: out of memory while reading the saved state\n", limited.err);
#else
  // Under an emulator of another architecture the memory may run out as early as the start.
  EXPECT_NE(std::string::npos, limited.err.find("primesearch-bench: out of memory while "))
      << limited.err;
#endif
  EXPECT_TRUE(limited.out.empty());
  EXPECT_EQ(saved, testing::fileText(state));
}

}  // namespace
}  // namespace primesearch
