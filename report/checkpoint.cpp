/*
 * Saves the progress of a prime search to a binary file and reads it back, so that a later run
 * with the same key can go on from there. StateWriter sends the magic, format number, key, figures
 * and primes through one buffer to a temporary file and closes them with a byte count and CRC-32;
 * the temporary then replaces the old state. Loading checks the magic, the format and the checksum
 * before StateReader decodes a field, then compares the key and tests the figures against each
 * other. openCheckpoint takes the lock before it removes or reads a state, and the lock lasts as
 * long as the process.
 */
#include "report/checkpoint.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "report/atomic_file.hpp"
#include "search/program.hpp"
#include "search/search.hpp"

namespace primesearch::measure {

namespace {

constexpr std::string_view kMagic = "primesearch saved state\n";
// Written over kMagic, in place, in a state that a finished run could not remove.
constexpr std::string_view kFinishedMagic = "primesearch state: done\n";
// The mark goes over the start of an existing file, so it must cover the old magic exactly: a
// longer one would run into the format number, a shorter one would leave the old tail, and
// loadCheckpoint, which compares this many bytes, would not recognise it.
static_assert(kFinishedMagic.size() == kMagic.size());
constexpr std::string_view kLinkRefusal =
    "a symbolic link (a save would replace the link, not the file it names): give the file's "
    "own path";
// The number of bytes before it and their CRC-32.
constexpr std::size_t kTrailerSize = 8 + 4;
constexpr std::size_t kBufferSize = 64 * 1024;
// Room for the longest varint.
constexpr std::size_t kMaxVarint = 10;

// Folds the sign into the lowest bit, so that numbers near zero of either sign give short varints:
// 0, -1, 1, -2 become 0, 1, 2, 3. The right shift of a negative value gives all ones, which flips
// the doubled bits: -3 doubles to -6 and flips to 5.
std::uint64_t zigzag(std::int64_t value) noexcept {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

// Undoes zigzag: the lowest bit, negated, is either zero or all ones. For 5, the half is 2 and the
// mask is all ones, which gives -3.
std::int64_t unzigzag(std::uint64_t value) noexcept {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// Reads errno when called, so a caller that has made other system calls since the failure must put
// the failure's errno back first, as saveCheckpoint does.
std::string systemError(std::string_view what, const std::string& file) {
  return fmt::format("{} '{}': {}", what, file, std::strerror(errno));
}

// Writes through a buffer, keeping the CRC-32 and the count of every byte written.
class StateWriter {
 public:
  explicit StateWriter(int fd) : fd_(fd), buffer_(std::make_unique<unsigned char[]>(kBufferSize)) {}

  // Splits data larger than the room left over as many buffers as it takes. A full buffer is
  // flushed when the next byte needs room, not when it fills.
  void bytes(const void* data, std::size_t size) {
    const auto* from = static_cast<const unsigned char*>(data);
    while (size > 0) {
      if (used_ == kBufferSize) {
        flush();
      }
      const std::size_t piece = std::min(size, kBufferSize - used_);
      std::memcpy(buffer_.get() + used_, from, piece);
      used_ += piece;
      from += piece;
      size -= piece;
    }
  }
  // Lowest byte first whatever the machine's own order, so 0x01020304 in 4 bytes is written 04 03
  // 02 01. `size` must be at most 8, the length of the array.
  void fixed(std::uint64_t value, std::size_t size) {
    std::array<unsigned char, 8> little{};
    for (std::size_t byte = 0; byte < size; ++byte) {
      little[byte] = static_cast<unsigned char>(value >> (8 * byte));
    }
    bytes(little.data(), size);
  }
  // Seven bits to a byte, lowest first, with the top bit set on every byte but the last: 300 is
  // written AC 02. The flush beforehand leaves room for the ten bytes that 64 bits can need, since
  // the loop stores without checking the buffer's end.
  void varint(std::uint64_t value) {
    if (kBufferSize - used_ < kMaxVarint) {
      flush();
    }
    while (value >= 0x80) {
      buffer_[used_++] = static_cast<unsigned char>(value | 0x80);
      value >>= 7;
    }
    buffer_[used_++] = static_cast<unsigned char>(value);
  }
  void signedVarint(std::int64_t value) { varint(zigzag(value)); }
  // The bit pattern is stored, not a decimal text, so a time reads back exactly as it was.
  void real(double value) { fixed(std::bit_cast<std::uint64_t>(value), 8); }
  void text(std::string_view value) {
    varint(value.size());
    bytes(value.data(), value.size());
  }
  // The count and CRC-32 of everything before them.
  void trailer() {
    // The first flush brings the buffered bytes into the count and the CRC, which are then copied,
    // because writing the trailer through the same buffer changes both members again.
    flush();
    const std::uint64_t count = count_;
    const auto crc = static_cast<std::uint32_t>(crc_);
    fixed(count, 8);
    fixed(crc, 4);
    flush();
  }

  // Counts and sums the buffer before writing it, then goes on after partial writes and after
  // EINTR. The first other error is kept and stops further writing, but the buffer is still
  // emptied, so callers can keep adding data and look at error() once at the end.
  void flush() {
    crc_ = crc32_z(crc_, buffer_.get(), used_);
    count_ += used_;
    std::size_t done = 0;
    while (done < used_ && error_ == 0) {
      const ssize_t written = ::write(fd_, buffer_.get() + done, used_ - done);
      if (written >= 0) {
        done += static_cast<std::size_t>(written);
      } else if (errno != EINTR) {
        error_ = errno;
      }
    }
    used_ = 0;
  }

  int error() const noexcept { return error_; }

 private:
  int fd_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t count_ = 0;
  // With a null buffer zlib returns the starting value of the CRC, the same one crcOfStart begins
  // with.
  uLong crc_ = crc32_z(0, nullptr, 0);
  int error_ = 0;
};

// Reads what StateWriter wrote, from bytes already checked by their CRC; any read past the end
// marks the reader as failed and gives zeros.
class StateReader {
 public:
  // `size` counts the bytes from the descriptor's current position that belong to the contents. It
  // leaves the trailer out, so decoding cannot run on into it.
  StateReader(int fd, std::uint64_t size)
      : fd_(fd), left_(size), buffer_(std::make_unique<unsigned char[]>(kBufferSize)) {}

  bool failed() const noexcept { return failed_; }
  // True when both the buffer and the file's remaining share are used up; loadCheckpoint uses it
  // to refuse a state with bytes left over after its last prime.
  bool atEnd() const noexcept { return at_ == end_ && left_ == 0; }

  // The failure is remembered rather than returned, so that a whole group of fields can be read in
  // a row and failed() asked afterwards. Until then the values may be made-up zeros.
  unsigned char byte() {
    if (at_ == end_ && !refill()) {
      failed_ = true;
      return 0;
    }
    return buffer_[at_++];
  }
  void bytes(void* data, std::size_t size) {
    auto* to = static_cast<unsigned char*>(data);
    for (std::size_t index = 0; index < size; ++index) {
      to[index] = byte();
    }
  }
  std::uint64_t fixed(std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < size; ++index) {
      value |= static_cast<std::uint64_t>(byte()) << (8 * index);
    }
    return value;
  }
  // Takes at most ten bytes, with shifts 0, 7 and so on up to 63. If the tenth still announces
  // another, the number is malformed and the reader fails. AC 02 gives 0x2C + (2 << 7) = 300.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      const unsigned char next = byte();
      value |= static_cast<std::uint64_t>(next & 0x7F) << shift;
      if ((next & 0x80) == 0) {
        return value;
      }
    }
    failed_ = true;
    return 0;
  }
  std::int64_t signedVarint() { return unzigzag(varint()); }
  // For lengths that are about to be allocated. Each element or character takes at least one byte,
  // so with 20 bytes left a count of 1000 is refused here and becomes 0, before a resize could ask
  // for memory the file cannot account for.
  std::int64_t count() {
    const std::uint64_t value = varint();
    // No count in a state can be larger than the file that holds it.
    if (value > left_ + (end_ - at_)) {
      failed_ = true;
      return 0;
    }
    return static_cast<std::int64_t>(value);
  }
  double real() { return std::bit_cast<double>(fixed(8)); }
  std::string text() {
    std::string value(static_cast<std::size_t>(count()), '\0');
    bytes(value.data(), value.size());
    return value;
  }

 private:
  // Reads no more than the contents still hold, and may get less than a full buffer, which is why
  // end_ is set from what arrived. An error and an unexpected end of file both return false, and
  // byte() turns that into a failure.
  bool refill() {
    if (left_ == 0 || failed_) {
      return false;
    }
    const ssize_t got = ::read(fd_, buffer_.get(), std::min<std::uint64_t>(kBufferSize, left_));
    if (got <= 0) {
      return false;
    }
    at_ = 0;
    end_ = static_cast<std::size_t>(got);
    left_ -= static_cast<std::uint64_t>(got);
    return true;
  }

  int fd_;
  std::uint64_t left_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
};

// The file holds no field names or tags: readKey must read the same fields in the same order and
// encoding, and the same holds for writeFigures and readFigures. A change on one side alone shifts
// every field after it.
void writeKey(StateWriter& out, const CheckpointKey& key) {
  out.signedVarint(key.limit);
  out.text(key.path);
  out.signedVarint(key.taskLimit);
  out.signedVarint(key.blockSize);
  out.text(key.shape);
  out.text(key.version);
}

CheckpointKey readKey(StateReader& in) {
  CheckpointKey key;
  key.limit = in.signedVarint();
  key.path = in.text();
  key.taskLimit = in.signedVarint();
  key.blockSize = in.signedVarint();
  key.shape = in.text();
  key.version = in.text();
  return key;
}

void writeFigures(StateWriter& out, const CheckpointFigures& figures) {
  out.signedVarint(figures.next);
  out.signedVarint(figures.progressLines);
  out.signedVarint(figures.candidates);
  out.signedVarint(figures.divisions);
  out.real(figures.wallSeconds);
  out.varint(figures.threads.size());
  for (const SavedThread& thread : figures.threads) {
    out.signedVarint(thread.checks);
    out.signedVarint(thread.divisions);
    out.real(thread.busySeconds);
  }
  out.signedVarint(figures.parts);
  out.signedVarint(figures.passes);
  out.signedVarint(figures.checksVerified);
  out.real(figures.soakSeconds);
  out.varint(figures.errors.size());
  for (const WrongVerdict& error : figures.errors) {
    out.signedVarint(error.candidate);
    // Three flags in one number: 1 for expected, 2 for given, 4 for not placed. A verdict that
    // expected false, was given true and was not placed is saved as 0 + 2 + 4 = 6.
    out.varint((error.expected ? 1U : 0U) | (error.given ? 2U : 0U) | (error.placed ? 0U : 4U));
    out.text(error.path);
    out.signedVarint(error.thread);
    out.signedVarint(error.processor);
  }
  out.signedVarint(figures.wrongVerdicts);
  out.varint(figures.byProcessor.size());
  for (const SavedProcessor& processor : figures.byProcessor) {
    out.signedVarint(processor.processor);
    out.signedVarint(processor.checks);
    out.signedVarint(processor.wrongVerdicts);
  }
}

// No count in a state reaches it: the sum of any two stays within a 64-bit integer, and a run that
// adds its own counts to those saved (fewer than this by far in any time a run lasts) never
// overflows.
constexpr std::int64_t kMostCount = std::int64_t{1} << 62;
// No time in a state reaches it (three decades): as nanoseconds it stays within a 64-bit integer.
constexpr double kMostSeconds = 1e9;

// The upper bound matters as much as the sign: addCount relies on both of its operands being below
// 2^62.
bool isCount(std::int64_t value) noexcept { return value >= 0 && value < kMostCount; }
bool isSeconds(double value) noexcept { return value >= 0 && value < kMostSeconds; }  // not NaN

// Adds `value` to `sum`; false when it is not a count or the sum would stop being one.
bool addCount(std::int64_t& sum, std::int64_t value) noexcept {
  // Checked before adding: with `sum` and `value` both below 2^62 the addition stays below 2^63
  // and cannot overflow. A caller must stop at the first false, because `sum` may then have
  // reached the bound.
  if (!isCount(value)) {
    return false;
  }
  sum += value;
  return sum < kMostCount;
}

// The figures as saved; `problem` is set to the first that no run could have saved, read before
// it is used (a processor's number beyond an int's range, say).
CheckpointFigures readFigures(StateReader& in, std::string& problem) {
  CheckpointFigures figures;
  figures.next = in.signedVarint();
  figures.progressLines = in.signedVarint();
  figures.candidates = in.signedVarint();
  figures.divisions = in.signedVarint();
  figures.wallSeconds = in.real();
  // A failed count gives 0, so the loop below has nothing to do, and loadCheckpoint sees the
  // failure once the figures are read.
  figures.threads.resize(static_cast<std::size_t>(in.count()));
  for (SavedThread& thread : figures.threads) {
    thread.checks = in.signedVarint();
    thread.divisions = in.signedVarint();
    thread.busySeconds = in.real();
  }
  figures.parts = in.signedVarint();
  figures.passes = in.signedVarint();
  figures.checksVerified = in.signedVarint();
  figures.soakSeconds = in.real();
  figures.errors.resize(static_cast<std::size_t>(in.count()));
  for (WrongVerdict& error : figures.errors) {
    error.candidate = in.signedVarint();
    const std::uint64_t verdicts = in.varint();
    error.expected = (verdicts & 1U) != 0;
    error.given = (verdicts & 2U) != 0;
    error.placed = (verdicts & 4U) == 0;
    error.path = in.text();
    error.thread = in.signedVarint();
    const std::int64_t processor = in.signedVarint();
    // Tested while the value still has 64 bits, since after the cast a number too large could look
    // like a valid processor. -1 is accepted and also stands in for a refused number, with the
    // reason left in `problem`.
    const bool anInt = processor >= -1 && processor <= std::numeric_limits<int>::max();
    if (!anInt && problem.empty()) {
      problem = "a wrong verdict's processor is out of range";
    }
    error.processor = anInt ? static_cast<int>(processor) : -1;
  }
  figures.wrongVerdicts = in.signedVarint();
  figures.byProcessor.resize(static_cast<std::size_t>(in.count()));
  for (SavedProcessor& processor : figures.byProcessor) {
    processor.processor = in.signedVarint();
    processor.checks = in.signedVarint();
    processor.wrongVerdicts = in.signedVarint();
  }
  return figures;
}

// What no run could have saved in `figures`, for a run of `key`, or empty.
std::string impossibleFigure(const CheckpointFigures& figures, const CheckpointKey& key) {
  // The order of the tests counts: later ones lean on values that earlier ones have bounded, and
  // the first that fails gives the message. `next` may equal the limit, when no candidate below it
  // remains.
  if (figures.next < 2 || figures.next > key.limit) {
    return fmt::format("its next candidate {} is not from 2 to the limit {}", figures.next,
                       key.limit);
  }
  if (!isCount(figures.candidates) || figures.candidates > figures.next) {
    return fmt::format("its count of candidates {} is not from 0 to its next candidate {}",
                       figures.candidates, figures.next);
  }
  std::int64_t threadChecks = 0;
  std::int64_t threadDivisions = 0;
  for (const SavedThread& thread : figures.threads) {
    if (!addCount(threadChecks, thread.checks) || !addCount(threadDivisions, thread.divisions) ||
        !isSeconds(thread.busySeconds)) {
      return "a thread's figures are negative or past any run's";
    }
  }
  // The threads share out the candidates exactly: with 100 candidates, two threads must show for
  // instance 40 and 60. The processors' sums further down may fall short of the totals, and are
  // refused just for going over.
  if (threadChecks != figures.candidates) {
    return fmt::format("its threads' checks add up to {}, not its {} candidates", threadChecks,
                       figures.candidates);
  }
  if (!isCount(figures.divisions) || !isSeconds(figures.wallSeconds) ||
      !isSeconds(figures.soakSeconds) || !isCount(figures.passes) ||
      !isCount(figures.checksVerified)) {
    return "its divisions, passes, checks or times are negative or past any run's";
  }
  if (figures.parts < 1 || !isCount(figures.parts)) {
    return fmt::format("its count of runs {} is not 1 or more", figures.parts);
  }
  // The list of errors may hold fewer entries than were counted, so 10 wrong verdicts with 3 kept
  // is fine, and 2 with 3 kept is not. The next test bounds the count from above by the checks
  // verified.
  if (figures.wrongVerdicts < static_cast<std::int64_t>(figures.errors.size())) {
    return fmt::format("its {} wrong verdicts are fewer than the {} it keeps",
                       figures.wrongVerdicts, figures.errors.size());
  }
  if (figures.wrongVerdicts > figures.checksVerified) {
    return fmt::format("its {} wrong verdicts are more than its {} checks verified",
                       figures.wrongVerdicts, figures.checksVerified);
  }
  for (const WrongVerdict& error : figures.errors) {
    if (error.candidate < 2 || error.candidate >= key.limit || !isCount(error.thread)) {
      return "a wrong verdict's candidate or thread is out of the run's range";
    }
  }
  std::int64_t processorChecks = 0;
  std::int64_t processorWrong = 0;
  for (const SavedProcessor& processor : figures.byProcessor) {
    if (processor.processor < -1 || processor.processor > std::numeric_limits<int>::max() ||
        !addCount(processorChecks, processor.checks) ||
        !addCount(processorWrong, processor.wrongVerdicts)) {
      return "a processor's figures are out of range";
    }
  }
  if (processorChecks > figures.checksVerified || processorWrong > figures.wrongVerdicts) {
    return "its processors' checks or wrong verdicts add up to more than its own";
  }
  return "";
}

// What differs between the run's key and the file's, for the refusal.
std::string keyDifference(const CheckpointKey& run, const CheckpointKey& saved) {
  if (run.limit != saved.limit) {
    return fmt::format("limit {}, not {}", saved.limit, run.limit);
  }
  if (run.path != saved.path) {
    // The path is part of what was measured: a state resumes only on its own path.
    return fmt::format("path {}, not {} (--path {} resumes it)", saved.path, run.path, saved.path);
  }
  if (run.taskLimit != saved.taskLimit) {
    return fmt::format("task limit {}, not {}", saved.taskLimit, run.taskLimit);
  }
  if (run.blockSize != saved.blockSize) {
    return fmt::format("blocks of {} candidates, not {}", saved.blockSize, run.blockSize);
  }
  if (run.shape != saved.shape) {
    // A run of another count of passes would go on from a pass it does not have, or end short.
    return fmt::format("{}, not {} (the run with {} resumes it)", saved.shape, run.shape,
                       saved.shape);
  }
  return fmt::format("version {}, not {}", saved.version, run.version);
}

// The CRC-32 of the first `size` bytes of fd, read from its start.
std::optional<uLong> crcOfStart(int fd, std::uint64_t size) {
  const auto buffer = std::make_unique<unsigned char[]>(kBufferSize);
  uLong crc = crc32_z(0, nullptr, 0);
  while (size > 0) {
    const ssize_t got = ::read(fd, buffer.get(), std::min<std::uint64_t>(kBufferSize, size));
    if (got <= 0) {
      return std::nullopt;
    }
    crc = crc32_z(crc, buffer.get(), static_cast<std::size_t>(got));
    size -= static_cast<std::uint64_t>(got);
  }
  return crc;
}

// Takes the lock of the state in `file` for the rest of the process's life, so that two runs never
// save over each other's state: an advisory lock on a hidden file beside it. Returns the problem,
// or empty. A folder where the lock file cannot be made is one where no state could be saved
// either (missing, read-only): refused before the run rather than found at its first save, or,
// with the default time between saves, never said at all.
std::string lockState(const std::string& file) {
  // For 'out/run.state' the lock is 'out/.run.state.lock', and for a bare 'run.state' it is
  // './.run.state.lock'. It is a separate file because each save replaces the state by a rename,
  // and a lock on the old file would not cover the new one.
  const std::string lock = folderOf(file) + "/." + baseNameOf(file) + ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return systemError("cannot save the state to", file);
  }
  // Does not wait: a lock held elsewhere fails at once with EWOULDBLOCK. The lock belongs to this
  // opening of the file, so a second call for the same state in one process would be refused as
  // well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK
               ? fmt::format(
                     "another run is using the saved state '{}' (two runs on one state "
                     "would save over each other); wait for it to end, or give this one "
                     "a --checkpoint of its own",
                     file)
               : fmt::format("cannot lock '{}': {}", lock, std::strerror(error));
  }
  // Held, open, until the process ends, which releases it.
  return "";
}

}  // namespace

// Returns nothing on success, else the message. It does not check that its arguments agree, but
// loadCheckpoint does: a prime at or above figures.next, or progress lines that do not match the
// number of primes written, makes a state that is refused later. So `below` must not let such
// primes through.
std::optional<std::string> saveCheckpoint(const std::string& file, const CheckpointKey& key,
                                          const CheckpointFigures& figures,
                                          std::span<const std::span<const std::int64_t>> primes,
                                          std::int64_t below) {
  atSaveMoment(SaveMoment::kStart, figures.next, key.limit);
  std::string temporary;
  const int fd = createTemporaryBeside(file, temporary);
  if (fd < 0) {
    return systemError("cannot create", temporary);
  }
  (void)::fchmod(fd, lessTheUmask(0644));
  StateWriter out(fd);
  out.bytes(kMagic.data(), kMagic.size());
  out.fixed(kCheckpointFormat, 4);
  writeKey(out, key);
  writeFigures(out, figures);
  // The count precedes the primes in the file, so they are gone through twice, and both passes
  // must apply the same test against `below`.
  std::size_t count = 0;
  for (const std::span<const std::int64_t> run : primes) {
    count += static_cast<std::size_t>(std::count_if(
        run.begin(), run.end(), [below](std::int64_t prime) { return prime < below; }));
  }
  out.varint(count);
  // Each prime is saved as its difference from the one before, which keeps most entries short: 2,
  // 3, 5, 7 becomes 2, 1, 2, 2. `previous` carries over from one run to the next, and the signed
  // form allows a run that starts below the end of the last.
  std::int64_t previous = 0;
  std::size_t written = 0;
  for (const std::span<const std::int64_t> run : primes) {
    for (const std::int64_t prime : run) {
      if (prime >= below) {
        continue;
      }
      out.signedVarint(prime - previous);
      previous = prime;
      if (++written == count / 2) {
        // Flushed first, so that at this moment half of the primes really are in the temporary
        // file and not just in the buffer.
        out.flush();
        atSaveMoment(SaveMoment::kMiddle, figures.next, key.limit);
      }
    }
  }
  out.trailer();
  if (const int error = out.error(); error != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    // close() and unlink() may have changed errno, which systemError reads.
    errno = error;
    return systemError("cannot save the state to", file);
  }
  const std::optional<ReplaceFailure> failure = replaceWithTemporary(
      fd, temporary, file, [&] { atSaveMoment(SaveMoment::kRenamed, figures.next, key.limit); });
  if (!failure) {
    return std::nullopt;
  }
  errno = failure->error;
  // After the rename the new state is already in place and just its folder could not be flushed,
  // so the message must not say that the save itself failed.
  return failure->renamed ? systemError("cannot flush the folder", failure->folder)
                          : systemError("cannot save the state to", file);
}

std::string LoadedCheckpoint::refusalMessage(const std::string& file) const {
  return fmt::format(
      "cannot resume from '{}': {}; it is left as it is (--fresh starts over and replaces it)",
      file, refusal);
}

// Returns 2 when the run must not start, after complaining, and nothing when it may. `loaded` is
// left untouched with `fresh`; otherwise it holds the loaded state, or no state when the file does
// not exist.
std::optional<int> openCheckpoint(std::string_view program, const std::string& file, bool fresh,
                                  const CheckpointKey& key, LoadedCheckpoint& loaded) {
  struct stat status {};
  // Looked at here too, although loadCheckpoint refuses links, because with `fresh` that function
  // is not called and the unlink below would remove the link.
  if (::lstat(file.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    complain(program, fmt::format("cannot resume from '{}': {}", file, kLinkRefusal));
    return 2;
  }
  // The lock must come before the removals: without it, the clean-up or `fresh` could delete files
  // that another run is using.
  if (const std::string problem = lockState(file); !problem.empty()) {
    complain(program, problem);
    return 2;
  }
  removeStaleTemporaries(file);
  if (fresh) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      complain(program, fmt::format("cannot replace '{}': {}", file, std::strerror(errno)));
      return 2;
    }
    return std::nullopt;
  }
  loaded = loadCheckpoint(file, key);
  if (loaded.outcome == LoadedCheckpoint::Outcome::kRefused) {
    complain(program, loaded.refusalMessage(file));
    return 2;
  }
  return std::nullopt;
}

// `where` and `then` are put in as they are, with no space added, so the caller supplies any space
// or punctuation around them.
std::string resumingMessage(const std::string& file, const LoadedCheckpoint& loaded,
                            std::string_view where, std::string_view then) {
  return fmt::format(
      "resuming from '{}': {}at candidate {}, after {} primes and {} progress lines{}", file, where,
      loaded.figures.next, loaded.primes ? loaded.primes->size() : 0, loaded.figures.progressLines,
      then);
}

LoadedCheckpoint loadCheckpoint(const std::string& file, const CheckpointKey& key) {
  LoadedCheckpoint loaded;
  // Drops any primes read so far, so a refused state hands none on. It moves `loaded` out, so its
  // result has to be returned at once.
  auto refuse = [&](std::string why) {
    loaded.outcome = LoadedCheckpoint::Outcome::kRefused;
    loaded.refusal = std::move(why);
    loaded.primes.reset();
    return std::move(loaded);
  };
  // Not blocking: a FIFO in its place would hold the run in open() until a writer came. Not
  // through a link: a save would replace the link, and leave its target's stale state behind.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not a refusal: the result goes back as it was constructed, and the search
    // starts from the beginning.
    if (errno == ENOENT) {
      return loaded;
    }
    if (errno == ELOOP) {
      return refuse(std::string(kLinkRefusal));
    }
    return refuse(systemError("cannot read", file));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat status {};
  // Asked of the open descriptor, not of the name, so the answer is about the very file that is
  // read below.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return refuse("not a regular file");
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::string magic(kMagic.size(), '\0');
  // The size test comes first, so that the subtractions of the trailer and header further down
  // cannot wrap below zero: 24 bytes of magic, 4 of format and 12 of trailer make 40 at least. A
  // shorter file leaves `magic` as zeros, which match neither name.
  if (size < kMagic.size() + 4 + kTrailerSize ||
      ::read(fd, magic.data(), magic.size()) != static_cast<ssize_t>(magic.size()) ||
      magic != kMagic) {
    return refuse(magic == kFinishedMagic ? "its run finished, and could not remove it then"
                                          : "not a saved state of this program");
  }
  std::array<unsigned char, 4> format{};
  if (::read(fd, format.data(), format.size()) != 4) {
    return refuse("cannot read its format");
  }
  const std::uint32_t version = static_cast<std::uint32_t>(format[0]) |
                                (static_cast<std::uint32_t>(format[1]) << 8U) |
                                (static_cast<std::uint32_t>(format[2]) << 16U) |
                                (static_cast<std::uint32_t>(format[3]) << 24U);
  if (version != kCheckpointFormat) {
    return refuse(fmt::format("format version {}; this program reads version {}", version,
                              kCheckpointFormat));
  }

  const std::uint64_t body = size - kTrailerSize;
  std::array<unsigned char, kTrailerSize> trailer{};
  // pread leaves the file position alone; the trailer is needed before the body is summed.
  if (::pread(fd, trailer.data(), trailer.size(), static_cast<off_t>(body)) !=
      static_cast<ssize_t>(trailer.size())) {
    return refuse(systemError("cannot read", file));
  }
  std::uint64_t count = 0;
  for (std::size_t byte = 0; byte < 8; ++byte) {
    count |= static_cast<std::uint64_t>(trailer[byte]) << (8 * byte);
  }
  std::uint32_t crc = 0;
  for (std::size_t byte = 0; byte < 4; ++byte) {
    crc |= static_cast<std::uint32_t>(trailer[8 + byte]) << (8 * byte);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return refuse(systemError("cannot read", file));
  }
  const std::optional<uLong> computed = crcOfStart(fd, body);
  // The count catches a file cut short or extended: one of 1012 bytes has a body of 1000, and its
  // trailer must say 1000. The CRC then covers changes within the body, magic and format included.
  if (count != body || !computed || *computed != crc) {
    return refuse("damaged or incomplete: its checksum does not match");
  }

  if (::lseek(fd, static_cast<off_t>(kMagic.size() + 4), SEEK_SET) < 0) {
    return refuse(systemError("cannot read", file));
  }
  StateReader in(fd, body - kMagic.size() - 4);
  const CheckpointKey saved = readKey(in);
  if (in.failed()) {
    return refuse("damaged: its header cannot be read");
  }
  // Compared before the figures are read, because impossibleFigure judges them by the run's own
  // limit.
  if (saved != key) {
    return refuse("saved by another run: " + keyDifference(key, saved));
  }
  std::string impossible;
  loaded.figures = readFigures(in, impossible);
  if (in.failed()) {
    return refuse("damaged: its contents do not read as a saved state");
  }
  // Intact by its checksum, yet what no run saves: crafted, or written by a faulty build.
  if (impossible.empty()) {
    impossible = impossibleFigure(loaded.figures, key);
  }
  if (!impossible.empty()) {
    return refuse("damaged: " + impossible);
  }
  const std::int64_t primes = in.count();
  loaded.primes.emplace(static_cast<std::size_t>(primes));
  std::int64_t previous = 0;
  for (std::int64_t index = 0; index < primes && !in.failed(); ++index) {
    std::int64_t prime = 0;
    // Every prime saved is a candidate below the state's next: a difference that leads out of
    // that range is damage, and is found before any sum past the type's end.
    if (__builtin_add_overflow(previous, in.signedVarint(), &prime) || prime < 2 ||
        prime >= loaded.figures.next) {
      return refuse("damaged: its primes leave the range of the run's candidates");
    }
    loaded.primes->push_back(prime);
    previous = prime;
  }
  if (in.failed() || !in.atEnd()) {
    return refuse("damaged: its contents do not read as a saved state");
  }
  // Whole intervals are counted, with the remainder dropped: were the interval 100, then 250
  // primes would require 2 progress lines.
  if (loaded.figures.progressLines != primes / kStandardSearch.progressInterval) {
    return refuse(fmt::format("damaged: it counts {} progress lines for its {} primes",
                              loaded.figures.progressLines, primes));
  }
  loaded.outcome = LoadedCheckpoint::Outcome::kLoaded;
  return loaded;
}

// Returns nothing when no state is left, which includes a run that never saved one. Otherwise the
// warning says what remains, and `resumable` tells whether a later run would still take it up.
std::optional<FinishedStateLeft> removeFinishedState(const std::string& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) {
    return std::nullopt;
  }
  // Built before the calls below, which may overwrite the errno of the failed unlink.
  const std::string cannot = fmt::format("the finished run cannot remove its saved state '{}' ({})",
                                         file, std::strerror(errno));
  // Only the name is rewritten, in place: the folder may take no new file, the file itself may.
  const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  // The tests stop at the first failure, so nothing is asked of a descriptor that did not open.
  // The mark counts once fsync has succeeded, since a crash could otherwise bring the old magic
  // back.
  const bool marked = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                      ::pwrite(fd, kFinishedMagic.data(), kFinishedMagic.size(), 0) ==
                          static_cast<ssize_t>(kFinishedMagic.size()) &&
                      ::fsync(fd) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  if (marked) {
    return FinishedStateLeft{
        .warning = fmt::format("warning: {}; it is marked finished, so that no run resumes it "
                               "(remove it, or give --fresh)",
                               cannot),
        .resumable = false};
  }
  return FinishedStateLeft{
      .warning = fmt::format("{}, nor mark it finished: a run with it would resume the finished "
                             "search and write its output again; remove it before the next run, "
                             "or give that one --fresh",
                             cannot),
      .resumable = true};
}

// Call it after every save, with its result. It warns at the first failure of a streak, and a
// success arms it again: fail, fail, success, fail gives a warning for the first and the last.
std::optional<std::string> SaveFailureWarning::after(const std::optional<std::string>& error) {
  const bool first = error && !warned_;
  warned_ = error.has_value();
  if (!first) {
    return std::nullopt;
  }
  return "warning: " + *error + "; the run goes on, and the state saved last stays";
}

}  // namespace primesearch::measure
