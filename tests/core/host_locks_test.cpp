#include "internal/core/host_locks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::core {
namespace {

using testing::RunProcess;
using testing::TempDir;

// Whether another process could take the lock on `path` right now.
bool FreeForOthers(const std::string& path) {
  return RunProcess({"flock", "--nonblock", path, "true"}).status == 0;
}

TEST(HostLocksTest, AKeyIsHeldAgainstOtherProcessesUntilItsGuardEnds) {
  TempDir dir;
  HostLocks locks(dir.File("db.locks"), "container");
  const std::string path = locks.PathOf("web");
  EXPECT_EQ(path, dir.File("db.locks/container-web.lock"));
  {
    base::Result<HostLocks::Guard> held = locks.Lock("web");
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_FALSE(FreeForOthers(path));
    EXPECT_TRUE(FreeForOthers(locks.PathOf("api")));
  }
  EXPECT_TRUE(FreeForOthers(path));
  EXPECT_EQ(std::filesystem::status(dir.File("db.locks")).permissions(),
            std::filesystem::perms::owner_all);
}

TEST(HostLocksTest, EveryKeyGetsItsOwnFileInsideTheFolder) {
  HostLocks locks("/var/lib/t.db.locks", "container");
  const std::string longKey(300, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"web-1_x", "/var/lib/t.db.locks/container-web-1_x.lock"},
      {"../etc/x y", "/var/lib/t.db.locks/container-%2E%2E%2Fetc%2Fx%20y.lock"},
      {"%41", "/var/lib/t.db.locks/container-%2541.lock"},
      {"", "/var/lib/t.db.locks/container-.lock"},
  };
  for (const auto& [key, path] : cases) EXPECT_EQ(locks.PathOf(key), path) << key;
  // A long key keeps its start and a hash of the whole, within the file name limit.
  const std::string name = std::filesystem::path(locks.PathOf(longKey)).filename();
  EXPECT_LE(name.size(), 255u);
  EXPECT_NE(locks.PathOf(longKey), locks.PathOf(longKey + "b"));
  EXPECT_EQ(HostLocks("", "container").PathOf("web"), "");
}

TEST(HostLocksTest, LockFolderBesideTheDatabaseFile) {
  EXPECT_EQ(LockDirectoryOf("/var/lib/tunnelsmith/t.db"), "/var/lib/tunnelsmith/t.db.locks");
  EXPECT_EQ(LockDirectoryOf("t.db"), "t.db.locks");
  EXPECT_EQ(LockDirectoryOf(":memory:"), "");
  EXPECT_EQ(LockDirectoryOf("file::memory:?cache=shared"), "");
}

TEST(HostLocksTest, AFolderThatCannotBeMadeIsAnError) {
  TempDir dir;
  const std::string file = dir.Write("plain", "");
  HostLocks locks(file + "/locks", "container");
  base::Result<HostLocks::Guard> held = locks.Lock("web");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            "failed to lock web: mkdir " + file + "/locks: not a directory");
  // Nothing stays held in this process either: a second try fails the same way instead of
  // waiting for the first.
  EXPECT_FALSE(locks.Lock("web"));
}

}  // namespace
}  // namespace tunnelsmith::core
