# Writes OUTPUT, a header that defines PRIMESEARCH_VERSION as what git says of the checkout at
# SOURCE_DIR ("unknown" outside one) and PRIMESEARCH_COMMIT as the full hash of its commit (empty
# outside one), and rewrites it only when that changes, so that a build recompiles what includes it
# only after a commit.
execute_process(
  COMMAND git describe --always --dirty --tags
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE version
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR version STREQUAL "")
  set(version "unknown")
endif()
execute_process(
  COMMAND git rev-parse HEAD
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  set(commit "")
endif()
set(content "#pragma once\n#define PRIMESEARCH_VERSION \"${version}\"\n#define PRIMESEARCH_COMMIT \"${commit}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" existing)
endif()
if(NOT existing STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
