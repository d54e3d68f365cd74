#include "internal/web/register_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tunnelsmith::web {
namespace {

using ::testing::HasSubstr;

TEST(RegisterClientTest, FormatsNumbersInShortestForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {8080, "8080"},
      {20001, "20001"},
      {0, "0"},
      {-5, "-5"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {8080.5, "8080.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatNumber(c.in), c.want) << c.in;
}

TEST(RegisterClientTest, ReadsSuccessWithTheServiceAsPrinted) {
  const auto reply = ReadRegistrationReply(
      R"({"message":"Service deployed successfully at https://web.example.com",)"
      R"("service":{"id":1,"name":"web","container_name":"c1","domain":"web.example.com",)"
      R"("local_port":8080,"remote_port":20001,"status":"active"},"success":true})"
      "\n");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_TRUE(reply->Success);
  ASSERT_TRUE(reply->Service);
  EXPECT_EQ(reply->Service->Name, "web");
  EXPECT_EQ(reply->Service->ContainerName, "c1");
  EXPECT_EQ(reply->Service->Domain, "web.example.com");
  EXPECT_EQ(reply->Service->LocalPort, "8080");
  EXPECT_EQ(reply->Service->RemotePort, "20001");
}

TEST(RegisterClientTest, ReadsWhateverShapeTheReplyHas) {
  struct Case {
    std::string body;
    bool success;
    std::string error;                         // when !success
    std::optional<RegisteredService> service;  // when success
  } cases[] = {
      {"null", false, "Unknown error", {}},
      {"{}", false, "Unknown error", {}},
      {R"({"error":"validation failed: invalid local port: -5","success":false})",
       false,
       "validation failed: invalid local port: -5",
       {}},
      {R"({"error":5,"success":false})", false, "Unknown error", {}},
      {R"({"error":"x","success":"true"})", false, "x", {}},
      {R"({"success":1})", false, "Unknown error", {}},
      {R"({"success":true,"success":false,"error":"later wins"})", false, "later wins", {}},
      {R"({"success":true})", true, "", {}},
      {R"({"success":true,"service":"web"})", true, "", {}},
      {R"({"success":true} and then some)", true, "", {}},
      // Members missing or of other types.
      {R"({"success":true,"service":{"name":null,"local_port":"80","remote_port":[1,2.5]}})", true,
       "", RegisteredService{"null", "", "", "80", "[1,2.5]"}},
  };
  for (const Case& c : cases) {
    const auto reply = ReadRegistrationReply(c.body);
    ASSERT_TRUE(reply) << c.body << ": " << reply.error().message();
    EXPECT_EQ(reply->Success, c.success) << c.body;
    EXPECT_EQ(reply->Error, c.error) << c.body;
    ASSERT_EQ(reply->Service.has_value(), c.service.has_value()) << c.body;
    if (!c.service) continue;
    EXPECT_EQ(reply->Service->Name, c.service->Name);
    EXPECT_EQ(reply->Service->ContainerName, c.service->ContainerName);
    EXPECT_EQ(reply->Service->Domain, c.service->Domain);
    EXPECT_EQ(reply->Service->LocalPort, c.service->LocalPort);
    EXPECT_EQ(reply->Service->RemotePort, c.service->RemotePort);
  }
}

TEST(RegisterClientTest, RefusesRepliesThatAreNotAnObject) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", "parse error"},
      {"Method not allowed\n", "parse error"},
      {"Missing required fields\n", "parse error"},
      {R"({"success":true)", "parse error"},
      {"[true]", "the reply is a JSON array, not an object"},
      {R"("ok")", "the reply is a JSON string, not an object"},
      {"200", "the reply is a JSON number, not an object"},
  };
  for (const Case& c : cases) {
    const auto reply = ReadRegistrationReply(c.body);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_THAT(reply.error().message(), HasSubstr(c.want)) << c.body;
  }
}

}  // namespace
}  // namespace tunnelsmith::web
