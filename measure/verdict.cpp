/*
 * Puts a finished Verdict into words or JSON for the reports. Nothing is checked again here: the
 * outcome comes from passed() or from the caller's flag, and the counts are copied as they stand.
 */
#include "measure/verdict.hpp"

#include <fmt/format.h>

namespace primesearch::measure {

std::string_view verdictWord(bool passed) noexcept { return passed ? "passed" : "failed"; }

std::string verdictSummary(const Verdict& verdict) {
  if (verdict.passed()) {
    return "passed";
  }
  return fmt::format("failed: {} missing, {} unexpected, {} repeated", verdict.missing,
                     verdict.unexpected, verdict.repeated);
}

namespace {

// The count, not the list, decides whether "0" is shown. Each example brings its own comma and the
// ellipsis closes the list, so a count of 7 with 9 and 15 as examples gives "7 (9, 15, ...)".
std::string countWithFirst(std::int64_t count, const std::vector<std::int64_t>& first) {
  if (count == 0) {
    return "0";
  }
  std::string text = std::to_string(count) + " (";
  for (const std::int64_t value : first) {
    text += std::to_string(value) + ", ";
  }
  return text + "...)";
}

}  // namespace

std::string verdictDetail(const Verdict& verdict) {
  return fmt::format("{} primes expected; missing: {}; unexpected: {}; repeated: {}",
                     verdict.expected, countWithFirst(verdict.missing, verdict.firstMissing),
                     countWithFirst(verdict.unexpected, verdict.firstUnexpected),
                     countWithFirst(verdict.repeated, verdict.firstRepeated));
}

std::string_view verdictMark(bool passed) noexcept { return passed ? "PASSED" : "FAILED"; }

// The qualifier follows "once" directly, so a caller that passes one must include its leading
// space or comma.
std::string verdictLine(bool passed, std::string_view qualifier) {
  return fmt::format(
      "Verdict: every prime below the search's end exactly once{}, checked by a sieve ...... {}",
      qualifier, verdictMark(passed));
}

nlohmann::json verificationJson(const Verdict& verdict) {
  // The library reads a list of pairs that each start with a string as an object; the vectors
  // become arrays, empty when there was no such fault.
  return {{"expected", verdict.expected},           {"missing", verdict.missing},
          {"unexpected", verdict.unexpected},       {"repeated", verdict.repeated},
          {"first_missing", verdict.firstMissing},  {"first_unexpected", verdict.firstUnexpected},
          {"first_repeated", verdict.firstRepeated}};
}

}  // namespace primesearch::measure
