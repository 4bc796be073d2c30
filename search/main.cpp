/*
 * Refuses any argument; otherwise the search's result becomes the exit status.
 */
#include <cstdio>

#include "search/program.hpp"

int main(int argc, char** /*argv*/) {
  if (argc > 1) {
    std::fputs(
        "usage: primesearch (takes no arguments; primesearch-bench --help runs other sizes)\n",
        stderr);
    // Distinct from runSearchProgram()'s 1 for a failed run.
    return 2;
  }
  return primesearch::runSearchProgram("primesearch");
}
