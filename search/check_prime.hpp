#pragma once

#include <cstdint>

#include "concurrency/channel.hpp"
#include "concurrency/detached_task.hpp"
#include "concurrency/task_pool.hpp"
#include "search/search_observer.hpp"
#include "search/trial_division.hpp"

namespace primesearch {

// The check of one candidate i >= 2, as a task of its own: decides by trial division whether i is
// prime, then hands over exactly one value on chani, i itself if i is prime and 0 if it is not, and
// stays parked in the channel until a receiver takes it. The task ends when the value is taken.
//
// It starts on the thread that starts it (the driver's), runs the first slice of its trial there
// and goes on on the pool. chani, trial, pool and observer (when not null) must outlive the task.
DetachedTask checkPrime(std::int64_t i, Channel& chani, const TrialDivision& trial, TaskPool& pool,
                        SearchObserver* observer = nullptr);

}  // namespace primesearch
