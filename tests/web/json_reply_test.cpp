#include "internal/web/json_reply.h"

#include <gtest/gtest.h>

#include "internal/web/http.h"

namespace tunnelsmith::web {
namespace {

TEST(JsonObjectTest, KeysInByteOrderValuesAsGiven) {
  JsonObject o;
  o.Int("total", 2)
      .Raw("services", JsonArray({R"({"id":1,"name":"b"})", R"({"id":2,"name":"a"})"}))
      .Bool("success", true)
      .Int("Zeta", -1)   // upper case sorts before lower case
      .String("é", "x")  // multi-byte keys sort after ASCII
      .String("active", "a")
      .Int("active", 3);  // the last value wins
  EXPECT_EQ(o.Text(),
            R"({"Zeta":-1,"active":3,"services":[{"id":1,"name":"b"},{"id":2,"name":"a"}],)"
            R"("success":true,"total":2,"é":"x"})");
}

TEST(JsonObjectTest, EscapesStringsForHtmlSafety) {
  JsonObject o;
  o.String("error", "<script>&\"\n\xe2\x80\xa8\xff");
  EXPECT_EQ(o.Text(), R"({"error":"\u003cscript\u003e\u0026\"\n\u2028\ufffd"})");
  EXPECT_EQ(JsonObject().Text(), "{}");
  EXPECT_EQ(JsonArray({}), "[]");
}

TEST(WriteJsonTest, OneValueAndOneLineFeed) {
  Response w;
  w.header.Set("Content-Length", "99");
  WriteJson(w, 500, R"({"success":false})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"success\":false}\n");
}

}  // namespace
}  // namespace tunnelsmith::web
