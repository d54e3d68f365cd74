/*
 * These tests open databases through NewDatabase and pin what its migration does to a new,
 * current, outdated or unusable store. Most create a temporary directory, start a Capture that
 * records the traced statements, open the file, and then compare both the trace and the file's own
 * contents. The trace shows which statements ran and in what order, while Sql reads the file to
 * show what they left behind. Table and index texts are shared constants, so one string serves as
 * the expected trace and the expected stored schema. A Capture has to exist before the open whose
 * statements are wanted.
 */
#include "internal/db/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "tests/db/db_testing.h"

namespace tunnelsmith::db {
namespace {

using testing::Capture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Sql;
using testing::TempDir;

// Compared character for character, both with the traced statement and with the text SQLite keeps
// in sqlite_master, so a change of spacing, quoting or column order in the migration fails the
// tests even if the schema means the same.
const std::string kPortsTable =
    "CREATE TABLE `ports` (`id` integer PRIMARY KEY AUTOINCREMENT,`port` integer NOT NULL,"
    "`status` text NOT NULL,`service_name` text,`container_name` text,`domain` text,"
    "`created_at` datetime,`updated_at` datetime)";
const std::string kServicesTable =
    "CREATE TABLE `services` (`id` integer PRIMARY KEY AUTOINCREMENT,`name` text NOT NULL,"
    "`container_name` text NOT NULL,`domain` text NOT NULL,`local_port` integer NOT NULL,"
    "`remote_port` integer NOT NULL,`status` text NOT NULL,`f_rpc_status` text,"
    "`last_check` datetime,`created_at` datetime,`updated_at` datetime)";
const std::string kLogsTable =
    "CREATE TABLE `logs` (`id` integer PRIMARY KEY AUTOINCREMENT,`service_id` integer,"
    "`action` text NOT NULL,`status` text NOT NULL,`message` text,`created_at` datetime)";
const std::string kStatusIndex = "CREATE INDEX `idx_ports_status` ON `ports`(`status`)";
const std::string kPortIndex = "CREATE UNIQUE INDEX `idx_ports_port` ON `ports`(`port`)";
const std::string kNameIndex = "CREATE UNIQUE INDEX `idx_services_name` ON `services`(`name`)";

// The probe counts real tables only: a view or index with the same name gives 0, and the migration
// then goes on to CREATE TABLE. SQLite reads the double-quoted name as a string because no column
// matches it.
std::string Exists(const std::string& table) {
  return "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=\"" + table + "\"";
}
// Returns the table's own definition first, then those of its indexes, because the comparison in
// the ORDER BY yields 1 for the table and 0 for an index. Indexes that SQLite makes by itself have
// NULL sql and are left out.
std::string Definitions(const std::string& table) {
  return "SELECT sql FROM sqlite_master WHERE type IN (\"table\",\"index\") AND tbl_name = \"" +
         table + "\" AND sql IS NOT NULL order by type = \"table\" desc";
}
std::string IndexCheck(const std::string& table, const std::string& index) {
  return "SELECT count(*) FROM sqlite_master WHERE type = \"index\" AND tbl_name = \"" + table +
         "\" AND name = \"" + index + "\"";
}

// "rows sql" for every entry, so a test pins both at once.
std::vector<std::string> RowsAndSql(const Capture& capture) {
  std::vector<std::string> out;
  // The row count is text: "-" stands where the trace gives no count, as for the count(*) probes,
  // and "0" is what a CREATE reports.
  for (const auto& e : capture.Entries()) out.push_back(e.rows + " " + e.sql);
  return out;
}

TEST(NewDatabaseTest, NewFileGetsTheExactSchemaInNineStatements) {
  TempDir dir;
  Capture capture;
  auto database = NewDatabase(dir.File("store.db"));
  ASSERT_TRUE(database) << database.error().message();

  // Four statements for ports, three for services and two for logs make nine. Each table is probed
  // just before it is created, and its indexes follow at once, status before port.
  EXPECT_THAT(RowsAndSql(capture),
              ElementsAre("- " + Exists("ports"), "0 " + kPortsTable, "0 " + kStatusIndex,
                          "0 " + kPortIndex, "- " + Exists("services"), "0 " + kServicesTable,
                          "0 " + kNameIndex, "- " + Exists("logs"), "0 " + kLogsTable));
  for (const auto& entry : capture.Entries()) {
    // The prefix pins the source file but leaves the line open, so edits that move code within
    // that file don't break the test.
    EXPECT_THAT(entry.location, ::testing::StartsWith("internal/db/database.cpp:"));
  }
  // Ordering by rowid gives creation order. SQLite adds sqlite_sequence by itself when the first
  // AUTOINCREMENT table is made, which is why it comes right after ports.
  EXPECT_THAT(Sql(dir.File("store.db"), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid"),
              ElementsAre("table|ports|" + kPortsTable,
                          "table|sqlite_sequence|CREATE TABLE sqlite_sequence(name,seq)",
                          "index|idx_ports_status|" + kStatusIndex,
                          "index|idx_ports_port|" + kPortIndex, "table|services|" + kServicesTable,
                          "index|idx_services_name|" + kNameIndex, "table|logs|" + kLogsTable));
}

// Six processes opening one new file at once (serve starting while an operator runs init) failed
// in the migration: "index idx_ports_port already exists".
TEST(NewDatabaseTest, ConcurrentFirstOpensOfANewFileAllSucceed) {
  TempDir dir;
  Capture capture;
  constexpr int kOpeners = 6;
  for (int round = 0; round < 20; ++round) {
    const std::string path = dir.File("new" + std::to_string(round) + ".db");
    // Holds every thread until all six have arrived, so the opens overlap instead of running one
    // after another. It is declared outside the inner block because the threads use it until they
    // are joined.
    std::barrier start(kOpeners);
    // Sized in advance so that each thread writes only its own element; the vector never grows
    // while they run, and no lock is needed.
    std::vector<std::string> errors(kOpeners);
    {
      // The jthread destructors join at the end of this block, so the errors and the schema are
      // read only after every opener has finished.
      std::vector<std::jthread> openers;
      for (int i = 0; i < kOpeners; ++i) {
        // The index is captured by value because the loop changes it while earlier threads may
        // still be running; the rest is shared by reference.
        openers.emplace_back([&, i] {
          start.arrive_and_wait();
          auto database = NewDatabase(path);
          if (!database) errors[i] = database.error().message();
        });
      }
    }
    EXPECT_THAT(errors, ::testing::Each("")) << "round " << round;
    EXPECT_THAT(Sql(path, "SELECT name FROM sqlite_master ORDER BY rowid"),
                ElementsAre("ports", "sqlite_sequence", "idx_ports_status", "idx_ports_port",
                            "services", "idx_services_name", "logs"));
  }
}

TEST(NewDatabaseTest, ExistingFileIsOnlyCheckedInTwelveStatements) {
  TempDir dir;
  Capture capture;
  ASSERT_TRUE(NewDatabase(dir.File("store.db")));
  capture.TakeSql();
  ASSERT_TRUE(NewDatabase(dir.File("store.db")));
  const auto all = RowsAndSql(capture);
  // TakeSql doesn't shorten what Entries returns, so the nine statements of the first open are
  // skipped here. The remaining twelve are five for ports, four for services and three for logs.
  // The Definitions counts are the table plus its indexes: 3, 2 and 1. Index checks run port
  // before status, the reverse of the order used for a new table.
  EXPECT_THAT(
      std::vector<std::string>(all.begin() + 9, all.end()),
      ElementsAre("- " + Exists("ports"), "3 " + Definitions("ports"),
                  "- SELECT * FROM `ports` LIMIT 1", "- " + IndexCheck("ports", "idx_ports_port"),
                  "- " + IndexCheck("ports", "idx_ports_status"), "- " + Exists("services"),
                  "2 " + Definitions("services"), "- SELECT * FROM `services` LIMIT 1",
                  "- " + IndexCheck("services", "idx_services_name"), "- " + Exists("logs"),
                  "1 " + Definitions("logs"), "- SELECT * FROM `logs` LIMIT 1"));
}

// The health history's tables are made only when asked for, outside the trace: opening the store
// traces exactly what it did before, and the first three tables never change.
TEST(NewDatabaseTest, HistoryTablesAreMadeOnlyWhenAskedForAndLeaveTheOthersAlone) {
  TempDir dir;
  const std::string path = dir.File("store.db");
  ASSERT_TRUE(NewDatabase(path));
  // Started after the first open, so the count below covers the second open alone: 12 statements,
  // not 9 + 12.
  Capture capture;
  auto database = NewDatabase(path);
  ASSERT_TRUE(database);
  EXPECT_EQ(capture.TakeSql().size(), 12u);
  EXPECT_THAT(Sql(path, "SELECT name FROM sqlite_master WHERE name LIKE 'health%'"), IsEmpty());

  ASSERT_TRUE(database->MigrateChecks());
  // The second call must succeed on tables that already exist, which makes MigrateChecks
  // repeatable.
  ASSERT_TRUE(database->MigrateChecks());
  EXPECT_THAT(capture.TakeSql(), IsEmpty());
  EXPECT_THAT(Sql(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
              ElementsAre("ports", "sqlite_sequence", "services", "logs", "health_states",
                          "health_results", "health_runs"));
  EXPECT_THAT(
      Sql(path,
          "SELECT sql FROM sqlite_master WHERE tbl_name IN ('ports', 'services', "
          "'logs') ORDER BY rowid"),
      ElementsAre(kPortsTable, kStatusIndex, kPortIndex, kServicesTable, kNameIndex, kLogsTable));
  EXPECT_FALSE(database->DB->DeleteWhere<Check>({}));  // never every row by accident
}

TEST(NewDatabaseTest, MissingColumnIsAddedAndEveryRowAndExtraColumnKept) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  // Lacks `domain` and both indexes, and has a `note` column the program doesn't declare.
  Sql(path,
      "CREATE TABLE `ports` (`id` integer PRIMARY KEY AUTOINCREMENT,`port` integer NOT NULL,"
      "`status` text NOT NULL,`service_name` text,`container_name` text,`created_at` datetime,"
      "`updated_at` datetime,`note` text);"
      "INSERT INTO ports (port, status, note) VALUES (10000, 'free', 'a'), (10001, 'used', 'b');");
  Capture capture;
  auto database = NewDatabase(path);
  ASSERT_TRUE(database) << database.error().message();

  const auto sql = RowsAndSql(capture);
  // Guards the iterator range below, which would run past the end if fewer than eight statements
  // were traced.
  ASSERT_GE(sql.size(), 8u);
  // Definitions reports 1 row because the old table has no indexes yet. The column is added before
  // the indexes are checked, and each missing index is created right after its own check.
  EXPECT_THAT(
      std::vector<std::string>(sql.begin(), sql.begin() + 8),
      ElementsAre("- " + Exists("ports"), "1 " + Definitions("ports"),
                  "- SELECT * FROM `ports` LIMIT 1", "0 ALTER TABLE `ports` ADD `domain` text",
                  "- " + IndexCheck("ports", "idx_ports_port"), "0 " + kPortIndex,
                  "- " + IndexCheck("ports", "idx_ports_status"), "0 " + kStatusIndex));
  // The added column allows NULL and has no default, so the existing rows hold NULL there.
  EXPECT_THAT(Sql(path, "SELECT id, port, status, domain, note FROM ports ORDER BY id"),
              ElementsAre("1|10000|free|NULL|a", "2|10001|used|NULL|b"));

  auto port = database->DB->First<Port>({.where = {"port = ?", {10001}}});
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(port->Status, "used");
  // A NULL in the file reads back as an empty string in the struct, not as an error.
  EXPECT_EQ(port->Domain, "");
}

// SQLite's ALTER TABLE can add a column but not change the type of an existing one, so a differing
// declaration means copying the rows into a new table.
TEST(NewDatabaseTest, ChangedDeclarationRebuildsTheTableWithoutLosingAnything) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  // `status` may hold NULL here, `port` is text, `created_at` is missing; three rows remain of
  // ten ever inserted, and the operator has a column and an index of their own.
  Sql(path,
      "CREATE TABLE `ports` (`id` integer PRIMARY KEY AUTOINCREMENT,`port` text NOT NULL,"
      "`status` text,`service_name` text,`container_name` text,`domain` text,"
      "`updated_at` datetime,`note` text DEFAULT 'x');"
      "CREATE INDEX idx_note ON ports(note);"
      "INSERT INTO ports (id, port, status, note) VALUES (1, '10000', 'free', 'a'),"
      " (2, '10001', NULL, 'b'), (10, '10002', 'used', 'c');"
      "DELETE FROM ports WHERE id = 10; INSERT INTO ports (id, port, status) VALUES (3, '10003', "
      "'free');");
  Capture capture;
  auto database = NewDatabase(path);
  ASSERT_TRUE(database) << database.error().message();

  // The copy turns the text '10000' into an integer, and the NULL status of row 2 into an empty
  // string, since the new column is NOT NULL. Row 3 was inserted without a note, so its 'x' came
  // from the old default and is kept as data.
  EXPECT_THAT(
      Sql(path, "SELECT id, typeof(port), port, status, note FROM ports ORDER BY id"),
      ElementsAre("1|integer|10000|free|a", "2|integer|10001||b", "3|integer|10003|free|x"));
  // In SQLite an index disappears with its table, so idx_note is still here only because the
  // rebuild carries it over along with the two declared ones.
  EXPECT_THAT(Sql(path,
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'ports' "
                  "ORDER BY name"),
              ElementsAre("idx_note", "idx_ports_port", "idx_ports_status"));

  // The identifiers handed out before stay used.
  Port port{.Port = 10004, .Status = "free"};
  ASSERT_TRUE(database->DB->Create(port));
  // The highest remaining id is 3, but the deleted row had raised the AUTOINCREMENT counter to 10.
  // The rebuild must keep that counter: the next id is 11, where a fresh count would give 4 and a
  // lost id could be reused.
  EXPECT_EQ(port.ID, 11u);

  // From now on the table is ours: opening again changes nothing.
  capture.TakeSql();
  ASSERT_TRUE(NewDatabase(path));
  for (const std::string& sql : capture.TakeSql()) {
    EXPECT_FALSE(sql.starts_with("CREATE") || sql.starts_with("ALTER")) << sql;
  }
}

TEST(NewDatabaseTest, MissingIndexIsCreatedAgain) {
  TempDir dir;
  const std::string path = dir.File("store.db");
  Capture capture;
  ASSERT_TRUE(NewDatabase(path));
  Sql(path, "DROP INDEX idx_services_name");
  // Discards the statements of the first open, which include this same CREATE INDEX; otherwise the
  // check below would pass even if the index weren't restored.
  capture.TakeSql();
  ASSERT_TRUE(NewDatabase(path));
  EXPECT_THAT(capture.TakeSql(), ::testing::Contains(kNameIndex));
}

TEST(NewDatabaseTest, ErrorTexts) {
  TempDir dir;
  Capture capture;
  // Parent folders are not created on the way: a missing one makes the open fail.
  auto missing = NewDatabase(dir.File("no/such/folder/store.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to connect database: unable to open database file: no such file or directory");

  // The per-connection settings already read the file's header.
  const std::string junk = dir.Write("junk.db", std::string(4096, 'j'));
  auto not_a_database = NewDatabase(junk);
  ASSERT_FALSE(not_a_database);
  EXPECT_EQ(not_a_database.error().message(), "failed to connect database: file is not a database");
  EXPECT_EQ(capture.Stdout(), "");
}

TEST(NewDatabaseTest, FailingMigrationStatementIsTracedAndWrapped) {
  TempDir dir;
  const std::string path = dir.File("store.db");
  // A view takes the name the table needs.
  Sql(path, "CREATE VIEW ports AS SELECT 1 AS port");
  Capture capture;
  auto database = NewDatabase(path);
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error().message(), "failed to migrate database: view `ports` already exists");
  const auto entries = capture.Entries();
  // The probe finds no table, since a view doesn't count as one, and CREATE TABLE then fails.
  // Migration stops there, so services and logs are never reached.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].kind, "error");
  // The trace holds the bare database error; the "failed to migrate database" prefix is added only
  // to the error that NewDatabase returns.
  EXPECT_EQ(entries[1].error, "view `ports` already exists");
  EXPECT_EQ(entries[1].rows, "0");
}

TEST(NewDatabaseTest, EmptyPathIsAPrivateDatabaseThatStillWorks) {
  Capture capture;
  auto database = NewDatabase("");
  ASSERT_TRUE(database) << database.error().message();
  ASSERT_TRUE(database->InitPortPool(1, 3, {}));
  // Both ends of the range are included: 1 to 3 gives ports 1, 2 and 3.
  EXPECT_EQ(database->DB->Count<Port>(), 3);
}

}  // namespace
}  // namespace tunnelsmith::db
