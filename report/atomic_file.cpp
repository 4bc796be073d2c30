/*
 * Replaces a file by way of a hidden temporary in the same folder that is renamed over the target.
 * createTemporaryBeside makes and locks the temporary, the caller fills it, and
 * replaceWithTemporary syncs, closes and renames it. The lock lasts while the descriptor is open,
 * and removeStaleTemporaries takes a temporary whose lock it can get as left behind and deletes
 * it.
 */
#include "report/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace primesearch::measure {

mode_t lessTheUmask(mode_t wanted) noexcept {
  // The mask can only be read by setting it, so it is put back at once. This happens on the first
  // call alone, and later changes to the mask go unnoticed. With a mask of 022, a wanted 0666
  // becomes 0644.
  static const mode_t mask = [] {
    const mode_t current = umask(0);
    umask(current);
    return current;
  }();
  return static_cast<mode_t>(wanted & ~mask);
}

std::string folderOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  // A slash at the start needs its own case, since the text before it is empty: "/a" lies in "/",
  // and "a" in ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

std::string baseNameOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

namespace {

// mkostemp's six letters or digits after the prefix.
constexpr std::size_t kUniqueLetters = 6;

std::string temporaryPrefixFor(const std::string& target) { return "." + baseNameOf(target) + "."; }

}  // namespace

int createTemporaryBeside(const std::string& target, std::string& temporary) {
  // The temporary shares the target's folder because a rename cannot cross file systems. mkostemp
  // replaces the X letters in place, so the caller gets the real name back.
  temporary = folderOf(target) + "/" + temporaryPrefixFor(target) + "XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd >= 0) {
    (void)::flock(fd, LOCK_EX | LOCK_NB);
  }
  return fd;
}

void removeStaleTemporaries(const std::string& target) {
  const std::string prefix = temporaryPrefixFor(target);
  DIR* directory = ::opendir(folderOf(target).c_str());
  if (directory == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    // The exact length and the letter check spare other files with the same prefix: for list.txt,
    // ".list.txt.a1B2c3" matches and ".list.txt.old" does not.
    if (name.size() != prefix.size() + kUniqueLetters || !name.starts_with(prefix) ||
        !std::all_of(
            name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
            [](char letter) { return std::isalnum(static_cast<unsigned char>(letter)); })) {
      continue;
    }
    // A link or a special file of that name is not a writer's, and goes as a stale one does.
    const int fd =
        ::openat(::dirfd(directory), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A refused lock means that another descriptor still holds it. O_NOFOLLOW makes opening a link
    // fail with ELOOP; after any other failure to open, the entry is left alone.
    const bool stale = fd < 0 ? errno == ELOOP : ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) {
      ::close(fd);
    }
    if (stale) {
      ::unlinkat(::dirfd(directory), entry->d_name, 0);
    }
  }
  ::closedir(directory);
}

// Takes over fd, which is closed on every path, so the caller must not use it afterwards. The
// first error is the one reported, and it also prevents the rename.
std::optional<ReplaceFailure> replaceWithTemporary(int fd, const std::string& temporary,
                                                   const std::string& target,
                                                   const std::function<void()>& renamed) {
  // The rename must never put a file in place whose bytes are not yet on the disk.
  int error = 0;
  if (::fsync(fd) != 0) {
    error = errno;
  }
  if (::close(fd) != 0 && error == 0) {
    error = errno;
  }
  if (error == 0 && std::rename(temporary.c_str(), target.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(temporary.c_str());
    return ReplaceFailure{.error = error, .renamed = false, .folder = ""};
  }
  // The callback runs once the new name is in place but before the folder is synced, so it can
  // have run even when a failure is returned.
  if (renamed) {
    renamed();
  }
  // The rename is only lasting once the folder that holds the name is on the disk.
  const std::string folder = folderOf(target);
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0 || ::fsync(folderFd) != 0) {
    // errno is saved before close can change it. Here renamed is true: the target already has the
    // new contents, and only their lasting through a crash is in doubt.
    const int folderError = errno;
    if (folderFd >= 0) {
      ::close(folderFd);
    }
    return ReplaceFailure{.error = folderError, .renamed = true, .folder = folder};
  }
  ::close(folderFd);
  return std::nullopt;
}

}  // namespace primesearch::measure
