// Report files: refused before any work when they cannot be written, and replaced whole or not at
// all.

#include "report/report_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace primesearch::measure {
namespace {

class ReportFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/primesearch-report-file-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = pattern;
  }
  void TearDown() override {
    for (const std::string& name : names()) {
      unlink((folder_ + "/" + name).c_str());
    }
    rmdir(folder_.c_str());
  }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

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

  static void put(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

  std::string folder_;
};

TEST_F(ReportFileTest, ATargetThatCannotBeWrittenIsRefusedWithItsCause) {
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
      ReportFile::removeTemporariesNow();
      EXPECT_FALSE(file->commit("new\n", why));
    } else {
      file.reset();
    }
    EXPECT_EQ("previous\n", contents(target)) << bySignalHandler;
    EXPECT_EQ(std::set<std::string>{"report.json"}, names()) << bySignalHandler;
  }
}

TEST_F(ReportFileTest, ALinkKeepsPointingAtTheReplacedFile) {
  put(path("real.json"), "previous\n");
  ASSERT_EQ(0, symlink("real.json", path("link.json").c_str()));
  std::string why;
  std::optional<ReportFile> file = ReportFile::create(path("link.json"), why);
  ASSERT_TRUE(file.has_value()) << why;
  ASSERT_TRUE(file->commit("new\n", why)) << why;
  struct stat status {};
  ASSERT_EQ(0, lstat(path("link.json").c_str(), &status));
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ("new\n", contents(path("real.json")));
}

TEST_F(ReportFileTest, APipeIsWrittenInPlaceNotReplaced) {
  const std::string target = path("pipe");
  ASSERT_EQ(0, mkfifo(target.c_str(), 0600));
  const int reader = open(target.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string why;
  std::optional<ReportFile> file = ReportFile::create(target, why);
  ASSERT_TRUE(file.has_value()) << why;
  ASSERT_TRUE(file->commit("report\n", why)) << why;
  char buffer[16] = {};
  EXPECT_EQ(7, read(reader, buffer, sizeof buffer));
  EXPECT_EQ("report\n", std::string(buffer));
  close(reader);
  struct stat status {};
  ASSERT_EQ(0, stat(target.c_str(), &status));
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(std::set<std::string>{"pipe"}, names());
}

}  // namespace
}  // namespace primesearch::measure
