#include "report/checkpoint.hpp"

// Alone in its file, so that a program that defines its own takes no other symbol from here and
// the linker leaves this one out.

namespace primesearch::measure {

void atSaveMoment(SaveMoment /*moment*/, std::int64_t /*next*/, std::int64_t /*limit*/) noexcept {}

}  // namespace primesearch::measure
