#pragma once

// Reads the search's output back, checking its format byte by byte on the way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "prime_sieve.hpp"

namespace primesearch::testing {

struct SearchOutput {
  std::vector<std::int64_t> progress;  // the values of the progress lines, in order
  std::vector<std::int64_t> list;      // the entries of the list line, in order
};

// A decimal integer: ASCII digits, no sign, no leading zero.
inline bool parseDecimal(std::string_view text, std::int64_t& value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return false;
  }
  value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') {
      return false;
    }
    value = value * 10 + (digit - '0');
  }
  return true;
}

// Progress lines, then one list line "[a b c]\n", then nothing.
inline ::testing::AssertionResult parseSearchOutput(std::string_view text, SearchOutput& output) {
  output = {};
  if (text.empty() || text.back() != '\n') {
    return ::testing::AssertionFailure() << "output does not end with a line feed";
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t index = 0; index + 1 < lines.size(); ++index) {
    std::int64_t value = 0;
    if (!parseDecimal(lines[index], value)) {
      return ::testing::AssertionFailure() << "bad progress line '" << lines[index] << "'";
    }
    output.progress.push_back(value);
  }
  const std::string_view listLine = lines.back();
  if (listLine.size() < 2 || listLine.front() != '[' || listLine.back() != ']') {
    return ::testing::AssertionFailure() << "bad list line '" << listLine.substr(0, 80) << "'";
  }
  const std::string_view entries = listLine.substr(1, listLine.size() - 2);
  for (std::size_t start = 0; !entries.empty();) {
    const std::size_t end = entries.find(' ', start);
    const std::string_view entry = entries.substr(start, end == entries.npos ? end : end - start);
    std::int64_t value = 0;
    if (!parseDecimal(entry, value)) {
      return ::testing::AssertionFailure() << "bad list entry '" << entry << "' at " << start;
    }
    output.list.push_back(value);
    if (end == entries.npos) {
      break;
    }
    start = end + 1;
  }
  return ::testing::AssertionSuccess();
}

// What a search up to `limit` must have printed: every prime below the limit exactly once, and a
// progress line for each full `interval` of primes collected, each showing a candidate larger than
// every prime collected before it and no larger than the limit.
inline void expectSearchOutput(const SearchOutput& output, std::int64_t limit,
                               std::int64_t interval, const PrimeSieve& sieve) {
  std::vector<std::int64_t> expected;
  for (const std::int64_t prime : sieve.primes()) {
    if (prime < limit) {
      expected.push_back(prime);
    }
  }
  std::vector<std::int64_t> sorted = output.list;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(expected, sorted);

  ASSERT_EQ(output.list.size() / static_cast<std::size_t>(interval), output.progress.size());
  std::int64_t largestSoFar = 0;
  std::size_t collected = 0;
  for (const std::int64_t value : output.progress) {
    collected += static_cast<std::size_t>(interval);
    for (std::size_t index = collected - static_cast<std::size_t>(interval); index < collected;
         ++index) {
      largestSoFar = std::max(largestSoFar, output.list[index]);
    }
    EXPECT_GT(value, largestSoFar);
    EXPECT_LE(value, limit);
  }
}

}  // namespace primesearch::testing
