#include "internal/core/keyed_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tunnelsmith::core {
namespace {

using testing::TempDir;

// Two instances on one folder stand for two processes: only the lock files keep them apart. Any
// key makes a plain file name inside the folder, and nothing is left there afterwards.
TEST(KeyedLockTest, ConcurrentHoldersOfOneKeyInSeparateInstancesTakeTurnsForAnyKey) {
  TempDir dir;
  const std::string folder = dir.File("db.locks");
  KeyedLock first(folder, "container-");
  KeyedLock second(folder, "container-");
  for (const std::string& key :
       std::vector<std::string>{"web", "../../etc/passwd", "a/b", "", std::string(300, 'x')}) {
    SCOPED_TRACE(key);
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          KeyedLock& locks = t % 2 == 0 ? first : second;
          for (int i = 0; i < 5; ++i) {
            auto guard = locks.Lock(key);
            ASSERT_TRUE(guard) << guard.error().message();
            if (++holders != 1) ++overlaps;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --holders;
          }
        });
      }
    }
    EXPECT_EQ(overlaps, 0);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(KeyedLockTest, ReportsAFolderThatCannotBeMade) {
  TempDir dir;
  const std::string file = dir.Write("db", "");
  auto guard = KeyedLock(file + "/x.locks", "service-").Lock("web");
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(), "mkdir " + file + "/x.locks: not a directory");
}

}  // namespace
}  // namespace tunnelsmith::core
