// The read-only JSON API over a real SQLite file: envelopes, record forms, order and errors.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "internal/base/time.h"
#include "internal/web/json_reply.h"
#include "internal/web/read_documents.h"
#include "internal/web/server.h"
#include "tests/support/http_client.h"
#include "tests/web/web_testing.h"

namespace tunnelsmith::web {
namespace {

using testing::Fetch;
using testing::Get;
using testing::HttpReply;

db::Service MakeService(std::string name, std::string status, int minute) {
  db::Service s;
  s.Name = std::move(name);
  s.ContainerName = "c-" + s.Name;
  s.Domain = s.Name + ".example.com";
  s.LocalPort = 8080;
  s.RemotePort = 20000 + minute;
  s.Status = std::move(status);
  s.CreatedAt = s.UpdatedAt = base::Time::FromCivil(2025, 1, 2, 3, minute, 5);
  return s;
}

class ReadApiTest : public ::testing::Test {
 protected:
  ReadApiTest() : server_(dir_.Write("bin", "x")) {}

  HttpReply Api(const std::string& path) {
    HttpReply r = Fetch(server_.port(), Get(path));
    EXPECT_EQ(r.Header("Content-Type"),
              r.status == 200 ? "application/json" : "text/plain; charset=utf-8");
    return r;
  }
  void AddService(db::Service s) { ASSERT_TRUE(server_.database().DB->Create(s)); }

  testing::TempDir dir_;
  testing::TestServer server_;
};

TEST_F(ReadApiTest, EmptyStore) {
  EXPECT_EQ(Api("/api/services").body, "{\"services\":[],\"total\":0}\n");
  EXPECT_EQ(Api("/api/ports").body, "{\"ports\":[],\"total\":0}\n");
  EXPECT_EQ(Api("/api/stats").body,
            "{\"ports\":{\"free\":0,\"reserved\":0,\"total\":0,\"used\":0},"
            "\"services\":{\"active\":0,\"total\":0}}\n");
}

TEST_F(ReadApiTest, ServicesNewestFirstInRecordFormWithEscaping) {
  AddService(MakeService("web", "active", 4));
  AddService(MakeService("<b>blog</b> & co", "active", 9));
  HttpReply r = Api("/api/services");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"services\":["
            "{\"id\":2,\"name\":\"\\u003cb\\u003eblog\\u003c/b\\u003e \\u0026 co\","
            "\"container_name\":\"c-\\u003cb\\u003eblog\\u003c/b\\u003e \\u0026 co\","
            "\"domain\":\"\\u003cb\\u003eblog\\u003c/b\\u003e \\u0026 co.example.com\","
            "\"local_port\":8080,\"remote_port\":20009,\"status\":\"active\","
            "\"created_at\":\"2025-01-02T03:09:05Z\",\"updated_at\":\"2025-01-02T03:09:05Z\"},"
            "{\"id\":1,\"name\":\"web\",\"container_name\":\"c-web\","
            "\"domain\":\"web.example.com\",\"local_port\":8080,\"remote_port\":20004,"
            "\"status\":\"active\",\"created_at\":\"2025-01-02T03:04:05Z\","
            "\"updated_at\":\"2025-01-02T03:04:05Z\"}],"
            "\"total\":2}\n");
}

TEST_F(ReadApiTest, PortsAreTheHundredLowestWhateverTheirStatus) {
  ASSERT_TRUE(server_.database().InitPortPool(20000, 20999, {"20001"}));
  ASSERT_TRUE(server_.database().DB->Update<db::Port>(
      {"port = ?", {int64_t{20002}}},
      {{"status", "used"}, {"service_name", "web"}, {"container_name", "c"}, {"domain", "w.io"}}));
  HttpReply r = Api("/api/ports");
  auto json = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(json["ports"].size(), 100u);
  EXPECT_EQ(json["total"], 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(json["ports"][i]["port"], 20000 + i);
  EXPECT_EQ(json["ports"][1]["status"], "reserved");
  EXPECT_EQ(json["ports"][2]["service_name"], "web");
  // A free port carries no service fields at all.
  std::vector<std::string> keys;
  for (const auto& item : json["ports"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "port", "status", "created_at", "updated_at"}));
  EXPECT_TRUE(r.body.starts_with("{\"ports\":[{\"id\":1,\"port\":20000,\"status\":\"free\","));
}

TEST_F(ReadApiTest, StatsCountOnlyExactlyActiveServices) {
  ASSERT_TRUE(server_.database().InitPortPool(20000, 20009, {"20009"}));
  ASSERT_TRUE(server_.database().DB->Update<db::Port>({"port < ?", {int64_t{20003}}},
                                                      {{"status", "used"}}));
  AddService(MakeService("a", "active", 1));
  AddService(MakeService("b", "Active", 2));
  AddService(MakeService("c", "active ", 3));
  AddService(MakeService("d", "active", 4));
  EXPECT_EQ(Api("/api/stats").body,
            "{\"ports\":{\"free\":6,\"reserved\":1,\"total\":10,\"used\":3},"
            "\"services\":{\"active\":2,\"total\":4}}\n");
}

TEST_F(ReadApiTest, StoreErrorsArePlainText500) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(server_.DatabasePath().c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE services; DROP TABLE ports", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  HttpReply r = Api("/api/services");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "no such table: services\n");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Api("/api/ports").body, "no such table: ports\n");
  // The port counts read 0 when they fail; the service list then fails the reply.
  EXPECT_EQ(Api("/api/stats").body, "no such table: services\n");
}

TEST(CountActiveServicesTest, ExactMatchOnly) {
  EXPECT_EQ(countActiveServices({}), 0);
  EXPECT_EQ(countActiveServices({MakeService("a", "active", 1), MakeService("b", "ACTIVE", 1),
                                 MakeService("c", "", 1), MakeService("d", "active", 1)}),
            2);
}

// `list --json` prints the document in pieces: together they are the reply's exact bytes.
TEST(ServicesDocumentTest, PiecesMakeTheSameText) {
  for (int count : {0, 1, 2000}) {
    SCOPED_TRACE(count);
    std::vector<db::Service> services;
    for (int i = 0; i < count; ++i) {
      services.push_back(MakeService("svc\"" + std::to_string(i), "active", i % 60));
    }
    std::string pieces;
    int calls = 0;
    WriteServicesDocument(services, [&](std::string_view piece) {
      pieces += piece;
      ++calls;
    });
    // The reply as a JSON object of the array and the total, keys in byte order.
    std::string array = "[";
    for (const db::Service& service : services) {
      if (array.size() > 1) array += ',';
      db::AppendJson(array, service);
    }
    array += ']';
    const std::string object =
        JsonObject().Raw("services", array).Int("total", static_cast<int64_t>(count)).Text();
    EXPECT_EQ(ServicesDocument(services), object);
    EXPECT_EQ(pieces, object);
    EXPECT_EQ(calls > 1, count == 2000);
  }
}

}  // namespace
}  // namespace tunnelsmith::web
