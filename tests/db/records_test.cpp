/*
 * Compares the JSON text that ToJson and AppendJson produce for ports, services and log records
 * with full expected strings. These fix the key order, the keys dropped when empty, the form of
 * times and the escaping of text, so a change in one of them shows here. The records are built in
 * place and no store is opened.
 */
#include "internal/db/records.h"

#include <gtest/gtest.h>

namespace tunnelsmith::db {
namespace {

using base::Time;

// The fraction is in nanoseconds and the last argument is the offset in seconds, so JSON shows
// 05:06:07.25+01:00, trailing zeros dropped.
const Time kCreated = Time::FromCivil(2025, 3, 4, 5, 6, 7, 250'000'000, 3600);
const Time kUpdated = Time::FromCivil(2025, 3, 4, 5, 6, 7);

TEST(RecordsTest, FreePortLeavesOutItsEmptyNames) {
  Port port{.ID = 1, .Port = 10000, .Status = "free", .CreatedAt = kCreated, .UpdatedAt = kUpdated};
  EXPECT_EQ(ToJson(port),
            R"({"id":1,"port":10000,"status":"free",)"
            R"("created_at":"2025-03-04T05:06:07.25+01:00","updated_at":"2025-03-04T05:06:07Z"})");
}

TEST(RecordsTest, UsedPortShowsItsHolder) {
  Port port{.ID = 7,
            .Port = -3,
            .Status = "used",
            .ServiceName = "web<1>",
            .ContainerName = "box",
            .Domain = "a.example.com"};
  EXPECT_EQ(ToJson(port),
            R"({"id":7,"port":-3,"status":"used","service_name":"web\u003c1\u003e",)"
            R"("container_name":"box","domain":"a.example.com",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(RecordsTest, ServiceKeysInFieldOrder) {
  // The identifier is the largest unsigned 64-bit value; a detour through a signed or
  // floating-point type would spoil its digits.
  Service service{.ID = 18446744073709551615u,
                  .Name = "web",
                  .ContainerName = "box",
                  .Domain = "web.example.com",
                  .LocalPort = 8080,
                  .RemotePort = 20001,
                  .Status = "active",
                  .CreatedAt = kCreated,
                  .UpdatedAt = kCreated};
  // The expected text is split where the optional keys belong: frpc_status and last_check come
  // between status and created_at once they are set.
  const std::string head =
      R"({"id":18446744073709551615,"name":"web","container_name":"box",)"
      R"("domain":"web.example.com","local_port":8080,"remote_port":20001,"status":"active",)";
  const std::string times =
      R"("created_at":"2025-03-04T05:06:07.25+01:00","updated_at":"2025-03-04T05:06:07.25+01:00"})";
  EXPECT_EQ(ToJson(service), head + times);

  service.FRPCStatus = "running";
  service.LastCheck = kUpdated;
  EXPECT_EQ(ToJson(service),
            head + R"("frpc_status":"running","last_check":"2025-03-04T05:06:07Z",)" + times);
}

TEST(RecordsTest, LogServiceIdIsWrittenWhenPresentEvenIfZero) {
  Log log{.ID = 3, .Action = "delete", .Status = "success", .CreatedAt = kUpdated};
  EXPECT_EQ(ToJson(log),
            R"({"id":3,"action":"delete","status":"success","created_at":"2025-03-04T05:06:07Z"})");
  log.ServiceID = 0;
  log.Message = "Service web deleted";
  EXPECT_EQ(ToJson(log), R"({"id":3,"service_id":0,"action":"delete","status":"success",)"
                         R"("message":"Service web deleted","created_at":"2025-03-04T05:06:07Z"})");

  std::string out = "[";
  // Appending keeps what the string already holds.
  AppendJson(out, log);
  EXPECT_EQ(out, "[" + ToJson(log));
}

}  // namespace
}  // namespace tunnelsmith::db
