#pragma once

#include <string>

namespace primesearch::bench {

// What the report's SVG charts share.

// `text` with the characters XML gives a meaning replaced by their entities.
std::string escapeXml(const std::string& text);

// A round step for an axis from 0 to `top` with about `ticks` ticks: 1, 2 or 5 times a power of
// ten.
double tickStep(double top, int ticks);

}  // namespace primesearch::bench
