/*
 * Holds one pointer to the current activity's text for the whole process, which doing() replaces
 * and outOfMemory() prints from whichever thread ran out before it ends the process.
 */
#include "bench_tool/activity.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string_view>

#include "bench_tool/bench_program.hpp"
#include "report/report_file.hpp"
#include "search/output.hpp"

namespace primesearch::bench {

namespace {

std::atomic<const char*> currentActivity{"starting"};
static_assert(std::atomic<const char*>::is_always_lock_free);

}  // namespace

void doing(const char* activity) noexcept { currentActivity.store(activity); }

void outOfMemory() noexcept {
  // On the stack, because the heap may have nothing left to give.
  char line[256];
  const int length =
      std::snprintf(line, sizeof line, "%.*s: out of memory while %s\n",
                    static_cast<int>(kProgram.size()), kProgram.data(), currentActivity.load());
  OutputWriter(STDERR_FILENO, OutputWriter::OnBrokenPipe::kFail)
      .write(std::string_view(line, static_cast<std::size_t>(length)));
  measure::ReportFile::removeTemporariesNow();
  // Runs no destructors or atexit handlers, hence the explicit removal above.
  _exit(1);
}

}  // namespace primesearch::bench
