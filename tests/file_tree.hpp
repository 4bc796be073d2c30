#pragma once

// Trees of files laid out as /proc and /sys are, for the code that reads the system's own figures.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace primesearch::testing {

// A directory of files for one case, removed at the end. A file whose text is kUnreadable is made
// a directory, which no read of a file gets through, even as root.
inline constexpr const char* kUnreadable = "<unreadable>";

class FileTree {
 public:
  explicit FileTree(const std::map<std::string, std::string>& files) {
    char name[] = "/tmp/primesearch-tree-XXXXXX";
    root_ = mkdtemp(name);
    for (const auto& [path, text] : files) {
      const std::filesystem::path file = root_ / path;
      std::filesystem::create_directories(file.parent_path());
      if (text == kUnreadable) {
        std::filesystem::create_directory(file);
      } else {
        std::ofstream(file) << text;
      }
    }
  }
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;
  ~FileTree() { std::filesystem::remove_all(root_); }

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace primesearch::testing
