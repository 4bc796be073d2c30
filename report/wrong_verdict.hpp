#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace primesearch::measure {

// A check's verdict that disagreed with the table of primes it was checked against: as the audit
// finds it, a soak's report gives it and a saved state keeps it.
struct WrongVerdict {
  std::int64_t candidate = 0;
  bool expected = false;  // prime
  bool given = false;
  std::string path;         // the trial-division path that gave it
  std::int64_t thread = 0;  // TaskPool::threadNumber(): 0 the driver, then the workers
  int processor = -1;       // where that thread ran at that moment
  // Whether the audit could tell which slice tested the divisor that went wrong; when it could
  // not, `thread` and `processor` are those that finished the trial, not those that erred.
  bool placed = true;

  bool operator==(const WrongVerdict&) const = default;
};

// What one processor did in the audits: the checks finished there and the work done there, which
// differ, since a check's slices run on several processors.
struct ProcessorChecks {
  std::int64_t checks = 0;
  std::int64_t wrongVerdicts = 0;  // placed there; those the audit could not place count nowhere
  std::int64_t divisions = 0;      // in slices run there
  double busySeconds = 0;          // in those slices
};

// What the audits of a soak's passes found, each pass's added as it ends.
struct AuditTally {
  // The wrong verdicts kept in full; past them they are only counted.
  static constexpr std::size_t kErrorsKept = 1000;

  std::int64_t checks = 0;                 // verified as they finished
  std::int64_t wrongVerdicts = 0;          // every one, kept in `errors` or not
  std::int64_t wrongVerdictsUnplaced = 0;  // of those, charged to no processor: see `placed`
  std::vector<WrongVerdict> errors;
  // Of every processor that ran checks, its checks and wrong verdicts.
  std::map<int, ProcessorChecks> byProcessor;
};

}  // namespace primesearch::measure
