#pragma once

// The verdict on a search's list in the words that every form of every report uses.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "measure/verifier.hpp"

namespace primesearch::measure {

// The exit status of a program whose list failed the sieve's check.
inline constexpr int kStatusFailedVerdict = 3;

// "passed" or "failed", as the name: value lines and the JSON give it.
std::string_view verdictWord(bool passed) noexcept;

// "passed", or "failed: M missing, U unexpected, R repeated", for a run's row.
std::string verdictSummary(const Verdict& verdict);

// "N primes expected; missing: M (first, ...); unexpected: U (...); repeated: R (...)", the faults
// of a failed run with the first few entries of each.
std::string verdictDetail(const Verdict& verdict);

// "PASSED" or "FAILED", as the human reports' verdict lines end.
std::string_view verdictMark(bool passed) noexcept;

// The human report's last line: "Verdict: every prime below the search's end exactly
// once<qualifier>, checked by a sieve ...... PASSED" (or FAILED).
std::string verdictLine(bool passed, std::string_view qualifier = {});

// The counts behind the verdict, and the first few entries of each kind of fault.
nlohmann::json verificationJson(const Verdict& verdict);

}  // namespace primesearch::measure
