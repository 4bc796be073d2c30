/*
 * Turns the first SIGINT or SIGTERM into a request to stop the running search, and lets a second
 * end the process. The handler and StopOnInterrupt meet in two atomics, the recorder now running
 * and the signal caught, so a signal counts even between searches.
 */
#include "measure/interruption.hpp"

#include <atomic>
#include <csignal>

#include "report/report_file.hpp"

namespace primesearch::measure {

namespace {

// Read by every thread, written by the handler: lock-free, so safe there.
std::atomic<SearchRecorder*> runningRecorder{nullptr};
std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<SearchRecorder*>::is_always_lock_free);

extern "C" void onInterrupt(int signal) {
  if (caughtSignal.exchange(signal) != 0) {
    ReportFile::removeTemporariesNow();
    // The signal is blocked while its handler runs, so the raise takes effect on return, by the
    // default action.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  if (SearchRecorder* recorder = runningRecorder.load()) {
    recorder->stop.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

void catchInterrupts() {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction interrupt {};
    interrupt.sa_handler = onInterrupt;
    sigemptyset(&interrupt.sa_mask);
    sigaction(signal, &interrupt, nullptr);
  }
}

int interruptingSignal() noexcept { return caughtSignal.load(); }

StopOnInterrupt::StopOnInterrupt(SearchRecorder& recorder) noexcept {
  runningRecorder.store(&recorder);
  // Checked after the recorder is published: a signal before the store is seen here, a later one
  // by the handler. The other order would leave a gap.
  if (caughtSignal.load() != 0) {
    recorder.stop.store(true);
  }
}

StopOnInterrupt::~StopOnInterrupt() { runningRecorder.store(nullptr); }

}  // namespace primesearch::measure
