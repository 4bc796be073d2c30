#include "concurrency/scheduling.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <thread>

#if __has_include(<linux/sched.h>)
#include <linux/sched.h>
#endif

namespace primesearch {

std::size_t affinityProcessors() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) {
      return static_cast<std::size_t>(count);
    }
  }
  const unsigned reported = std::thread::hardware_concurrency();
  return reported > 0 ? reported : 1;
}

UsableProcessors findUsableProcessors() {
  return usableProcessors(affinityProcessors(), readCpuQuota());
}

std::size_t availableProcessors() noexcept {
  try {
    return findUsableProcessors().count;
  } catch (const std::exception&) {
    return affinityProcessors();
  }
}

namespace {

// The first version of the kernel's struct sched_attr, which every kernel with sched_setattr(2)
// takes. (The C library has no wrapper, and the kernel's header for it clashes with <sched.h>.)
struct SchedAttributes {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};
static_assert(sizeof(SchedAttributes) == 48);

// Kernel headers older than Linux 5.3 lack the flag; the kernel's value has not changed since.
#if defined(SCHED_FLAG_KEEP_POLICY)
constexpr std::uint64_t kKeepPolicy = SCHED_FLAG_KEEP_POLICY;
#else
constexpr std::uint64_t kKeepPolicy = 0x08;
#endif

}  // namespace

void preferShortTimeSlices() noexcept {
  constexpr std::uint64_t kSliceNanoseconds = 100'000;  // the shortest the kernel grants
  if (sched_getscheduler(0) != SCHED_OTHER) {
    return;  // a policy the user chose (batch, idle, real-time) stays as it is
  }
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno != 0) {
    return;
  }
  SchedAttributes attributes{};
  attributes.size = sizeof attributes;
  attributes.sched_policy = SCHED_OTHER;
  attributes.sched_flags = kKeepPolicy;
  attributes.sched_nice = nice;  // the call sets the nice value too: keep the one it has
  attributes.sched_runtime = kSliceNanoseconds;
  // A kernel that does not know the request refuses it or ignores it; either leaves the thread
  // as it was.
#if defined(SYS_sched_setattr)
  (void)syscall(SYS_sched_setattr, 0, &attributes, 0U);
#endif
}

bool pinThisThread(int processor) noexcept {
  if (processor < 0 || processor >= CPU_SETSIZE) {
    return false;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<std::size_t>(processor), &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

ProcessorPin::ProcessorPin(int processor) noexcept {
  CPU_ZERO(&before_);
  if (sched_getaffinity(0, sizeof before_, &before_) == 0) {
    pinned_ = pinThisThread(processor);
  }
}

ProcessorPin::~ProcessorPin() {
  if (pinned_) {
    (void)sched_setaffinity(0, sizeof before_, &before_);
  }
}

}  // namespace primesearch
