#pragma once

// A search's saved state, from which a later run goes on where it stopped.
//
// The file: a line naming it, the format's version, what the state belongs to (the key), the state
// (its figures, then the primes in order of receipt as varints of the differences between
// neighbours), and last the number of bytes before it and the CRC-32 of those bytes.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "report/wrong_verdict.hpp"
#include "search/prime_list.hpp"

namespace primesearch::measure {

// 2: the key holds the run's shape. A state of another version is refused, and left as it is.
inline constexpr std::uint32_t kCheckpointFormat = 2;

// What a saved state belongs to: a run resumes only the state of the same search by the same build.
struct CheckpointKey {
  std::int64_t limit = 0;
  std::string path;
  std::int64_t taskLimit = 0;
  std::int64_t blockSize = 0;  // the blocks in which the candidates are dealt; 0: not dealt
  std::string version;
  // What the run repeats, as its options say it ("--repetitions 3"); empty where the program
  // saves only a single search.
  std::string shape{};

  bool operator==(const CheckpointKey&) const = default;
};

// One thread's work over every part of the run so far, by thread number (the driver's is 0).
struct SavedThread {
  std::int64_t checks = 0;
  std::int64_t divisions = 0;
  double busySeconds = 0;

  bool operator==(const SavedThread&) const = default;
};

// The checks that ran on one processor during a soak, and its wrong verdicts.
struct SavedProcessor {
  std::int64_t processor = 0;
  std::int64_t checks = 0;
  std::int64_t wrongVerdicts = 0;

  bool operator==(const SavedProcessor&) const = default;
};

// All that a saved state holds besides the primes. The search's figures are those of the pass in
// progress; a soak's, of every pass before it.
struct CheckpointFigures {
  std::int64_t next = 2;           // every candidate below it has been checked
  std::int64_t progressLines = 0;  // written for the primes below it
  std::int64_t candidates = 0;     // checked
  std::int64_t divisions = 0;
  double wallSeconds = 0;
  std::vector<SavedThread> threads;
  std::int64_t parts = 0;   // runs that took part before this state was saved, this one included
  std::int64_t passes = 0;  // finished
  std::int64_t checksVerified = 0;
  double soakSeconds = 0;
  std::int64_t wrongVerdicts = 0;    // every one, kept in `errors` or not
  std::vector<WrongVerdict> errors;  // the first few
  std::vector<SavedProcessor> byProcessor;

  bool operator==(const CheckpointFigures&) const = default;
};

// Saves the state to `file` so that a kill at any moment leaves either the state that was there
// or this one: it is written to a temporary file in the same folder, flushed to the disk, renamed
// over `file`, and the folder is flushed. Returns what went wrong, or nothing; after a failure the
// file that was there is untouched. Only the primes below `below` are saved, in their order.
std::optional<std::string> saveCheckpoint(
    const std::string& file, const CheckpointKey& key, const CheckpointFigures& figures,
    std::span<const std::span<const std::int64_t>> primes,
    std::int64_t below = std::numeric_limits<std::int64_t>::max());

// The warning for a failed save, given once for a run of failures: a save that succeeds ends the
// run, and the state saved last stays meanwhile.
class SaveFailureWarning {
 public:
  // The warning to give after a save that ended with `error` (nothing: it succeeded), or nothing.
  std::optional<std::string> after(const std::optional<std::string>& error);

 private:
  bool warned_ = false;
};

struct LoadedCheckpoint {
  enum class Outcome { kAbsent, kLoaded, kRefused } outcome = Outcome::kAbsent;
  std::string refusal;  // why the file cannot be resumed
  CheckpointFigures figures;
  std::optional<PrimeList> primes;

  // What both tools say of a refused `file`: why, and that it was left alone.
  std::string refusalMessage(const std::string& file) const;
};

// Reads the state in `file`. It is refused, with the reason, when it is not a whole and intact
// state file of this format, belongs to another run than `key`'s, holds figures that no run saves
// (a next candidate past the limit, a negative count, primes at or past the next candidate) or
// is marked finished; also when `file` is a symbolic link. `file` is never changed.
LoadedCheckpoint loadCheckpoint(const std::string& file, const CheckpointKey& key);

// The state a run of `key` starts from, in `loaded`: with `fresh` none, `file` being removed;
// otherwise the one in `file`, if any. Returns the exit status 2, after a line on standard error
// from `program`, when `file` can neither be replaced nor resumed and the run must not start: a
// link, a file another run uses, or one in a folder where no state can be saved.
std::optional<int> openCheckpoint(std::string_view program, const std::string& file, bool fresh,
                                  const CheckpointKey& key, LoadedCheckpoint& loaded);

// What is left of the state in `file` after a finished run failed to remove it: the warning to
// give, and whether a later run would still resume it (when it could not be marked finished
// either, as on a read-only file system).
struct FinishedStateLeft {
  std::string warning;
  bool resumable = false;
};

// Removes the state of a run that has finished with its output whole; nothing when it is gone.
// A state that cannot be removed is marked finished in place, so that no run resumes it and
// writes the output a second time.
std::optional<FinishedStateLeft> removeFinishedState(const std::string& file);

// What both tools say as they resume `loaded` from `file`: "resuming from 'FILE': <where> at
// candidate N, after P primes and L progress lines<then>".
std::string resumingMessage(const std::string& file, const LoadedCheckpoint& loaded,
                            std::string_view where, std::string_view then);

// The moments of a save at which a kill must leave a state to resume: its start, half its primes
// written, and the rename done but the folder not yet flushed. A link-time seam: the programs
// link the definition that does nothing, a test of interruption one that signals itself there.
enum class SaveMoment { kStart, kMiddle, kRenamed };
void atSaveMoment(SaveMoment moment, std::int64_t next, std::int64_t limit) noexcept;

}  // namespace primesearch::measure
