#include "internal/core/port_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "tests/db/db_testing.h"

namespace tunnelsmith::core {
namespace {

using testing::Capture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Sql;
using testing::TempDir;

class PortAllocatorTest : public ::testing::Test {
 protected:
  // A pool of the ports first..last, all free; `used` ports taken by "old".
  void Fill(int64_t first, int64_t last, const std::vector<int64_t>& used = {}) {
    auto database = db::NewDatabase(path_);
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_TRUE(database->InitPortPool(first, last, {}));
    for (int64_t port : used) {
      Sql(path_, "UPDATE ports SET status = 'used', service_name = 'old' WHERE port = " +
                     std::to_string(port));
    }
    pool_ = NewPortPool(*database);
    capture_.TakeSql();
  }

  // The statements since the last call, times written as <time>, locations checked.
  std::vector<std::string> Traced() {
    static const std::regex kTime(R"("\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,3})?")");
    const auto entries = capture_.Entries();
    std::vector<std::string> out;
    for (size_t i = seen_; i < entries.size(); ++i) {
      EXPECT_THAT(entries[i].location, ::testing::StartsWith("internal/core/port_pool.cpp:"));
      std::string shown = std::regex_replace(entries[i].sql, kTime, "<time>");
      if (entries[i].kind == "error") shown += " -> " + entries[i].error;
      out.push_back(shown);
    }
    seen_ = entries.size();
    return out;
  }

  std::vector<std::string> Rows() {
    return Sql(path_,
               "SELECT port, status, service_name, container_name, domain FROM ports ORDER BY id");
  }

  TempDir dir_;
  std::string path_ = dir_.File("pool.db");
  Capture capture_;
  std::unique_ptr<PortPool> pool_;
  size_t seen_ = 0;
};

TEST_F(PortAllocatorTest, AllocatesTheLowestFreePortAndReusesAReleasedOne) {
  Fill(10000, 10002, {10000});
  seen_ = capture_.Entries().size();

  EXPECT_EQ(pool_->AllocatePort("web", "box", "web.example.com"), 10001);
  EXPECT_THAT(Traced(),
              ElementsAre("SELECT * FROM `ports` WHERE status = \"free\" ORDER BY port "
                          "ASC,`ports`.`id` LIMIT 1",
                          "UPDATE `ports` SET `port`=10001,`status`=\"used\",`service_name`="
                          "\"web\",`container_name`=\"box\",`domain`=\"web.example.com\","
                          "`created_at`=<time>,`updated_at`=<time> WHERE `id` = 2"));

  ASSERT_TRUE(pool_->ReleasePort(10000));
  EXPECT_THAT(Traced(), ElementsAre("UPDATE `ports` SET `container_name`=\"\",`domain`=\"\","
                                    "`service_name`=\"\",`status`=\"free\",`updated_at`=<time> "
                                    "WHERE port = 10000"));
  EXPECT_EQ(pool_->AllocatePort("api", "box", "api.example.com"), 10000);
  EXPECT_EQ(pool_->AllocatePort("", "", ""), 10002);
  EXPECT_THAT(Rows(), ElementsAre("10000|used|api|box|api.example.com",
                                  "10001|used|web|box|web.example.com", "10002|used|||"));
}

TEST_F(PortAllocatorTest, NoFreePortTakesNothing) {
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty pool" : "all used");
    path_ = dir_.File(empty ? "empty.db" : "full.db");
    if (empty) {
      Fill(1, 0);
    } else {
      Fill(10000, 10001, {10000, 10001});
    }
    seen_ = capture_.Entries().size();
    const auto before = Rows();
    auto port = pool_->AllocatePort("web", "box", "web.example.com");
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().message(), "no free ports available");
    EXPECT_THAT(Traced(), ElementsAre("SELECT * FROM `ports` WHERE status = \"free\" ORDER BY "
                                      "port ASC,`ports`.`id` LIMIT 1 -> record not found"));
    EXPECT_EQ(Rows(), before);
  }
}

TEST_F(PortAllocatorTest, ReleaseFreesAnyStatusAndRefusesAnUnknownPort) {
  Fill(10000, 10002, {10000});
  Sql(path_, "UPDATE ports SET status = 'reserved' WHERE port = 10002");
  for (int64_t port : {10000, 10001, 10002}) EXPECT_TRUE(pool_->ReleasePort(port)) << port;
  EXPECT_THAT(Rows(), ElementsAre("10000|free|||", "10001|free|||", "10002|free|||"));

  auto missing = pool_->ReleasePort(9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "port 9 not found");
}

// A release by service frees the port only while its record still names that service.
TEST_F(PortAllocatorTest, ReleaseByServiceLeavesAPortThatIsNoLongerItsOwn) {
  Fill(10000, 10003, {10000, 10001});
  Sql(path_, "UPDATE ports SET status = 'reserved' WHERE port = 10003");
  seen_ = capture_.Entries().size();
  ASSERT_TRUE(pool_->ReleasePort(10000, "old"));
  EXPECT_THAT(Traced(), ElementsAre("UPDATE `ports` SET `container_name`=\"\",`domain`=\"\","
                                    "`service_name`=\"\",`status`=\"free\",`updated_at`=<time> "
                                    "WHERE port = 10000 AND service_name = \"old\""));
  struct Case {
    int64_t port;
    std::string error;
  } cases[] = {
      {10001, "port 10001 is no longer held by web: it is used by old"},
      {10000, "port 10000 is no longer held by web: it is free"},
      {10003, "port 10003 is no longer held by web: it is reserved"},
      {9, "port 9 not found"},
  };
  for (const Case& c : cases) {
    auto released = pool_->ReleasePort(c.port, "web");
    ASSERT_FALSE(released) << c.port;
    EXPECT_EQ(released.error().message(), c.error);
  }
  EXPECT_THAT(Rows(), ElementsAre("10000|free|||", "10001|used|old||", "10002|free|||",
                                  "10003|reserved|||"));
}

TEST_F(PortAllocatorTest, ListsWithFilterLimitAndOffset) {
  Fill(10000, 10999, {10003, 10500, 10998});
  seen_ = capture_.Entries().size();
  auto numbers = [](const std::vector<db::Port>& ports) {
    std::vector<int64_t> out;
    for (const db::Port& p : ports) out.push_back(p.Port);
    return out;
  };
  auto range = [](int64_t first, int64_t count) {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < count; ++i) out.push_back(first + i);
    return out;
  };
  struct Case {
    std::string status;
    int64_t limit, offset;
    std::vector<int64_t> ports;
    std::string sql;
  };
  const Case cases[] = {
      {"", 100, 0, range(10000, 100), "SELECT * FROM `ports` ORDER BY port ASC LIMIT 100"},
      {"", 10, 20, range(10020, 10), "SELECT * FROM `ports` ORDER BY port ASC LIMIT 10 OFFSET 20"},
      {"used",
       0,
       5,
       {10003, 10500, 10998},
       "SELECT * FROM `ports` WHERE status = \"used\" ORDER BY port ASC"},
      {"used",
       -1,
       -1,
       {10003, 10500, 10998},
       "SELECT * FROM `ports` WHERE status = \"used\" ORDER BY port ASC"},
      {"reserved",
       10,
       0,
       {},
       "SELECT * FROM `ports` WHERE status = \"reserved\" ORDER BY port "
       "ASC LIMIT 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto ports = pool_->ListPorts(c.status, c.limit, c.offset);
    ASSERT_TRUE(ports) << ports.error().message();
    EXPECT_THAT(numbers(*ports), ElementsAreArray(c.ports));
    EXPECT_THAT(Traced(), ElementsAre(c.sql));
  }
}

TEST_F(PortAllocatorTest, ConcurrentAllocationsTakeDistinctPorts) {
  constexpr int kThreads = 8;
  Fill(10000, 10000 + kThreads - 1);
  std::vector<base::Result<int64_t>> taken(kThreads, base::Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        taken[i] = pool_->AllocatePort("s" + std::to_string(i), "box", "s.example.com");
      });
    }
  }
  std::set<int64_t> ports;
  for (const auto& port : taken) {
    ASSERT_TRUE(port) << port.error().message();
    ports.insert(*port);
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(*ports.begin(), 10000);
  EXPECT_EQ(*ports.rbegin(), 10000 + kThreads - 1);
}

}  // namespace
}  // namespace tunnelsmith::core
