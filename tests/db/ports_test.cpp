/*
 * Runs the filling of the port pool and the counting of its ports against a real database file in
 * a temporary directory. The fixture opens the store with its trace and log captured; a test then
 * calls InitPortPool or GetPortStats and compares up to three views of the outcome: the statements
 * sent, the rows as a separate SQLite connection reads them, and the log text. Asking for the
 * statements advances a mark, so where a test does so matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/db/database.h"
#include "tests/db/db_testing.h"

namespace tunnelsmith::db {
namespace {

using testing::Capture;
using ::testing::ElementsAre;
using testing::Sql;
using testing::TempDir;

// Members are built in the order they are declared and destroyed in reverse. The directory has to
// exist before path_ is made from it, and the capture outlives the database, so the opening
// statements land in the capture file.
class PortPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = NewDatabase(path_);
    ASSERT_TRUE(database) << database.error().message();
    database_ = std::move(*database);
    capture_.TakeSql();
  }

  // Each traced statement in short: counts as they are, inserts as "insert N" with their
  // number of value lists, errors marked.
  std::vector<std::string> Statements() {
    std::vector<std::string> out;
    // Entries() parses the trace from its beginning on each call, so seen_ is an index into the
    // whole list, not into the new part.
    const auto entries = capture_.Entries();
    for (size_t i = seen_; i < entries.size(); ++i) {
      const auto& e = entries[i];
      std::string shown = e.sql;
      if (e.sql.starts_with("INSERT INTO `ports`")) {
        // The column list opens one parenthesis and each row of values another: an insert of 50
        // rows has 51, which gives "insert 50". This holds while no stored text contains a
        // parenthesis.
        const auto lists = std::count(e.sql.begin(), e.sql.end(), '(') - 1;
        shown = "insert " + std::to_string(lists);
      }
      out.push_back(e.kind == "error" ? shown + " -> " + e.error : shown);
    }
    seen_ = entries.size();
    return out;
  }

  // Reads through a connection of its own, so the rows shown are committed ones and the read adds
  // no entry to the trace.
  std::vector<std::string> Ports() {
    return Sql(path_, "SELECT port, status FROM ports ORDER BY id");
  }

  TempDir dir_;
  std::string path_ = dir_.File("store.db");
  Capture capture_;
  Database database_;
  // Statements() therefore starts at the tenth entry. TakeSql() keeps a separate mark inside the
  // capture, so the call in SetUp does not move this one.
  size_t seen_ = 9;  // the opening
};

const std::string kCount = "SELECT count(*) FROM `ports`";

TEST_F(PortPoolTest, FillsInBatchesOfAHundred) {
  struct Case {
    int64_t start, end;
    std::vector<std::string> inserts;
    std::string count;
  };
  // Both ends belong to the range: 10000 to 10249 is 250 ports, two full batches and one of 50.
  // The last range crosses zero, and -2, -1, 0 and 1 make four ports.
  const Case cases[] = {
      {10000, 10999, std::vector<std::string>(10, "insert 100"), "1000"},
      {10000, 10249, {"insert 100", "insert 100", "insert 50"}, "250"},
      {10000, 10099, {"insert 100"}, "100"},
      {10000, 10000, {"insert 1"}, "1"},
      {-2, 1, {"insert 4"}, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ASSERT_TRUE(database_.InitPortPool(c.start, c.end, {}));
    std::vector<std::string> expected = {kCount};
    expected.insert(expected.end(), c.inserts.begin(), c.inserts.end());
    EXPECT_EQ(Statements(), expected);
    EXPECT_EQ(
        Sql(path_, "SELECT count(*), min(port), max(port), min(id), max(id) FROM ports"),
        std::vector<std::string>{c.count + "|" + std::to_string(c.start) + "|" +
                                 std::to_string(c.end) + "|" + std::to_string(1) + "|" + c.count});
    // Identifiers follow port order, and every port starts free with empty names.
    EXPECT_EQ(Sql(path_, "SELECT count(*) FROM ports WHERE id - 1 + " + std::to_string(c.start) +
                             " = port AND status = 'free' AND service_name = '' AND domain = ''"),
              std::vector<std::string>{c.count});
    // Emptying ports lets the next case fill again, for a pool with rows is left alone. Clearing
    // sqlite_sequence restarts the numbering; otherwise the second case would begin at identifier
    // 1001 and miss the expected minimum of 1.
    Sql(path_, "DELETE FROM ports; DELETE FROM sqlite_sequence");
  }
  EXPECT_EQ(capture_.Log(),
            "Initializing port pool: 10000-10999\nPort pool initialized: 1000 ports\n"
            "Initializing port pool: 10000-10249\nPort pool initialized: 250 ports\n"
            "Initializing port pool: 10000-10099\nPort pool initialized: 100 ports\n"
            "Initializing port pool: 10000-10000\nPort pool initialized: 1 ports\n"
            "Initializing port pool: -2-1\nPort pool initialized: 4 ports\n");
}

// An end one below the start is accepted as an empty range; two below is refused, as the test of
// bad configurations shows. With no rows stored the count stays 0, so the later call still fills.
TEST_F(PortPoolTest, EmptyRangeStoresNothingAndALaterRunFills) {
  ASSERT_TRUE(database_.InitPortPool(10000, 9999, {}));
  EXPECT_THAT(Statements(), ElementsAre(kCount));
  EXPECT_THAT(Ports(), ElementsAre());
  ASSERT_TRUE(database_.InitPortPool(10000, 10001, {}));
  EXPECT_THAT(Ports(), ElementsAre("10000|free", "10001|free"));
  EXPECT_EQ(capture_.Log(),
            "Initializing port pool: 10000-9999\nPort pool initialized: 0 ports\n"
            "Initializing port pool: 10000-10001\nPort pool initialized: 2 ports\n");
}

TEST_F(PortPoolTest, FilledPoolIsNeverChangedAgain) {
  ASSERT_TRUE(database_.InitPortPool(10000, 10002, {}));
  // Called for its side effect: it moves seen_ past the first fill, so the next check sees the
  // second call alone.
  Statements();
  ASSERT_TRUE(database_.InitPortPool(20000, 20999, {"20000"}));
  EXPECT_THAT(Statements(), ElementsAre(kCount));
  EXPECT_THAT(Ports(), ElementsAre("10000|free", "10001|free", "10002|free"));
  EXPECT_THAT(capture_.Log(), ::testing::EndsWith("Port pool already initialized\n"));
}

TEST_F(PortPoolTest, FailingBatchStoresNothingOfTheRange) {
  // The trigger refuses one port, in the third batch of the large range and in the only batch
  // of the small one.
  Sql(path_,
      "CREATE TRIGGER refuse BEFORE INSERT ON ports WHEN NEW.port IN (10240, 20050) "
      "BEGIN SELECT RAISE(ABORT, 'port refused'); END");
  // The third batch holds 10200 to 10249 and so contains 10240. Two inserts have succeeded by
  // then, and the empty table afterwards shows that they were rolled back with it.
  auto large = database_.InitPortPool(10000, 10249, {});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "failed to initialize port pool: port refused");
  EXPECT_THAT(Statements(),
              ElementsAre(kCount, "insert 100", "insert 100", "insert 50 -> port refused"));
  EXPECT_THAT(Ports(), ElementsAre());

  // The failed run left the count at 0, so this one tries to fill again instead of reporting a
  // filled pool.
  auto small = database_.InitPortPool(20000, 20099, {});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "failed to initialize port pool: port refused");
  EXPECT_THAT(Ports(), ElementsAre());
  EXPECT_EQ(capture_.Log(),
            "Initializing port pool: 10000-10249\nInitializing port pool: 20000-20099\n");
}

TEST_F(PortPoolTest, ReservedEntriesInsideThePoolAreStoredReserved) {
  // Entries are cut to the pool: 9990-10001 reserves 10000 and 10001, 10009-10100 just 10009, and
  // 20000 nothing. Blanks around the numbers are accepted, and naming port 10000 twice does no
  // harm.
  ASSERT_TRUE(database_.InitPortPool(
      10000, 10009,
      {"10000", " 10005 - 10007 ", "9990-10001", "10009-10100", "20000", "10003-10003"}));
  EXPECT_THAT(Ports(),
              ElementsAre("10000|reserved", "10001|reserved", "10002|free", "10003|reserved",
                          "10004|free", "10005|reserved", "10006|reserved", "10007|reserved",
                          "10008|free", "10009|reserved"));
}

TEST_F(PortPoolTest, BadConfigurationFailsBeforeAnythingIsWritten) {
  for (const char* entry :
       {"abc", "", "10-", "-5", "5-", "1-2-3", "+5", "0x10", "99999999999999999999"}) {
    // The valid 10001 in front shows that one bad entry refuses the whole list. The last text of
    // the table is all digits but does not fit a 64-bit integer.
    auto status = database_.InitPortPool(10000, 10009, {"10001", entry});
    ASSERT_FALSE(status) << entry;
    EXPECT_EQ(status.error().message(),
              fmt::format("invalid reserved port entry {:?}: want a port number or a range such as "
                          "20990-20999",
                          entry));
  }
  EXPECT_EQ(database_.InitPortPool(10000, 10009, {"10005-10001"}).error().message(),
            "invalid reserved port entry \"10005-10001\": the range ends before it starts");
  EXPECT_EQ(database_.InitPortPool(10000, 9998, {}).error().message(),
            "invalid port range 10000-9998: the end port is below the start port");
  EXPECT_THAT(Ports(), ElementsAre());
  EXPECT_EQ(capture_.Log(), "");
}

TEST_F(PortPoolTest, StatsCountEachStatusInFourStatements) {
  auto empty = database_.GetPortStats();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (PortStats{{"total", 0}, {"free", 0}, {"used", 0}, {"reserved", 0}}));
  EXPECT_THAT(Statements(), ElementsAre(kCount, kCount + " WHERE status = \"free\"",
                                        kCount + " WHERE status = \"used\"",
                                        kCount + " WHERE status = \"reserved\""));

  ASSERT_TRUE(database_.InitPortPool(10000, 10999, {}));
  // The comparison is case-sensitive: the row with 'Used' counts towards the total but towards no
  // status, so 998 + 1 + 0 is one short of 1000.
  Sql(path_,
      "UPDATE ports SET status = 'used' WHERE port = 10000;"
      "UPDATE ports SET status = 'Used' WHERE port = 10001;");
  EXPECT_EQ(*database_.GetPortStats(),
            (PortStats{{"total", 1000}, {"free", 998}, {"used", 1}, {"reserved", 0}}));
}

}  // namespace
}  // namespace tunnelsmith::db
