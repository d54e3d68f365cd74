// The checker thread of serve: a round right after Start, rounds one after another, and Stop
// ending a round that only ends when it is told to.
#include "internal/health/checker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace tunnelsmith::health {
namespace {

TEST(CheckerTest, ConcurrentStopEndsARoundInProgress) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  int rounds = 0;
  bool inRound = false;
  bool overlapped = false;
  // Each round waits for the stop flag, as probes do; the interval is long, so a second round
  // can only come from a fault.
  Checker checker(
      std::chrono::hours(1),
      [&] {
        {
          std::lock_guard lock(mu);
          overlapped = overlapped || inRound;
          inRound = true;
          ++rounds;
        }
        cv.notify_all();
        while (!stop) std::this_thread::yield();
        std::lock_guard lock(mu);
        inRound = false;
      },
      stop);
  checker.Start();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return rounds == 1; });  // the first round comes without waiting
  }
  checker.Stop();
  EXPECT_EQ(rounds, 1);
  EXPECT_FALSE(inRound);
  EXPECT_FALSE(overlapped);
}

TEST(CheckerTest, ConcurrentRoundsFollowEachOtherAndNeverOverlap) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  int rounds = 0;
  int running = 0;
  bool overlapped = false;
  Checker checker(
      std::chrono::milliseconds(1),
      [&] {
        std::unique_lock lock(mu);
        overlapped = overlapped || running > 0;
        ++running;
        ++rounds;
        lock.unlock();
        cv.notify_all();
        lock.lock();
        --running;
      },
      stop);
  checker.Start();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return rounds >= 5; });
  }
  checker.Stop();
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace tunnelsmith::health
