/*
 * Builds the pieces of SVG text that the charts put together: the opening, the grid of the
 * horizontal axis and the border. Each function returns a string and keeps no state, and the
 * caller sets the order. SVG paints later elements over earlier ones, so the opening with its
 * white background has to come first. The closing svg tag is left to the caller.
 */
#include "bench_tool/reports/svg.hpp"

#include <fmt/format.h>

#include <cmath>

namespace primesearch::bench {

std::string escapeXml(const std::string& text) {
  std::string escaped;
  // The input is read once and the result built apart from it, so the ampersand of a new entity is
  // not escaped again: "a<b" becomes "a&lt;b". Apostrophes stay as they are, so the result suits
  // element text and attributes in double quotes.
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

// Needs `top` and `ticks` above zero: a top of 0 gives a step of 0, and a loop adding it would not
// advance. For a top of 30 and 8 ticks, raw is 3.75 and power 1, so the step is 5.
double tickStep(double top, int ticks) {
  const double raw = top / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double multiple : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= multiple * power) {
      return multiple * power;
    }
  }
  // Catches a raw step that rounding in log10 or pow leaves just above ten times the power.
  return 10 * power;
}

std::string chartOpening(const ChartFrame& frame, const std::string& title,
                         const std::string& subtitle) {
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} "
      "{1}\" font-family=\"sans-serif\" font-size=\"13\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      "<text x=\"{2}\" y=\"28\" text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\">"
      "{3}</text>\n"
      "<text x=\"{2}\" y=\"48\" text-anchor=\"middle\">{4}</text>\n",
      frame.width, frame.height, frame.width / 2, escapeXml(title), escapeXml(subtitle));
}

std::string horizontalAxisGrid(const ChartFrame& frame, double axisTop) {
  std::string svg;
  const double step = tickStep(axisTop, 8);
  // The tick is a running sum and can land slightly above axisTop through rounding; the small
  // allowance keeps the last line from being lost.
  for (double tick = 0; tick <= axisTop + 1e-9; tick += step) {
    svg += fmt::format(
        "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" stroke=\"#e0e0e0\"/>\n"
        "<text x=\"{0:.1f}\" y=\"{3:.1f}\" text-anchor=\"middle\">{4:g}</text>\n",
        frame.x(tick, axisTop), frame.top, frame.top + frame.plotHeight(),
        frame.top + frame.plotHeight() + 18, tick);
  }
  return svg;
}

std::string plotBorder(const ChartFrame& frame, const std::string& horizontalAxisName) {
  return fmt::format(
      "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n"
      "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n",
      frame.left, frame.top, frame.plotWidth(), frame.plotHeight(),
      frame.left + frame.plotWidth() / 2, frame.height - 22, escapeXml(horizontalAxisName));
}

}  // namespace primesearch::bench
