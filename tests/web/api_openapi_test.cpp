// The API's description: the README's table is made from the route list, every API route that
// the server registers is described, and the document passes a real OpenAPI validator.
#include "internal/web/api_openapi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::web {
namespace {

std::string SourceRoot() { return testing::TestsDir() + "/.."; }

TEST(OpenApiTest, TheReadmeTableIsMadeFromTheRouteList) {
  EXPECT_THAT(testing::ReadFile(SourceRoot() + "/README.md"),
              ::testing::HasSubstr(ApiRoutesMarkdown()));
}

TEST(OpenApiTest, DescribesEveryApiRouteTheServerRegisters) {
  const nlohmann::json doc = nlohmann::json::parse(OpenApiDocument());
  EXPECT_EQ(doc["openapi"], "3.0.3");
  static const std::regex kRoute(R"re(Handle\(\s*"(/api/[^"]+)")re");
  std::set<std::string> registered;
  for (const char* file : {"/internal/web/server.cpp"}) {
    const std::string text = testing::ReadFile(SourceRoot() + file);
    for (std::sregex_iterator it(text.begin(), text.end(), kRoute), end; it != end; ++it) {
      registered.insert((*it)[1]);
    }
  }
  ASSERT_GE(registered.size(), 10u);
  for (const std::string& path : registered) {
    EXPECT_TRUE(doc["paths"].contains(path)) << path;
  }
  for (const auto& [path, operations] : doc["paths"].items()) {
    EXPECT_TRUE(registered.contains(path)) << path << " is described but not served";
    for (const auto& [method, op] : operations.items()) {
      EXPECT_TRUE(op.contains("x-scope")) << method << " " << path;
      EXPECT_TRUE(op["responses"].contains("200")) << method << " " << path;
    }
  }
}

// The validator comes from tests/openapi/package.json (scripts/test installs it with npm).
TEST(OpenApiTest, PassesTheValidator) {
  const std::string redocly = SourceRoot() + "/tests/openapi/node_modules/.bin/redocly";
  if (!std::filesystem::exists(redocly)) {
    GTEST_SKIP()
        << "no validator: npm ci in tests/openapi (scripts/test does it when npm is there)";
  }
  testing::TempDir dir;
  const std::string file = dir.Write("openapi.json", OpenApiDocument());
  testing::ProcessOptions options;
  options.cwd = dir.path();
  // Nothing leaves the machine: no usage reports, no look-up of newer versions.
  options.env = {{"REDOCLY_TELEMETRY", "off"}, {"REDOCLY_SUPPRESS_UPDATE_NOTICE", "true"}};
  const testing::ProcessResult r = testing::RunProcess({redocly, "lint", file}, options);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, ::testing::HasSubstr("Your API description is valid"));
}

}  // namespace
}  // namespace tunnelsmith::web
