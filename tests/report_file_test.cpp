// Report files: refused before any work when they cannot be written, and replaced whole or not at
// all.

#include "report/report_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"

namespace primesearch::measure {
namespace {

// Exercises ReportFile through create, commit and destruction, then runs the built programs to see
// which file options they refuse. Each test gets a fresh folder from SetUp, plants files with put
// and reads them back with contents, neither of which goes through ReportFile. The exact set of
// names left in the folder is compared as well as the content, so a temporary left behind fails a
// test just as a wrong report does. The program tests share expectRefused, which directs standard
// output to out.txt in that folder, so its old text shows whether anything was written before the
// refusal.
class ReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array, and
    // folder_ can be set only after the call.
    char pattern[] = "/tmp/primesearch-report-file-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = pattern;
  }
  void TearDown() override {
    // rmdir removes only an empty folder, so every entry goes first. names() has finished reading
    // the folder by then, and unlink takes a link itself, not the file it points at.
    for (const std::string& name : names()) {
      unlink((folder_ + "/" + name).c_str());
    }
    rmdir(folder_.c_str());
  }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  // Names that start with a dot are kept, all but the folder's own two entries, because the
  // temporaries are named that way. A set makes the comparisons independent of the order in which
  // readdir gives the entries.
  std::set<std::string> names() const {
    std::set<std::string> found;
    DIR* folder = opendir(folder_.c_str());
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        found.insert(name);
      }
    }
    closedir(folder);
    return found;
  }

  static std::string contents(const std::string& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The stream is a temporary object, destroyed at the end of the statement, so the text is
  // flushed and the file closed before the caller goes on.
  static void put(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

  // Runs `program` at a small limit with `arguments`, its standard output the folder's out.txt:
  // refused with status 2 and one line that says `said`, and out.txt as it was.
  void expectRefused(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& said) const {
    SCOPED_TRACE(said);
    const std::string out = path("out.txt");
    put(out, "previous\n");
    // The small limit comes first in every run, which keeps the run short should a program search
    // instead of refusing.
    std::vector<std::string> all = {"--limit", "1000"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const testing::Finished finished = testing::run(program, all, out);
    EXPECT_TRUE(finished.exitedWith(2)) << finished.status << finished.err;
    EXPECT_NE(std::string::npos, finished.err.find(said)) << finished.err;
    // Exactly one line feed: a usage text or a second message after the refusal would fail here.
    EXPECT_EQ(1, std::count(finished.err.begin(), finished.err.end(), '\n')) << finished.err;
    EXPECT_EQ("previous\n", contents(out));
  }

  std::string folder_;
};

TEST_F(ReportFileTest, ATargetThatCannotBeWrittenIsRefusedWithItsCause) {
  // A plain file, so that the case naming a report beneath it meets a path component that is not a
  // folder.
  put(path("file"), "");
  const struct {
    std::string target;
    std::string why;
  } cases[] = {
      {"", "an empty file name"},
      {path("missing/report.json"), "No such file or directory"},
      {path("file/report.json"), "Not a directory"},
      {folder_, "Is a directory"},
      {"/proc/self/report.json", ""},  // a folder where no file can be made; the cause may vary
  };
  for (const auto& [target, expected] : cases) {
    std::string why;
    EXPECT_FALSE(ReportFile::create(target, why).has_value()) << target;
    // An empty expectation stands for a cause that may vary: some cause must still be given.
    if (!expected.empty()) {
      EXPECT_EQ(expected, why) << target;
    } else {
      EXPECT_FALSE(why.empty()) << target;
    }
  }
  EXPECT_EQ(std::set<std::string>{"file"}, names()) << "a refused target left a file behind";
}

TEST_F(ReportFileTest, TheTargetKeepsItsContentUntilTheReportIsCommitted) {
  const std::string target = path("report.json");
  put(target, "previous\n");
  // The mode is read again after the commit, because a replacement that kept the mode it was
  // created with would show the right content and still have changed who may read it.
  chmod(target.c_str(), 0640);
  std::string why;
  std::optional<ReportFile> file = ReportFile::create(target, why);
  ASSERT_TRUE(file.has_value()) << why;
  EXPECT_EQ("previous\n", contents(target));
  EXPECT_EQ(2U, names().size());  // the target and its temporary, side by side

  ASSERT_TRUE(file->commit("new\n", why)) << why;
  EXPECT_EQ("new\n", contents(target));
  EXPECT_EQ(std::set<std::string>{"report.json"}, names());
  struct stat status {};
  ASSERT_EQ(0, stat(target.c_str(), &status));
  // The mask drops the file type from st_mode and keeps the permissions with the set-user-ID,
  // set-group-ID and sticky bits.
  EXPECT_EQ(0640U, status.st_mode & 07777);
}

TEST_F(ReportFileTest, AReportAbandonedOrCutShortLeavesThePreviousFile) {
  const std::string target = path("report.json");
  for (const bool bySignalHandler : {false, true}) {
    put(target, "previous\n");
    std::string why;
    std::optional<ReportFile> file = ReportFile::create(target, why);
    ASSERT_TRUE(file.has_value()) << why;
    if (bySignalHandler) {
      // The object outlives its temporary here, so commit has nothing to put in the target's
      // place: it must report failure and leave the old content.
      ReportFile::removeTemporariesNow();
      EXPECT_FALSE(file->commit("new\n", why));
    } else {
      // Destroying the object without a commit is what abandons the report, and it has to happen
      // before the names are compared.
      file.reset();
    }
    EXPECT_EQ("previous\n", contents(target)) << bySignalHandler;
    EXPECT_EQ(std::set<std::string>{"report.json"}, names()) << bySignalHandler;
  }
}

TEST_F(ReportFileTest, ALinkKeepsPointingAtTheReplacedFile) {
  put(path("real.json"), "previous\n");
  // The link's text is relative, so it is resolved from the folder that holds the link, not from
  // the directory the test runs in.
  ASSERT_EQ(0, symlink("real.json", path("link.json").c_str()));
  std::string why;
  std::optional<ReportFile> file = ReportFile::create(path("link.json"), why);
  ASSERT_TRUE(file.has_value()) << why;
  ASSERT_TRUE(file->commit("new\n", why)) << why;
  struct stat status {};
  // lstat describes the link itself; stat would follow it to real.json, and S_ISLNK could not hold
  // even with the link intact.
  ASSERT_EQ(0, lstat(path("link.json").c_str(), &status));
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ("new\n", contents(path("real.json")));
}

TEST_F(ReportFileTest, APipeIsWrittenInPlaceNotReplaced) {
  const std::string target = path("pipe");
  ASSERT_EQ(0, mkfifo(target.c_str(), 0600));
  // Without O_NONBLOCK this open would wait for a writer, which the same thread makes only later.
  // With the reader already there, opening the pipe for writing need not wait either.
  const int reader = open(target.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string why;
  std::optional<ReportFile> file = ReportFile::create(target, why);
  ASSERT_TRUE(file.has_value()) << why;
  ASSERT_TRUE(file->commit("report\n", why)) << why;
  char buffer[16] = {};
  // The report is 7 bytes with its line feed, few enough for the pipe to hold until this read. The
  // zeroed buffer ends the string after them.
  EXPECT_EQ(7, read(reader, buffer, sizeof buffer));
  EXPECT_EQ("report\n", std::string(buffer));
  close(reader);
  struct stat status {};
  ASSERT_EQ(0, stat(target.c_str(), &status));
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(std::set<std::string>{"pipe"}, names());
}

// The temporaries that reports killed on the way left beside the target go when the next report
// file is made there; one whose writer still holds it, and another's pattern, stay.
TEST_F(ReportFileTest, TheTemporariesOfKilledReportsAreRemovedAndLiveOnesKept) {
  const std::string target = path("report.json");
  // The suffix here has six characters, as has Live99; toolong1 has eight and so is not of the
  // pattern. Only this file is expected to go.
  put(path(".report.json.Ab12Cd"), "a report killed on the way\n");
  put(path(".report.json.Live99"), "a report still being written\n");
  put(path(".report.json.toolong1"), "not of the pattern\n");
  put(path(".other.json.Ab12Cd"), "another report's\n");
  const int live = open(path(".report.json.Live99").c_str(), O_RDONLY);
  // flock locks belong to the open file, not to the process, so a second open of the same name
  // conflicts even within this process. That lets the test play the other writer; the lock lasts
  // until live is closed, after the commit.
  ASSERT_EQ(0, flock(live, LOCK_EX));
  std::string why;
  std::optional<ReportFile> file = ReportFile::create(target, why);
  ASSERT_TRUE(file.has_value()) << why;
  ASSERT_TRUE(file->commit("new\n", why)) << why;
  close(live);
  EXPECT_EQ((std::set<std::string>{"report.json", ".report.json.Live99", ".report.json.toolong1",
                                   ".other.json.Ab12Cd"}),
            names());
}

const std::string kBench = PRIMESEARCH_BENCH_EXE;

// A file written that is standard output or standard error, however named, would take the
// place of the search's output or the report (the primes replaced by the JSON, status 0): refused
// with status 2 before any work, nothing written. So are two file options on one file, one of
// which is written: the state saved over the JSON, or the JSON over the state.
TEST_F(ReportFileTest, TheBenchRefusesAFileThatIsAStandardStreamOrAnotherOptionsFile) {
  // This is the same path that expectRefused directs standard output to, so a case can name that
  // stream by its ordinary file name.
  const std::string out = path("out.txt");
  // The state file is never made beforehand, so two options naming it must be found to agree
  // before the file exists. The chart cases do the same with two spellings of one path.
  const std::string state = path("state");
  put(path("existing"), "kept\n");
  ASSERT_EQ(0, symlink("existing", path("link").c_str()));
  const struct {
    std::vector<std::string> arguments;
    std::string said;
  } cases[] = {
      {{"--json", "/dev/stdout"}, "--json '/dev/stdout' is this run's standard output"},
      {{"--json", "/proc/self/fd/1"}, "is this run's standard output"},
      {{"--json", out}, "--json '" + out + "' is this run's standard output"},
      {{"--json", "/dev/stderr"}, "is this run's standard error"},
      {{"--checkpoint", "/dev/stdout"}, "--checkpoint '/dev/stdout' is this run's standard output"},
      {{"--checkpoint", state, "--json", state},
       "--json '" + state + "' and --checkpoint '" + state + "' are one file"},
      {{"--checkpoint", path("existing"), "--json", path("link")}, "are one file"},
      {{"--duration", "1", "--plot", path("./chart"), "--json", path("chart")}, "are one file"},
  };
  for (const auto& [arguments, said] : cases) {
    expectRefused(kBench, arguments, said);
  }
  // The link and the file it points at were given to two options; neither the content nor the
  // folder's names may have changed through either.
  EXPECT_EQ("kept\n", contents(path("existing")));
  EXPECT_EQ((std::set<std::string>{"out.txt", "existing", "link"}), names());
  // /dev/null as the stream and the file loses nothing.
  const testing::Finished discarded =
      testing::run(kBench, {"--limit", "1000", "--json", "/dev/null"}, "/dev/null");
  EXPECT_TRUE(discarded.exitedWith(0)) << discarded.status << discarded.err;
}

#ifdef PRIMESEARCH_MPI_EXE
// The program is started directly as a single process, and --output is held to the same rule as
// --json and --checkpoint.
TEST_F(ReportFileTest, TheMpiProgramRefusesAFileThatIsAStandardStreamOrAnotherOptionsFile) {
  if (testing::kSanitized) {
    GTEST_SKIP() << "the MPI library is not built for the sanitizers";
  }
  const std::string out = path("out.txt");
  const std::string state = path("s.state");
  const struct {
    std::vector<std::string> arguments;
    std::string said;
  } cases[] = {
      {{"--json", "/dev/stdout"}, "--json '/dev/stdout' is this run's standard output"},
      {{"--output", out}, "--output '" + out + "' is this run's standard output"},
      {{"--checkpoint", state, "--output", state},
       "--output '" + state + "' and --checkpoint '" + state + "' are one file"},
  };
  for (const auto& [arguments, said] : cases) {
    expectRefused(PRIMESEARCH_MPI_EXE, arguments, said);
  }
  // out.txt comes from expectRefused itself; s.state would appear here if a refused run had begun
  // to save its state.
  EXPECT_EQ(std::set<std::string>{"out.txt"}, names());
}
#endif

}  // namespace
}  // namespace primesearch::measure
