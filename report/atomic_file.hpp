#pragma once

// The one way the tools put a file in place: every report file and every saved state is written
// to a temporary file beside its target, in the same folder, and then goes through these steps,
// so that a kill or a crash at any moment leaves either the file that was there or the new one,
// whole, and the new one lasts once they are done.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace primesearch::measure {

// What stopped the steps: the system's error, and whether the target already was the new file
// (only the folder could not be flushed) or still the old one (the temporary is gone).
struct ReplaceFailure {
  int error = 0;
  bool renamed = false;
  std::string folder;  // the target's, which the rename changed
};

// The temporary file written through `fd` goes to the disk, is closed, replaces `target` by a
// rename, and the folder that holds the name goes to the disk; `renamed` is called between the
// rename and the flush of the folder. `fd` is closed whatever happens.
std::optional<ReplaceFailure> replaceWithTemporary(int fd, const std::string& temporary,
                                                   const std::string& target,
                                                   const std::function<void()>& renamed = {});

// `wanted` less the process's umask: the permissions a file created now with `wanted` gets. The
// umask is read once, by setting it, which is safe because no other thread creates files then
// (the first call comes as the command line is read, or before the search's first save).
mode_t lessTheUmask(mode_t wanted) noexcept;

// The folder that holds `file`: "." for a bare name.
std::string folderOf(const std::string& file);

// The name of `file` without its folder.
std::string baseNameOf(const std::string& file);

// Creates a temporary file beside `target`, in the same folder, for the steps above: hidden,
// ".NAME." and six letters or digits, and unique to this writer (mkostemp), so that a name planted
// there beforehand (a link to another file, say) is never opened. The writer holds an advisory
// lock on it while `fd` is open, by which a later start tells it from one that a killed writer
// left. Returns the descriptor, with the name in `temporary`, or -1 with errno set.
int createTemporaryBeside(const std::string& target, std::string& temporary);

// Removes the temporaries of `target`'s pattern that writers killed on the way left behind: those
// whose lock no open descriptor holds. One that a live writer has just created and not yet locked,
// or has closed and not yet renamed (moments of microseconds), can be taken for stale.
void removeStaleTemporaries(const std::string& target);

}  // namespace primesearch::measure
