#include "concurrency/task_pool.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "concurrency/detached_task.hpp"

namespace primesearch {
namespace {

using namespace std::chrono_literals;

DetachedTask countRun(std::atomic<int>& runs) {
  runs.fetch_add(1, std::memory_order_relaxed);
  co_return;
}

bool waitFor(const std::atomic<int>& value, int expected) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (value.load() != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100us);
  }
  return value.load() == expected;
}

TEST(TaskPoolTest, RunsEveryTaskStarted) {
  for (const std::size_t workers : {1U, 3U, 8U}) {
    std::atomic<int> runs{0};
    TaskPool pool(workers);
    EXPECT_EQ(workers, pool.workerCount());
    constexpr int kTasks = 5000;  // more than the queue holds, so start() must also wait for room
    for (int task = 0; task < kTasks; ++task) {
      pool.start(countRun(runs));
    }
    EXPECT_TRUE(waitFor(runs, kTasks)) << workers << " workers ran " << runs.load();
  }
}

TEST(TaskPoolTest, WakesWorkersThatHaveGoneToSleep) {
  std::atomic<int> runs{0};
  TaskPool pool(2);
  for (int round = 1; round <= 3; ++round) {
    std::this_thread::sleep_for(20ms);  // far longer than a worker spins before it sleeps
    pool.start(countRun(runs));
    EXPECT_TRUE(waitFor(runs, round));
  }
}

// The frame of a task that never started holds only its parameters; `token` shows when it goes.
DetachedTask holdToken([[maybe_unused]] std::shared_ptr<int> token, std::atomic<int>& runs) {
  runs.fetch_add(1);
  co_return;
}

TEST(TaskPoolTest, DestroysTasksThatNeverStarted) {
  std::atomic<int> runs{0};
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  {
    TaskPool pool(0);
    pool.start(holdToken(std::move(token), runs));
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(0, runs.load());
}

// Runs `slices` slices, awaiting schedule() before each, and records the thread of each.
DetachedTask runSlices(TaskPool& pool, int slices, std::vector<std::thread::id>& threads,
                       std::atomic<int>& done) {
  for (int slice = 0; slice < slices; ++slice) {
    co_await pool.schedule();
    threads.push_back(std::this_thread::get_id());
  }
  done.fetch_add(1);
}

TEST(TaskPoolTest, AScheduledTaskGivesTheOwnersThreadBackAfterEachSlice) {
  TaskPool pool(0);
  std::vector<std::thread::id> threads;
  std::atomic<int> done{0};
  runSlices(pool, 3, threads, done).start();  // runs up to its first schedule() and is queued
  EXPECT_TRUE(threads.empty());
  for (std::size_t slice = 1; slice <= 3; ++slice) {
    // Without workers none is ever looking for work, so the owner helps as it runs.
    ASSERT_TRUE(slice == 2 ? pool.helpWithQueuedTask() : pool.runQueuedTask());
    EXPECT_EQ(slice, threads.size());
  }
  EXPECT_EQ(1, done.load());
  EXPECT_FALSE(pool.runQueuedTask());
  EXPECT_FALSE(pool.helpWithQueuedTask());
  for (const std::thread::id thread : threads) {
    EXPECT_EQ(std::this_thread::get_id(), thread);
  }
}

TEST(TaskPoolTest, AScheduledTaskRunsToItsEndOnAWorker) {
  TaskPool pool(1);
  std::vector<std::thread::id> threads;
  std::atomic<int> done{0};
  runSlices(pool, 3, threads, done).start();
  ASSERT_TRUE(waitFor(done, 1));
  ASSERT_EQ(3U, threads.size());
  EXPECT_NE(std::this_thread::get_id(), threads[0]);
  EXPECT_EQ(threads[0], threads[1]);  // on a worker, schedule() goes on at once
  EXPECT_EQ(threads[0], threads[2]);
}

// Work cut into `parts` parts, each of which records the thread it ran on. A part split off just
// before the offer's withdrawal runs after it, on the thread that split it: the work waits for its
// parts to have run before it goes, as a check's trial waits for its last part.
class CountedWork final : public SharedWork {
 public:
  explicit CountedWork(int parts) : left_(parts) {}
  CountedWork(const CountedWork&) = delete;
  CountedWork& operator=(const CountedWork&) = delete;
  ~CountedWork() { EXPECT_TRUE(waitFor(ran_, made_.load())) << "a part never ran"; }

  std::coroutine_handle<> split(Piece piece) noexcept override {
    splitting_.fetch_add(1);
    EXPECT_FALSE(withdrawn_.load()) << "split after the offer was withdrawn";
    lastPiece_ = piece;
    std::coroutine_handle<> part;
    if (left_.load() > 0) {
      left_.fetch_sub(1);
      made_.fetch_add(1);
      part = runPart(*this).release();
    }
    splitting_.fetch_sub(1);
    return part;
  }

  static DetachedTask runPart(CountedWork& work) {
    {
      const std::lock_guard lock(work.mutex_);
      work.threads_.push_back(std::this_thread::get_id());
    }
    // The last touch of the work: once every part has counted itself, it may go.
    work.ran_.fetch_add(1);
    co_return;
  }

  std::atomic<int> left_;
  std::atomic<int> made_{0};
  std::atomic<int> ran_{0};
  std::atomic<int> splitting_{0};
  std::atomic<bool> withdrawn_{false};
  std::atomic<Piece> lastPiece_{Piece::kHalf};
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

// Offers the work from a worker, waits until its parts have run (or a bound passed) and withdraws.
DetachedTask offerFromWorker(TaskPool& pool, CountedWork& work, int parts,
                             std::thread::id& offeredOn, std::atomic<int>& done) {
  co_await pool.schedule();
  offeredOn = std::this_thread::get_id();
  pool.offer(work, 1);
  waitFor(work.ran_, parts);
  pool.withdraw();
  EXPECT_EQ(0, work.splitting_.load()) << "withdraw() returned during a split";
  work.withdrawn_ = true;
  done.fetch_add(1);
}

TEST(TaskPoolTest, IdleWorkersRunThePartsOfOfferedWork) {
  constexpr int kParts = 200;
  for (const std::size_t workers : {2U, 5U}) {
    TaskPool pool(workers);
    CountedWork work(kParts);
    std::thread::id offeredOn;
    std::atomic<int> done{0};
    // The workers go to sleep first: the offer wakes them.
    std::this_thread::sleep_for(20ms);
    pool.start(offerFromWorker(pool, work, kParts, offeredOn, done));
    ASSERT_TRUE(waitFor(done, 1));
    EXPECT_EQ(kParts, work.ran_.load());
    std::this_thread::sleep_for(5ms);  // time for a late split, were one still possible
    const std::lock_guard lock(work.mutex_);
    for (const std::thread::id thread : work.threads_) {
      EXPECT_NE(offeredOn, thread);  // the worker that offered is busy with its own task
      EXPECT_NE(std::this_thread::get_id(), thread);  // only workers split
    }
  }
}

// Offers the work from a worker with the size given until `release` is set, so that the worker
// stays busy meanwhile; not before every worker of the pool runs one of these (`running` counts
// them), since an idle worker would split the first offer.
DetachedTask offerUntilReleased(TaskPool& pool, CountedWork& work, std::int64_t size,
                                std::atomic<std::size_t>& running, std::atomic<int>& offered,
                                const std::atomic<bool>& release, std::atomic<int>& done) {
  co_await pool.schedule();
  running.fetch_add(1);
  while (running.load() < pool.workerCount()) {
    std::this_thread::yield();
  }
  pool.offer(work, size);
  offered.fetch_add(1);
  while (!release.load()) {
    std::this_thread::yield();
  }
  pool.withdraw();
  work.withdrawn_ = true;
  done.fetch_add(1);
}

TEST(TaskPoolTest, TheOwnerTakesTheSmallestPieceOfTheLargestOffer) {
  // Every worker is busy offering, so the owner is the only thread that splits.
  TaskPool pool(2);
  CountedWork small(10);
  CountedWork large(10);
  std::atomic<std::size_t> running{0};
  std::atomic<int> offered{0};
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  EXPECT_FALSE(pool.runOfferedWork()) << "nothing is offered yet";
  pool.start(offerUntilReleased(pool, small, 100, running, offered, release, done));
  pool.start(offerUntilReleased(pool, large, 1000, running, offered, release, done));
  ASSERT_TRUE(waitFor(offered, 2));

  ASSERT_TRUE(pool.runOfferedWork());
  EXPECT_EQ(1, large.ran_.load());
  EXPECT_EQ(0, small.ran_.load());
  EXPECT_EQ(SharedWork::Piece::kSmallest, large.lastPiece_.load());
  {
    const std::lock_guard lock(large.mutex_);
    ASSERT_EQ(1U, large.threads_.size());
    EXPECT_EQ(std::this_thread::get_id(), large.threads_.front());  // run at once, where split
  }
  // An offer whose work has nothing left is passed over for the next largest.
  large.left_ = 0;
  ASSERT_TRUE(pool.runOfferedWork());
  EXPECT_EQ(1, small.ran_.load());

  release = true;
  ASSERT_TRUE(waitFor(done, 2));
  EXPECT_FALSE(pool.runOfferedWork()) << "both offers were withdrawn";
}

TEST(TaskPoolTest, AvailableProcessorsFollowsTheAffinityMask) {
  std::size_t seen = 0;
  std::thread pinned([&seen] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
    cpu_set_t one;
    CPU_ZERO(&one);
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));
    seen = availableProcessors();
  });
  pinned.join();
  EXPECT_EQ(1U, seen);
}

TEST(TaskPoolTest, EachWorkerRunsTheStartHookOnItsOwnThreadAndCanBePinnedThere) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
  std::vector<int> processors;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      processors.push_back(static_cast<int>(cpu));
    }
  }
  constexpr std::size_t kWorkers = 3;
  // Worker n goes to the last processor allowed but n - 1, so that with more than one processor
  // no worker stays where it would have been anyway.
  auto target = [&processors](std::size_t number) {
    return processors[(processors.size() - number % processors.size()) % processors.size()];
  };
  std::mutex mutex;
  std::vector<std::pair<std::size_t, pid_t>> started;
  std::vector<bool> pinned;
  std::atomic<int> hooks{0};
  {
    TaskPool pool(kWorkers, [&](std::size_t number) {
      const bool done = pinThisThread(target(number));
      const std::lock_guard lock(mutex);
      started.emplace_back(number, gettid());
      pinned.push_back(done);
      hooks.fetch_add(1);
    });
    ASSERT_TRUE(waitFor(hooks, static_cast<int>(kWorkers)));
    // Each worker's affinity as the system reports it from outside the thread.
    const std::lock_guard lock(mutex);
    std::vector<std::size_t> numbers;
    for (std::size_t index = 0; index < started.size(); ++index) {
      const auto [number, thread] = started[index];
      numbers.push_back(number);
      EXPECT_TRUE(pinned[index]);
      EXPECT_NE(gettid(), thread);
      cpu_set_t mask;
      CPU_ZERO(&mask);
      ASSERT_EQ(0, sched_getaffinity(thread, sizeof(mask), &mask));
      EXPECT_EQ(1, CPU_COUNT(&mask)) << "worker " << number;
      EXPECT_TRUE(CPU_ISSET(static_cast<std::size_t>(target(number)), &mask))
          << "worker " << number;
    }
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ((std::vector<std::size_t>{1, 2, 3}), numbers);
  }
  // The owner's thread keeps what it had.
  cpu_set_t after;
  CPU_ZERO(&after);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(after), &after));
  EXPECT_TRUE(CPU_EQUAL(&allowed, &after));
}

TEST(TaskPoolTest, AProcessorPinHoldsForItsScopeAndThenGivesTheMaskBack) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
  int last = -1;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    last = CPU_ISSET(cpu, &allowed) ? static_cast<int>(cpu) : last;
  }
  {
    const ProcessorPin pin(last);
    EXPECT_TRUE(pin.pinned());
    EXPECT_EQ(last, sched_getcpu());
    EXPECT_EQ(1U, availableProcessors());
  }
  cpu_set_t after;
  CPU_ZERO(&after);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(after), &after));
  EXPECT_TRUE(CPU_EQUAL(&allowed, &after));
  const ProcessorPin refused(CPU_SETSIZE + 5);
  EXPECT_FALSE(refused.pinned());
}

}  // namespace
}  // namespace primesearch
