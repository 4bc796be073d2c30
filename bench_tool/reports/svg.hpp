#pragma once

#include <string>

namespace primesearch::bench {

// What the report's SVG charts share.

// A chart's page and the margins around its plot, in SVG units.
struct ChartFrame {
  double width = 760;
  double height = 500;
  double left = 80;
  double right = 30;
  double top = 70;
  double bottom = 70;

  double plotWidth() const { return width - left - right; }
  double plotHeight() const { return height - top - bottom; }
  // Where `value` stands on a horizontal axis from 0 to `axisTop`.
  double x(double value, double axisTop) const { return left + plotWidth() * value / axisTop; }
};

// `text` with the characters XML gives a meaning replaced by their entities.
std::string escapeXml(const std::string& text);

// A round step for an axis from 0 to `top` with about `ticks` ticks: 1, 2 or 5 times a power of
// ten.
double tickStep(double top, int ticks);

// The start of a chart: the page, white, with its title and the line below it (both escaped).
std::string chartOpening(const ChartFrame& frame, const std::string& title,
                         const std::string& subtitle);

// The vertical grid lines of a horizontal axis from 0 to `axisTop`, each labelled below the plot.
std::string horizontalAxisGrid(const ChartFrame& frame, double axisTop);

// The plot's border and the horizontal axis's name below it.
std::string plotBorder(const ChartFrame& frame, const std::string& horizontalAxisName);

}  // namespace primesearch::bench
