/*
 * Escapes text for XML and picks round axis steps for the charts, with no state kept between
 * calls.
 */
#include "bench_tool/svg.hpp"

#include <cmath>

namespace primesearch::bench {

std::string escapeXml(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// For `top` 8.4 and 8 ticks, raw is 1.05 and power 1, so the step is 2. `top` must be positive, as
// the charts' loops advance by the step.
double tickStep(double top, int ticks) {
  const double raw = top / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double multiple : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= multiple * power) {
      return multiple * power;
    }
  }
  return 10 * power;
}

}  // namespace primesearch::bench
