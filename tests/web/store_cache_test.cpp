#include "internal/web/store_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/db/database.h"
#include "internal/db/trace.h"
#include "tests/db/db_testing.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::web {
namespace {

// A reply is built again only after a commit, and only while the trace is off; with it on every
// request reads the store and traces its statements, as it always did.
TEST(StoreCacheTest, KeepsTheReplyUntilTheStoreCommitsWhileTheTraceIsOff) {
  testing::TempDir dir;
  testing::Capture quiet;
  const std::string path = dir.File("cache.db");
  auto database = db::NewDatabase(path);
  ASSERT_TRUE(database);
  StoreCache cache(path);
  int builds = 0;
  auto get = [&] {
    auto body = cache.Get([&]() -> base::Result<std::string> {
      return "reply " + std::to_string(++builds);
    });
    EXPECT_TRUE(body);
    return body ? **body : "";
  };

  EXPECT_EQ(get(), "reply 1");  // the trace is on by default
  EXPECT_EQ(get(), "reply 2");

  db::trace::SetSink(db::trace::Sink::kOff);
  EXPECT_EQ(get(), "reply 3");
  EXPECT_EQ(get(), "reply 3");
  testing::Sql(path, "CREATE TABLE touched (x INTEGER)");
  EXPECT_EQ(get(), "reply 4");
  EXPECT_EQ(get(), "reply 4");
  db::trace::SetSink(db::trace::Sink::kStdout);
  EXPECT_EQ(get(), "reply 5");

  auto failed = cache.Get([]() -> base::Result<std::string> { return base::Fail("no store"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no store");
}

}  // namespace
}  // namespace tunnelsmith::web
