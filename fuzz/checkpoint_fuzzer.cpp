// The saved state's reader on any bytes, twice: as they are, and with the trailer (length and
// checksum) made to match them, so that the mutations reach past the checksum into the state. The
// key the state is loaded for is the one the bytes hold, so that the figures and the primes are
// read as well; a key of another run is tried too.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/memory_file.hpp"
#include "report/checkpoint.hpp"

namespace {

using primesearch::measure::CheckpointKey;
using primesearch::measure::loadCheckpoint;

constexpr std::string_view kMagic = "primesearch saved state\n";
constexpr std::size_t kTrailerSize = 8 + 4;

// The key at the start of a state (after its name and format), read as the format writes it:
// signed varints and texts of a varint length. Default values where the bytes end early.
class KeyBytes {
 public:
  explicit KeyBytes(std::string_view bytes) : bytes_(bytes) {}

  CheckpointKey key() {
    CheckpointKey key;
    key.limit = signedVarint();
    key.path = text();
    key.taskLimit = signedVarint();
    key.blockSize = signedVarint();
    key.shape = text();
    key.version = text();
    return key;
  }

 private:
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64 && at_ < bytes_.size(); shift += 7) {
      const auto next = static_cast<unsigned char>(bytes_[at_++]);
      value |= static_cast<std::uint64_t>(next & 0x7FU) << shift;
      if ((next & 0x80U) == 0) {
        break;
      }
    }
    return value;
  }
  std::int64_t signedVarint() {
    const std::uint64_t value = varint();
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
  }
  std::string text() {
    const std::uint64_t length = std::min<std::uint64_t>(varint(), bytes_.size() - at_);
    const std::string value(bytes_.substr(at_, static_cast<std::size_t>(length)));
    at_ += static_cast<std::size_t>(length);
    return value;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

void load(primesearch::fuzz::MemoryFile& file, const std::vector<std::uint8_t>& bytes) {
  file.hold(bytes.data(), bytes.size());
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t keyAt = kMagic.size() + 4;
  const CheckpointKey own = KeyBytes(view.substr(std::min(keyAt, view.size()))).key();
  (void)loadCheckpoint(file.path(), own);
  CheckpointKey other = own;
  other.version += "+";
  (void)loadCheckpoint(file.path(), other);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static primesearch::fuzz::MemoryFile file;
  std::vector<std::uint8_t> bytes(data, data + size);
  load(file, bytes);
  if (size >= kTrailerSize) {
    const std::size_t body = size - kTrailerSize;
    const uLong crc = crc32_z(crc32_z(0, nullptr, 0), bytes.data(), body);
    for (std::size_t byte = 0; byte < 8; ++byte) {
      bytes[body + byte] =
          static_cast<std::uint8_t>(static_cast<std::uint64_t>(body) >> (8 * byte));
    }
    for (std::size_t byte = 0; byte < 4; ++byte) {
      bytes[body + 8 + byte] = static_cast<std::uint8_t>(crc >> (8 * byte));
    }
    load(file, bytes);
  }
  return 0;
}
