// The one way the tools put a file in place: the target is the old file or the new one, whole.

#include "report/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "processes.hpp"

namespace primesearch::measure {
namespace {

// Each test here gets a fresh folder, puts a file at "target" or a folder in its place, and writes
// the new content to "target.partial" beside it. The open descriptor of that temporary goes to
// replaceWithTemporary() with both paths and a callback. The test then judges the outcome by the
// result returned, by whether and when the callback ran, and by what is left on disk. The
// folderOf() test touches no file and compares strings alone.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/primesearch-atomic-file-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    folder_ = pattern;
  }
  void TearDown() override {
    for (const char* name : {"target", "target.partial"}) {
      unlink(path(name).c_str());
    }
    // One test makes "target" a folder, which unlink() cannot remove. Results are ignored because
    // a test may leave any of these names absent, but the outer folder goes only once it is empty.
    rmdir(path("target").c_str());
    rmdir(folder_.c_str());
  }

  std::string path(const std::string& name) const { return folder_ + "/" + name; }

  // The temporary beside the target, holding `content`, open for the steps.
  int temporaryHolding(const std::string& content) const {
    const int fd = open(path("target.partial").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    return fd;
  }

  static bool exists(const std::string& file) {
    struct stat status {};
    return stat(file.c_str(), &status) == 0;
  }

  std::string folder_;
};

TEST_F(AtomicFileTest, TheTemporaryReplacesTheTargetAndIsGone) {
  std::ofstream(path("target")) << "old";
  std::string seenAtRename;
  // The callback reads the target while the call is still running: finding "new" there shows that
  // it runs after the rename, not before.
  const auto failure =
      replaceWithTemporary(temporaryHolding("new"), path("target.partial"), path("target"),
                           [&] { seenAtRename = testing::fileText(path("target")); });
  EXPECT_FALSE(failure);
  EXPECT_EQ("new", testing::fileText(path("target")));
  EXPECT_EQ("new", seenAtRename);
  EXPECT_FALSE(exists(path("target.partial")));
}

TEST_F(AtomicFileTest, AFailedRenameLeavesTheTargetAndRemovesTheTemporary) {
  // A folder where the target would go: the rename of a file over it fails.
  ASSERT_EQ(0, mkdir(path("target").c_str(), 0755));
  bool renamedCalled = false;
  const auto failure = replaceWithTemporary(temporaryHolding("new"), path("target.partial"),
                                            path("target"), [&] { renamedCalled = true; });
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->renamed);
  // EISDIR is what rename() gives for a file moved onto a folder, so the error reported must be
  // that of the rename itself, not of the removal of the temporary that follows.
  EXPECT_EQ(EISDIR, failure->error);
  EXPECT_FALSE(renamedCalled);
  struct stat status {};
  ASSERT_EQ(0, stat(path("target").c_str(), &status));
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_FALSE(exists(path("target.partial")));
}

TEST(FolderOfTest, NamesTheFolderThatHoldsTheName) {
  const struct {
    const char* file;
    const char* folder;
  } cases[] = {{"state", "."}, {"/state", "/"}, {"runs/state", "runs"}, {"/a/b/state", "/a/b"}};
  for (const auto& test : cases) {
    EXPECT_EQ(test.folder, folderOf(test.file)) << test.file;
  }
}

}  // namespace
}  // namespace primesearch::measure
