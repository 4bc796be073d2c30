// primesearch-bench: the search of primesearch at any limit, for measuring machines. Standard
// output is byte for byte what primesearch would print for that limit; the report goes to standard
// error and, on request, to a JSON file. Every run's list is checked by a sieve.

#include "bench_tool/bench_main.hpp"

int main(int argc, char** argv) { return primesearch::bench::benchMain(argc, argv); }
