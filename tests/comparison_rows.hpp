#pragma once

// Looking into a comparison from a test: a figure's row, and whether a list of lines says
// something.

#include <algorithm>
#include <string>
#include <vector>

#include "bench_tool/compare/comparison.hpp"

namespace primesearch::testing {

inline const bench::FigureRow* rowOf(const bench::Comparison& comparison, const std::string& key) {
  for (const bench::FigureRow& row : comparison.rows) {
    if (row.key == key) {
      return &row;
    }
  }
  return nullptr;
}

inline bool mentions(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&text](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
}

}  // namespace primesearch::testing
