/*
 * Exercises the store against a real SQLite file: the SQL sent for its operations, records on
 * their way out and back, the errors returned, and transactions and pooled connections under
 * several threads. The fixture keeps the opened store and captures its trace; tests call the
 * store, compare the trace with expected statements, and use Sql() to look at or alter the file
 * without going through the store. Traced() returns what is new since its last call, whereas
 * Entries() starts at the opening, so totals based on it must allow for kOpening.
 */
#include "internal/db/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "internal/db/database.h"
#include "tests/db/db_testing.h"

namespace tunnelsmith::db {
namespace {

using testing::Capture;
using ::testing::ElementsAre;
using testing::Sql;
using testing::TempDir;

constexpr size_t kOpening = 9;  // statements that create a new file

// The Database made in SetUp is a local and goes away when it returns; db_ shares ownership of the
// store and keeps it open for the test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = NewDatabase(path_);
    ASSERT_TRUE(database) << database.error().message();
    db_ = database->DB;
    capture_.TakeSql();  // the opening
  }

  // The SQL of the entries since the last call, times written as <time>.
  std::vector<std::string> Traced() {
    // The pattern includes the surrounding quotes, so <time> stands without them in the expected
    // texts. The fraction is optional and may be shorter than three digits, because trailing zeros
    // are not written.
    static const std::regex kTime(R"("\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,3})?")");
    std::vector<std::string> out;
    for (const std::string& sql : capture_.TakeSql()) {
      out.push_back(std::regex_replace(sql, kTime, "<time>"));
    }
    return out;
  }

  TempDir dir_;
  std::string path_ = dir_.File("store.db");
  Capture capture_;
  std::shared_ptr<Store> db_;
};

// Works in three rounds, each ended by Traced(), which drops the statements already compared. The
// rounds build on each other: the rows created first are changed in the second and counted in the
// third.
TEST_F(StoreTest, EveryOperationSendsItsStatementShape) {
  Port first{.Port = 10000, .Status = "free"};
  ASSERT_TRUE(db_->Create(first));
  std::vector<Port> more = {{.Port = 10001, .Status = "free"}, {.Port = 10002, .Status = "free"}};
  // A span becomes a single INSERT with one value list per record, and the identifiers it returns
  // are written back into the caller's records in order.
  ASSERT_TRUE(db_->Create(std::span<Port>(more)));
  EXPECT_THAT(
      Traced(),
      ElementsAre("INSERT INTO `ports` (`port`,`status`,`service_name`,`container_name`,`domain`,"
                  "`created_at`,`updated_at`) VALUES (10000,\"free\",\"\",\"\",\"\",<time>,<time>) "
                  "RETURNING `id`",
                  "INSERT INTO `ports` (`port`,`status`,`service_name`,`container_name`,`domain`,"
                  "`created_at`,`updated_at`) VALUES (10001,\"free\",\"\",\"\",\"\",<time>,<time>),"
                  "(10002,\"free\",\"\",\"\",\"\",<time>,<time>) RETURNING `id`"));
  EXPECT_EQ(first.ID, 1u);
  EXPECT_EQ(more[0].ID, 2u);
  EXPECT_EQ(more[1].ID, 3u);

  // First adds the primary key as a last sort column and LIMIT 1, so rows that tie on the
  // requested order still give a definite answer. Find adds neither.
  auto port = db_->First<Port>({.where = {"status = ?", {"free"}}, .order = "port ASC"});
  ASSERT_TRUE(port);
  port->Status = "used";
  port->ServiceName = "say \"hi\"";
  // Save writes the whole record, the unchanged created_at included, and finds the row by its
  // identifier.
  ASSERT_EQ(db_->Save(*port), 1);
  // Update writes just the named columns and a new updated_at. They are given as status,
  // service_name and come out in alphabetical order; the empty text is written too, not skipped.
  ASSERT_EQ(db_->Update<Port>({"port = ?", {10001}}, {{"status", "free"}, {"service_name", ""}}),
            1);
  ASSERT_EQ(db_->Delete<Port>(3), 1);
  EXPECT_THAT(
      Traced(),
      ElementsAre("SELECT * FROM `ports` WHERE status = \"free\" ORDER BY port ASC,`ports`.`id` "
                  "LIMIT 1",
                  "UPDATE `ports` SET `port`=10000,`status`=\"used\",`service_name`=\"say "
                  "\"\"hi\"\"\",`container_name`=\"\",`domain`=\"\",`created_at`=<time>,"
                  "`updated_at`=<time> WHERE `id` = 1",
                  "UPDATE `ports` SET `service_name`=\"\",`status`=\"free\",`updated_at`=<time> "
                  "WHERE port = 10001",
                  "DELETE FROM `ports` WHERE `ports`.`id` = 3"));

  ASSERT_TRUE(db_->Find<Port>(
      {.where = {"status = ?", {"free"}}, .order = "port ASC", .limit = 10, .offset = 20}));
  // SQLite accepts OFFSET only after a LIMIT, so an offset alone is sent with LIMIT -1, which
  // means no limit.
  ASSERT_TRUE(db_->Find<Port>({.offset = 5}));
  ASSERT_TRUE(db_->Find<Service>({.order = "created_at DESC"}));
  // Three ports were created and number 3 deleted, which leaves 2; of these, port 10000 was saved
  // as used.
  EXPECT_EQ(db_->Count<Port>(), 2);
  EXPECT_EQ(db_->Count<Port>({"status = ?", {"used"}}), 1);
  EXPECT_THAT(
      Traced(),
      ElementsAre("SELECT * FROM `ports` WHERE status = \"free\" ORDER BY port ASC LIMIT 10 "
                  "OFFSET 20",
                  "SELECT * FROM `ports` LIMIT -1 OFFSET 5",
                  "SELECT * FROM `services` ORDER BY created_at DESC",
                  "SELECT count(*) FROM `ports`",
                  "SELECT count(*) FROM `ports` WHERE status = \"used\""));

  // Rows as the trace counts them, and the caller's own line as the location.
  std::vector<std::string> rows;
  const auto entries = capture_.Entries();
  for (const auto& entry : std::span(entries).subspan(kOpening)) {
    rows.push_back(entry.rows);
    EXPECT_THAT(entry.location, ::testing::StartsWith("tests/db/store_test.cpp:"));
  }
  // In the order of the calls: two creates with 1 and 2 rows, then First, Save, Update and Delete
  // with 1 each. The three finds give 0, two by offsets beyond the 2 rows left and one on an empty
  // table. A count is one row whatever its number, as the last two show.
  EXPECT_THAT(rows, ElementsAre("1", "2", "1", "1", "1", "1", "0", "0", "0", "1", "1"));
}

TEST_F(StoreTest, RecordsReadBackAsStored) {
  Service service{.Name = "web",
                  .ContainerName = "box",
                  .Domain = "web.example.com",
                  .LocalPort = 8080,
                  .RemotePort = 20000,
                  .Status = "active"};
  ASSERT_TRUE(db_->Create(service));
  EXPECT_FALSE(service.CreatedAt.IsZero());
  EXPECT_EQ(service.CreatedAt, service.UpdatedAt);
  // An empty text stays a text and an absent time is NULL.
  EXPECT_THAT(
      Sql(path_, "SELECT typeof(f_rpc_status), f_rpc_status, typeof(last_check) FROM services"),
      ElementsAre("text||null"));

  auto read = db_->First<Service>({.where = {"name = ?", {"web"}}});
  ASSERT_TRUE(read) << read.error().message();
  // Comparing the JSON covers the fields in one step. The next line compares the time itself: the
  // value Create leaves in the caller's record must be no finer than what the file keeps.
  EXPECT_EQ(ToJson(*read), ToJson(service));
  EXPECT_EQ(read->CreatedAt, service.CreatedAt);

  Log without{.Action = "deploy", .Status = "success"};
  Log with_zero{.ServiceID = 0, .Action = "delete", .Status = "success", .Message = "gone"};
  ASSERT_TRUE(db_->Create(without));
  ASSERT_TRUE(db_->Create(with_zero));
  // An empty message is stored as empty text, hence the bare bar at the end of the first row; a
  // NULL would be shown as "NULL".
  EXPECT_THAT(Sql(path_, "SELECT id, quote(service_id), message FROM logs ORDER BY id"),
              ElementsAre("1|NULL|", "2|0|gone"));
  auto logs = db_->Find<Log>({.order = "id ASC"});
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_FALSE((*logs)[0].ServiceID.has_value());
  EXPECT_EQ((*logs)[1].ServiceID, 0u);
}

TEST_F(StoreTest, ForeignTimeTextsReadTolerantly) {
  // Rows written by other programs may hold times in other forms. A text without a zone is read as
  // UTC, one with an offset keeps it, and both an unreadable text and NULL become the zero time
  // instead of failing the whole read.
  Sql(path_,
      "INSERT INTO ports (port, status, created_at, updated_at) VALUES"
      " (1, 'free', '2025-03-04 05:06:07', 'never'),"
      " (2, 'free', '2025-03-04T05:06:07.5+02:00', NULL)");
  auto ports = db_->Find<Port>({.order = "port ASC"});
  ASSERT_TRUE(ports);
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_EQ((*ports)[0].CreatedAt.Rfc3339(), "2025-03-04T05:06:07Z");
  EXPECT_EQ((*ports)[0].UpdatedAt.Rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ((*ports)[1].CreatedAt.Rfc3339(), "2025-03-04T05:06:07.5+02:00");
  EXPECT_TRUE((*ports)[1].UpdatedAt.IsZero());
}

TEST_F(StoreTest, FailuresKeepSqliteTextsAndShowInTheTrace) {
  auto none = db_->First<Port>({.where = {"port = ?", {1}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "record not found");
  EXPECT_TRUE(none.error().IsNotFound());

  // A failing count reads 0.
  EXPECT_EQ(db_->Count<Port>({"nope = ?", {1}}), 0);

  Service a{.Name = "web", .ContainerName = "c", .Domain = "d", .Status = "active"};
  // The copy is made before Create gives a its identifier, so b starts with 0, and the check below
  // shows that a failed insert leaves it so.
  Service b = a;
  ASSERT_TRUE(db_->Create(a));
  auto taken = db_->Create(b);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "UNIQUE constraint failed: services.name");
  EXPECT_EQ(taken.error().kind(), base::ErrorKind::kConflict);
  EXPECT_EQ(b.ID, 0u);
  EXPECT_EQ(db_->Count<Service>(), 1);

  std::vector<std::string> errors;
  // This list reaches back to the opening, so it also shows that creating the file produced no
  // error entry.
  for (const auto& e : capture_.Entries()) {
    if (e.kind == "error") errors.push_back(e.rows + " " + e.error);
  }
  EXPECT_THAT(errors, ElementsAre("0 record not found", "0 no such column: nope",
                                  "0 UNIQUE constraint failed: services.name"));
}

// The four refusals come from the store's own checks on its arguments, and creating an empty span
// succeeds with nothing to do. The empty trace at the end shows that none of the five calls
// reached SQLite.
TEST_F(StoreTest, RefusesCallsThatCannotBeMeant) {
  Port never_stored{.Port = 1, .Status = "free"};
  EXPECT_EQ(db_->Save(never_stored).error().message(),
            "cannot save a ports record that was never stored");
  EXPECT_EQ(db_->Update<Port>({}, {{"status", "free"}}).error().message(),
            "refusing to update every row of ports");
  EXPECT_EQ(db_->Update<Port>({"port = ?", {1}}, {{"colour", "red"}}).error().message(),
            "ports has no column \"colour\"");
  EXPECT_EQ(db_->Find<Port>({.where = {"port = ? AND status = ?", {1}}}).error().message(),
            "condition \"port = ? AND status = ?\" has 2 placeholders for 1 values");
  EXPECT_TRUE(db_->Create(std::span<Port>()));
  EXPECT_THAT(Traced(), ElementsAre());
}

// Both rows are deleted again, so the table is empty when the third is created. Plain SQLite row
// identifiers would restart at 1 there; identifier 3 shows that used ones stay used, so old
// references cannot point to a new row.
TEST_F(StoreTest, IdentifiersAreNeverHandedOutTwice) {
  for (const char* name : {"a", "b"}) {
    Service s{.Name = name, .ContainerName = "c", .Domain = "d", .Status = "active"};
    ASSERT_TRUE(db_->Create(s));
    ASSERT_EQ(db_->Delete<Service>(s.ID), 1);
  }
  Service next{.Name = "c", .ContainerName = "c", .Domain = "d", .Status = "active"};
  ASSERT_TRUE(db_->Create(next));
  EXPECT_EQ(next.ID, 3u);
  // Deleting an identifier that does not exist is no error; the result is the number of rows
  // removed.
  EXPECT_EQ(db_->Delete<Service>(99), 0);
}

TEST_F(StoreTest, TransactionCommitsOrStoresNothing) {
  // Stores three ports from the given one on. An error returned by the callback, its own or one
  // passed on by TRY, rolls the transaction back and reaches the caller with its message
  // unchanged.
  auto fill = [&](int64_t from, bool fail) {
    return db_->Transaction([&](Tx& tx) -> base::Status {
      for (int64_t p = from; p < from + 3; ++p) {
        Port port{.Port = p, .Status = "free"};
        TRY(tx.Create(port));
      }
      if (fail) return base::Fail("changed my mind");
      return {};
    });
  };
  EXPECT_EQ(fill(10, true).error().message(), "changed my mind");
  EXPECT_EQ(db_->Count<Port>(), 0);
  ASSERT_TRUE(fill(10, false));
  EXPECT_EQ(db_->Count<Port>(), 3);
  // A failing statement inside fails the whole transaction.
  EXPECT_EQ(fill(12, false).error().message(), "UNIQUE constraint failed: ports.port");
  EXPECT_EQ(db_->Count<Port>(), 3);
}

// Without RETURNING the records must still get their identifiers, including both rows of a
// multi-row insert: 1 for the single port, then 2 and 3 for the span.
TEST_F(StoreTest, OlderSqliteGetsIdentifiersWithoutReturning) {
  auto legacy = Store::Open(path_, /*returning=*/false);
  ASSERT_TRUE(legacy);
  std::vector<Port> ports = {{.Port = 1, .Status = "free"}, {.Port = 2, .Status = "free"}};
  Port before{.Port = 0, .Status = "free"};
  ASSERT_TRUE((*legacy)->Create(before));
  ASSERT_TRUE((*legacy)->Create(std::span<Port>(ports)));
  EXPECT_EQ(before.ID, 1u);
  EXPECT_EQ(ports[0].ID, 2u);
  EXPECT_EQ(ports[1].ID, 3u);
  for (const std::string& sql : Traced()) EXPECT_FALSE(sql.ends_with("RETURNING `id`")) << sql;
  // RETURNING came with SQLite 3.35.0. The last case, 2.99.99, needs the major number compared
  // first, since 99 alone is above 35.
  EXPECT_TRUE(SupportsReturning("3.35.0"));
  EXPECT_TRUE(SupportsReturning("3.40.1"));
  EXPECT_FALSE(SupportsReturning("3.34.1"));
  EXPECT_FALSE(SupportsReturning("2.99.99"));
}

// Writers in several threads, each taking the lowest free port the way the allocator does:
// read, then write, inside one transaction. None of them may fail with "database is locked"
// and no port may be taken twice.
// The descriptors this process holds on the database file: one per open connection.
int OpenConnections(const std::string& path) {
  int n = 0;
  const std::string want = std::filesystem::canonical(path).string();
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed while the directory is being read. The error then goes into this
    // variable instead of being thrown, and the empty result matches nothing.
    std::error_code error;
    if (std::filesystem::read_symlink(fd.path(), error).string() == want) ++n;
  }
  return n;
}

// A burst keeps its connections while it lasts; afterwards one stays open, not all it used.
TEST_F(StoreTest, ThePoolShrinksBackAfterABurst) {
  constexpr int kThreads = 4;  // the pool lends at least 4 at once
  // Both barriers count the main thread as well. The first opens when four connections are held at
  // once, the second keeps them held until they have been counted. Using more threads than the
  // pool lends could block the test for good.
  std::barrier holding(kThreads + 1);
  std::barrier done(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      (void)db_->WithConnection([&](Connection&) -> base::Status {
        holding.arrive_and_wait();
        done.arrive_and_wait();
        return {};
      });
    });
  }
  holding.arrive_and_wait();
  EXPECT_EQ(OpenConnections(path_), kThreads);
  done.arrive_and_wait();
  // The connections are given back before the threads end, so the count after the joins cannot
  // catch one still on loan.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(OpenConnections(path_), 1);
  EXPECT_EQ(db_->Count<Port>(), 0);  // and the one left still answers
  EXPECT_EQ(OpenConnections(path_), 1);
}

// Four threads take 15 ports each from a pool of exactly 60, so a port taken twice or a failed
// transaction shows in the totals. Reading before writing is the hard case in SQLite: a
// transaction that begins as a reader can be refused the write lock at once, without waiting out
// the busy timeout.
TEST_F(StoreTest, ConcurrentWritingTransactionsWaitForEachOther) {
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::vector<Port> pool;
  for (int64_t p = 0; p < kThreads * kEach; ++p)
    pool.push_back({.Port = 10000 + p, .Status = "free"});
  ASSERT_TRUE(db_->Create(std::span<Port>(pool)));
  // A second handle on the same file stands for another process.
  auto other = Store::Open(path_);
  ASSERT_TRUE(other);

  // Each thread appends to its own list, so no lock is needed, and the lists are checked after the
  // joins.
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads 0 and 2 share the fixture's store and 1 and 3 the second handle, so there is
      // competition both within a store and between two.
      Store& store = t % 2 == 0 ? *db_ : **other;
      for (int i = 0; i < kEach; ++i) {
        auto status = store.Transaction([&](Tx& tx) -> base::Status {
          auto port = tx.First<Port>({.where = {"status = ?", {"free"}}, .order = "port ASC"});
          if (!port) return std::unexpected(port.error());
          port->Status = "used";
          port->ServiceName = "thread" + std::to_string(t);
          TRY(tx.Save(*port));
          return {};
        });
        if (!status) failures[t].push_back(status.error().message());
        store.Count<Port>({"status = ?", {"used"}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& f : failures) EXPECT_THAT(f, ElementsAre());
  EXPECT_EQ(db_->Count<Port>({"status = ?", {"used"}}), kThreads * kEach);
  EXPECT_THAT(Sql(path_, "SELECT service_name, count(*) FROM ports GROUP BY service_name"),
              ElementsAre("thread0|15", "thread1|15", "thread2|15", "thread3|15"));
  // Every entry was written whole: the trace still parses from end to end.
  EXPECT_EQ(capture_.Entries().size(), kOpening + 1 + kThreads * kEach * 3 + 1);
}

}  // namespace
}  // namespace tunnelsmith::db
