/*
 * Hands out the version and commit strings fixed when the programs were built, and puts a
 * program's name before the version.
 */
#include "machine/version.hpp"

#include "primesearch_version.hpp"

namespace primesearch::measure {

std::string_view programVersion() noexcept { return PRIMESEARCH_VERSION; }

std::string_view programCommit() noexcept { return PRIMESEARCH_COMMIT; }

std::string versionLine(std::string_view program) {
  return std::string(program) + " " + std::string(programVersion());
}

}  // namespace primesearch::measure
