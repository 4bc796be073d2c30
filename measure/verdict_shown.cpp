#include "measure/check_audit.hpp"

// Alone in its file, so that a program that defines its own takes no other symbol from here and
// the linker leaves this one out.

namespace primesearch::measure {

bool verdictShownToAudit(std::int64_t /*candidate*/, bool isPrime) noexcept { return isPrime; }

}  // namespace primesearch::measure
