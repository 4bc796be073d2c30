// primesearch-bench for the tests of interruption: the same program, but that it signals itself at
// the moment of a save that PRIMESEARCH_TEST_SIGNAL_AT names, "moment", "moment:fraction" or
// "moment:fraction:signal" (save-start, save-middle when half the primes are written, renamed
// before the folder is flushed), once the state saved has come at least that fraction of the way
// to the limit; the signal is SIGKILL unless given, and comes once.

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench_tool/bench_main.hpp"
#include "report/checkpoint.hpp"

namespace primesearch::measure {

void atSaveMoment(SaveMoment moment, std::int64_t next, std::int64_t limit) noexcept {
  static bool signalled = false;
  const char* asked = std::getenv("PRIMESEARCH_TEST_SIGNAL_AT");
  if (asked == nullptr || signalled) {
    return;
  }
  const std::string_view names[] = {"save-start", "save-middle", "renamed"};
  const std::string_view text = asked;
  const std::size_t colon = text.find(':');
  if (text.substr(0, colon) != names[static_cast<int>(moment)]) {
    return;
  }
  const std::string rest =
      colon == std::string_view::npos ? "" : std::string(text.substr(colon + 1));
  const std::size_t second = rest.find(':');
  const double fraction = rest.empty() ? 0 : std::atof(rest.substr(0, second).c_str());
  const int signal = second == std::string::npos ? SIGKILL : std::atoi(rest.c_str() + second + 1);
  if (static_cast<double>(next) >= fraction * static_cast<double>(limit)) {
    signalled = true;
    std::raise(signal);
  }
}

}  // namespace primesearch::measure

int main(int argc, char** argv) { return primesearch::bench::benchMain(argc, argv); }
