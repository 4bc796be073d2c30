#include "report/report_file.hpp"

#include <fcntl.h>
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

}  // namespace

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
  const std::size_t slash = real.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : real.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? real : real.substr(slash + 1);
  std::string temporary = folder + "." + name + ".XXXXXX";
  std::vector<char> pattern(temporary.begin(), temporary.end());
  pattern.push_back('\0');
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    why = errorText(errno);
    return std::nullopt;
  }
  temporary.assign(pattern.data());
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
