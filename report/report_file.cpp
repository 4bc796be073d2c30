#include "report/report_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "report/atomic_file.hpp"
#include "search/output.hpp"

namespace primesearch::measure {

namespace {

// The temporaries not yet committed, where a signal handler can read them: a slot is taken by
// copying the name in and then setting `used`, and given back by clearing `used`.
struct TemporarySlot {
  std::atomic<bool> used{false};
  std::array<char, PATH_MAX> path{};
};
std::array<TemporarySlot, 8> temporarySlots;

int takeSlot(const std::string& path) noexcept {
  if (path.size() >= PATH_MAX) {
    return -1;
  }
  // Only the thread that reads the command line takes slots, so a free slot stays free until set.
  for (std::size_t slot = 0; slot < temporarySlots.size(); ++slot) {
    if (!temporarySlots[slot].used.load()) {
      std::memcpy(temporarySlots[slot].path.data(), path.c_str(), path.size() + 1);
      temporarySlots[slot].used.store(true);
      return static_cast<int>(slot);
    }
  }
  return -1;  // the temporary is still removed by the destructor, only not by a handler
}

void giveBackSlot(int slot) noexcept {
  if (slot >= 0) {
    temporarySlots[static_cast<std::size_t>(slot)].used.store(false);
  }
}

std::string errorText(int error) { return std::strerror(error); }

// The permissions a new file would get: those of the target it replaces, else 0666 less the umask.
mode_t modeFor(const struct stat* existing) noexcept {
  if (existing != nullptr) {
    return existing->st_mode & 07777;
  }
  return lessTheUmask(0666);
}

// Where a file is, as the system tells files apart: its device and inode, or for a file not yet
// there its folder's and its own name.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;

  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const struct stat& status, std::string name = "") {
  return FileIdentity{.device = status.st_dev, .inode = status.st_ino, .name = std::move(name)};
}

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    return identityOf(status);
  }
  if (errno == ENOENT && stat(folderOf(path).c_str(), &status) == 0) {
    return identityOf(status, baseNameOf(path));
  }
  return std::nullopt;  // the file's own check says what is wrong with it
}

std::optional<FileIdentity> identityOfDescriptor(int fd) {
  struct stat status {};
  struct stat null {};
  if (fstat(fd, &status) != 0 ||
      (stat("/dev/null", &null) == 0 && identityOf(status) == identityOf(null))) {
    return std::nullopt;
  }
  return identityOf(status);
}

}  // namespace

std::string namedFilesProblem(const std::vector<NamedFile>& files) {
  const std::array<std::pair<std::optional<FileIdentity>, const char*>, 2> streams = {
      std::pair{identityOfDescriptor(STDOUT_FILENO), "standard output"},
      std::pair{identityOfDescriptor(STDERR_FILENO), "standard error"}};
  std::vector<std::pair<const NamedFile*, FileIdentity>> known;
  for (const NamedFile& file : files) {
    if (file.path.empty()) {
      continue;
    }
    const std::optional<FileIdentity> identity = identityOf(file.path);
    if (!identity) {
      continue;
    }
    for (const auto& [stream, name] : streams) {
      if (file.written && stream == identity) {
        return fmt::format(
            "{} '{}' is this run's {}: what goes there would be replaced or mixed with what "
            "{} writes; give a file of its own",
            file.option, file.path, name, file.option);
      }
    }
    for (const auto& [other, otherIdentity] : known) {
      if ((file.written || other->written) && otherIdentity == *identity) {
        return fmt::format("{} '{}' and {} '{}' are one file: give each a file of its own",
                           other->option, other->path, file.option, file.path);
      }
    }
    known.emplace_back(&file, *identity);
  }
  return "";
}

ClosedStandardDescriptors claimStandardDescriptors() noexcept {
  std::array<bool, 3> closed{};
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    closed[static_cast<std::size_t>(fd)] = true;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
  return {.input = closed[0], .output = closed[1], .error = closed[2]};
}

std::optional<ReportFile> ReportFile::create(const std::string& target, std::string& why) {
  if (target.empty()) {
    why = "an empty file name";
    return std::nullopt;
  }
  std::string real = target;
  struct stat status {};
  bool exists = stat(target.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) {
    why = errorText(errno);
    return std::nullopt;
  }
  if (exists && S_ISDIR(status.st_mode)) {
    why = errorText(EISDIR);
    return std::nullopt;
  }
  if (exists && !S_ISREG(status.st_mode)) {
    const int fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      why = errorText(errno);
      return std::nullopt;
    }
    return ReportFile(target, "", fd);
  }
  if (exists) {
    if (access(target.c_str(), W_OK) != 0) {
      why = errorText(errno);
      return std::nullopt;
    }
    // A link is followed, so that the rename replaces the file it names, not the link itself.
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(target.c_str(), nullptr),
                                                               &std::free);
    if (resolved != nullptr) {
      real = resolved.get();
    }
  }
  removeStaleTemporaries(real);
  std::string temporary;
  const int fd = createTemporaryBeside(real, temporary);
  if (fd < 0) {
    why = errorText(errno);
    return std::nullopt;
  }
  (void)fchmod(fd, modeFor(exists ? &status : nullptr));
  return ReportFile(real, temporary, fd);
}

ReportFile::ReportFile(std::string target, std::string temporary, int fd) noexcept
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {
  if (!temporary_.empty()) {
    slot_ = takeSlot(temporary_);
  }
}

ReportFile::ReportFile(ReportFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)) {
  other.temporary_.clear();
}

ReportFile& ReportFile::operator=(ReportFile&& other) noexcept {
  if (this != &other) {
    abandon();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    other.temporary_.clear();
    fd_ = std::exchange(other.fd_, -1);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

ReportFile::~ReportFile() { abandon(); }

void ReportFile::abandon() noexcept {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
  }
  giveBackSlot(std::exchange(slot_, -1));
}

bool ReportFile::commit(std::string_view content, std::string& why) {
  if (fd_ < 0) {
    why = errorText(EBADF);
    return false;
  }
  OutputWriter writer(fd_);
  writer.write(content);
  int error = writer.firstError();
  if (error == 0 && !temporary_.empty()) {
    const std::optional<ReplaceFailure> failure =
        replaceWithTemporary(std::exchange(fd_, -1), temporary_, target_);
    // Once renamed, the temporary's name is the target's: nothing is left to remove.
    if (!failure || failure->renamed) {
      temporary_.clear();
      giveBackSlot(std::exchange(slot_, -1));
    }
    error = failure ? failure->error : 0;
  } else if (close(std::exchange(fd_, -1)) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0) {
    giveBackSlot(std::exchange(slot_, -1));
    return true;
  }
  why = errorText(error);
  abandon();
  return false;
}

void ReportFile::removeTemporariesNow() noexcept {
  for (TemporarySlot& slot : temporarySlots) {
    if (slot.used.load()) {
      unlink(slot.path.data());
    }
  }
}

}  // namespace primesearch::measure
