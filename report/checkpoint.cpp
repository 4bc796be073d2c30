#include "report/checkpoint.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "report/atomic_file.hpp"
#include "search/program.hpp"

namespace primesearch::measure {

namespace {

constexpr std::string_view kMagic = "primesearch saved state\n";
// The number of bytes before it and their CRC-32.
constexpr std::size_t kTrailerSize = 8 + 4;
constexpr std::size_t kBufferSize = 64 * 1024;
// Room for the longest varint.
constexpr std::size_t kMaxVarint = 10;

std::uint64_t zigzag(std::int64_t value) noexcept {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::int64_t unzigzag(std::uint64_t value) noexcept {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

std::string systemError(std::string_view what, const std::string& file) {
  return fmt::format("{} '{}': {}", what, file, std::strerror(errno));
}

// Writes through a buffer, keeping the CRC-32 and the count of every byte written.
class StateWriter {
 public:
  explicit StateWriter(int fd) : fd_(fd), buffer_(std::make_unique<unsigned char[]>(kBufferSize)) {}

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
  void fixed(std::uint64_t value, std::size_t size) {
    std::array<unsigned char, 8> little{};
    for (std::size_t byte = 0; byte < size; ++byte) {
      little[byte] = static_cast<unsigned char>(value >> (8 * byte));
    }
    bytes(little.data(), size);
  }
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
  void real(double value) { fixed(std::bit_cast<std::uint64_t>(value), 8); }
  void text(std::string_view value) {
    varint(value.size());
    bytes(value.data(), value.size());
  }
  // The count and CRC-32 of everything before them.
  void trailer() {
    flush();
    const std::uint64_t count = count_;
    const auto crc = static_cast<std::uint32_t>(crc_);
    fixed(count, 8);
    fixed(crc, 4);
    flush();
  }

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
  uLong crc_ = crc32_z(0, nullptr, 0);
  int error_ = 0;
};

// Reads what StateWriter wrote, from bytes already checked by their CRC; any read past the end
// marks the reader as failed and gives zeros.
class StateReader {
 public:
  StateReader(int fd, std::uint64_t size)
      : fd_(fd), left_(size), buffer_(std::make_unique<unsigned char[]>(kBufferSize)) {}

  bool failed() const noexcept { return failed_; }
  bool atEnd() const noexcept { return at_ == end_ && left_ == 0; }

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

void writeKey(StateWriter& out, const CheckpointKey& key) {
  out.signedVarint(key.limit);
  out.text(key.path);
  out.signedVarint(key.taskLimit);
  out.signedVarint(key.blockSize);
  out.text(key.version);
}

CheckpointKey readKey(StateReader& in) {
  CheckpointKey key;
  key.limit = in.signedVarint();
  key.path = in.text();
  key.taskLimit = in.signedVarint();
  key.blockSize = in.signedVarint();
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

CheckpointFigures readFigures(StateReader& in) {
  CheckpointFigures figures;
  figures.next = in.signedVarint();
  figures.progressLines = in.signedVarint();
  figures.candidates = in.signedVarint();
  figures.divisions = in.signedVarint();
  figures.wallSeconds = in.real();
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
    error.processor = static_cast<int>(in.signedVarint());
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

// The name of the state's file without its folder.
std::string baseNameOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// The pattern of a save's temporary, beside the state: hidden, and unique to the save (mkostemp),
// so that a name planted there beforehand (a link to another file, say) is never opened.
std::string temporaryPatternFor(const std::string& file) {
  return folderOf(file) + "/." + baseNameOf(file) + ".XXXXXX";
}

// Removes the temporaries that saves killed on the way left beside the state, once this process
// holds the state's lock: no other run writes them then.
void removeStaleTemporaries(const std::string& file) {
  const std::string folder = folderOf(file);
  const std::string prefix = "." + baseNameOf(file) + ".";
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix) ||
        !std::all_of(
            name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
            [](char letter) { return std::isalnum(static_cast<unsigned char>(letter)); })) {
      continue;
    }
    ::unlinkat(::dirfd(directory), entry->d_name, 0);
  }
  ::closedir(directory);
}

// Takes the lock of the state in `file` for the rest of the process's life, so that two runs never
// save over each other's state: an advisory lock on a hidden file beside it. Returns the problem,
// or empty; a folder where no lock file can be made (read-only) goes on without one.
std::string lockState(const std::string& file) {
  const std::string lock = folderOf(file) + "/." + baseNameOf(file) + ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return "";
  }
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

std::optional<std::string> saveCheckpoint(const std::string& file, const CheckpointKey& key,
                                          const CheckpointFigures& figures,
                                          std::span<const std::span<const std::int64_t>> primes,
                                          std::int64_t below) {
  atSaveMoment(SaveMoment::kStart, figures.next, key.limit);
  std::string temporary = temporaryPatternFor(file);
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return systemError("cannot create", temporary);
  }
  (void)::fchmod(fd, lessTheUmask(0644));
  StateWriter out(fd);
  out.bytes(kMagic.data(), kMagic.size());
  out.fixed(kCheckpointFormat, 4);
  writeKey(out, key);
  writeFigures(out, figures);
  std::size_t count = 0;
  for (const std::span<const std::int64_t> run : primes) {
    count += static_cast<std::size_t>(std::count_if(
        run.begin(), run.end(), [below](std::int64_t prime) { return prime < below; }));
  }
  out.varint(count);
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
        out.flush();
        atSaveMoment(SaveMoment::kMiddle, figures.next, key.limit);
      }
    }
  }
  out.trailer();
  if (const int error = out.error(); error != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    errno = error;
    return systemError("cannot save the state to", file);
  }
  const std::optional<ReplaceFailure> failure = replaceWithTemporary(
      fd, temporary, file, [&] { atSaveMoment(SaveMoment::kRenamed, figures.next, key.limit); });
  if (!failure) {
    return std::nullopt;
  }
  errno = failure->error;
  return failure->renamed ? systemError("cannot flush the folder", failure->folder)
                          : systemError("cannot save the state to", file);
}

std::string LoadedCheckpoint::refusalMessage(const std::string& file) const {
  return fmt::format(
      "cannot resume from '{}': {}; it is left as it is (--fresh starts over and replaces it)",
      file, refusal);
}

std::optional<int> openCheckpoint(std::string_view program, const std::string& file, bool fresh,
                                  const CheckpointKey& key, LoadedCheckpoint& loaded) {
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

std::string resumingMessage(const std::string& file, const LoadedCheckpoint& loaded,
                            std::string_view where, std::string_view then) {
  return fmt::format(
      "resuming from '{}': {}at candidate {}, after {} primes and {} progress lines{}", file, where,
      loaded.figures.next, loaded.primes ? loaded.primes->size() : 0, loaded.figures.progressLines,
      then);
}

LoadedCheckpoint loadCheckpoint(const std::string& file, const CheckpointKey& key) {
  LoadedCheckpoint loaded;
  auto refuse = [&](std::string why) {
    loaded.outcome = LoadedCheckpoint::Outcome::kRefused;
    loaded.refusal = std::move(why);
    loaded.primes.reset();
    return std::move(loaded);
  };
  // Not blocking: a FIFO in its place would hold the run in open() until a writer came.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return loaded;
    }
    return refuse(systemError("cannot read", file));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return refuse("not a regular file");
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::string magic(kMagic.size(), '\0');
  if (size < kMagic.size() + 4 + kTrailerSize ||
      ::read(fd, magic.data(), magic.size()) != static_cast<ssize_t>(magic.size()) ||
      magic != kMagic) {
    return refuse("not a saved state of this program");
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
  if (saved != key) {
    return refuse("saved by another run: " + keyDifference(key, saved));
  }
  loaded.figures = readFigures(in);
  const std::int64_t primes = in.count();
  loaded.primes.emplace(static_cast<std::size_t>(primes));
  std::int64_t previous = 0;
  for (std::int64_t index = 0; index < primes && !in.failed(); ++index) {
    std::int64_t prime = 0;
    // Every prime saved is a candidate of the run: a difference that leads out of the range is
    // damage, and is found before any sum past the type's end.
    if (__builtin_add_overflow(previous, in.signedVarint(), &prime) || prime < 2 ||
        prime >= key.limit) {
      return refuse("damaged: its primes leave the range of the run's candidates");
    }
    loaded.primes->push_back(prime);
    previous = prime;
  }
  if (in.failed() || !in.atEnd()) {
    return refuse("damaged: its contents do not read as a saved state");
  }
  loaded.outcome = LoadedCheckpoint::Outcome::kLoaded;
  return loaded;
}

std::optional<std::string> SaveFailureWarning::after(const std::optional<std::string>& error) {
  const bool first = error && !warned_;
  warned_ = error.has_value();
  if (!first) {
    return std::nullopt;
  }
  return "warning: " + *error + "; the run goes on, and the state saved last stays";
}

}  // namespace primesearch::measure
