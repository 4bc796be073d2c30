#pragma once

namespace primesearch::bench {

// The whole of primesearch-bench, from its command line to its exit status.
int benchMain(int argc, char** argv);

}  // namespace primesearch::bench
