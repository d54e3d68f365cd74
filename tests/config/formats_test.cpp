#include "internal/config/formats.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tunnelsmith::config {
namespace {

// "type:text" of a value, so that a test can see both what was read and how.
std::string Typed(const Value& v) {
  struct {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "bool:true" : "bool:false"; }
    std::string operator()(int64_t n) const { return "int:" + std::to_string(n); }
    std::string operator()(double d) const { return "float:" + ToText(Value{d}); }
    std::string operator()(const std::string& s) const { return "text:" + s; }
    std::string operator()(const Value::List& l) const {
      std::string out = "[";
      for (const Value& e : l) out += (out.size() > 1 ? " " : "") + Typed(e);
      return out + "]";
    }
    std::string operator()(const Value::Map& m) const {
      std::string out = "{";
      for (const auto& [k, e] : m) out += (out.size() > 1 ? " " : "") + k + "=" + Typed(e);
      return out + "}";
    }
  } visitor;
  return std::visit(visitor, v.data);
}

std::string Parsed(const base::Result<Value>& v) {
  return v ? Typed(*v) : "error: " + v.error().message();
}

TEST(YamlTest, ResolvesPlainScalarsAndKeepsQuotedOnesAsText) {
  struct Case {
    std::string scalar;
    std::string want;
  } cases[] = {
      {"20000", "int:20000"},
      {"-5", "int:-5"},
      {"0x2710", "int:10000"},
      {"0o17", "int:15"},
      {"0b11", "int:3"},
      {"010", "int:8"},
      {"1_000", "int:1000"},
      {"20000.9", "float:20000.9"},
      {"1e3", "float:1000"},
      {".5", "float:0.5"},
      {".inf", "float:+Inf"},
      {"-.Inf", "float:-Inf"},
      {".nan", "float:NaN"},
      {"true", "bool:true"},
      {"False", "bool:false"},
      {"yes", "text:yes"},
      {"~", "null"},
      {"null", "null"},
      {"", "null"},
      {"127.0.0.1", "text:127.0.0.1"},
      {"'010'", "text:010"},
      {"\"true\"", "text:true"},
      {"!!str 8080", "text:8080"},
      {"_1", "text:_1"},
      {"20990-20999", "text:20990-20999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parsed(ParseYaml("k: " + c.scalar)), "{k=" + c.want + "}") << c.scalar;
  }
}

TEST(YamlTest, LowersKeysAtEveryLevel) {
  EXPECT_EQ(Parsed(ParseYaml("Database:\n  PATH: a.db\nport_pool:\n  reserved: [1, \"2\"]\n"
                             "Server.Port: 80\n")),
            "{database={path=text:a.db} port_pool={reserved=[int:1 text:2]} server.port=int:80}");
  EXPECT_EQ(Parsed(ParseYaml("Key: 1\nkey: 2\n")), "{key=int:2}");
}

TEST(YamlTest, EmptyDocumentIsAnEmptyMapping) {
  EXPECT_EQ(Parsed(ParseYaml("")), "{}");
  EXPECT_EQ(Parsed(ParseYaml("# only a comment\n")), "{}");
}

TEST(YamlTest, RefusesSyntaxErrorsAndOtherTopLevels) {
  for (const char* text :
       {"database: [unclosed\n", "a: b: c\n", "- a\n- b\n", "just text\n", "? [a, b]\n: c\n"}) {
    EXPECT_FALSE(ParseYaml(text)) << text;
  }
}

TEST(JsonTest, ReadsObjects) {
  EXPECT_EQ(Parsed(ParseJson(R"({"Database": {"path": "a.db"}, "n": 8080, "f": 1.5,
                                  "b": true, "z": null, "l": ["a", 1]})")),
            "{b=bool:true database={path=text:a.db} f=float:1.5 l=[text:a int:1] n=int:8080 "
            "z=null}");
  EXPECT_EQ(Parsed(ParseJson(R"({"big": 18446744073709551615})")),
            "{big=float:18446744073709551616}");
  for (const char* text : {"", "{", "[1, 2]", "\"text\"", "{\"a\": 1,}"}) {
    EXPECT_FALSE(ParseJson(text)) << text;
  }
}

TEST(TomlTest, ReadsTables) {
  EXPECT_EQ(Parsed(ParseToml("[Database]\npath = \"a.db\"\n[port_pool]\nstart = 0x4e20\n"
                             "ratio = 0.5\non = true\nreserved = [\"1\", 2]\nday = 2024-01-31\n")),
            "{database={path=text:a.db} port_pool={day=text:2024-01-31 on=bool:true "
            "ratio=float:0.5 reserved=[text:1 int:2] start=int:20000}}");
  EXPECT_FALSE(ParseToml("[database\npath = 1\n"));
  EXPECT_FALSE(ParseToml("a = \n"));
}

TEST(DotenvTest, ReadsKeyValueLines) {
  EXPECT_EQ(Parsed(ParseDotenv("# settings\n"
                               "DATABASE.PATH=/var/lib/t.db\n"
                               "\n"
                               "export FRP.TOKEN = secret # the token\n"
                               "A='single # kept'\n"
                               "B=\"line\\nbreak \\\"q\\\"\" # comment\n"
                               "C=\n"
                               "D=a#b\r\n")),
            "{a=text:single # kept b=text:line\nbreak \"q\" c=text: d=text:a#b "
            "database.path=text:/var/lib/t.db frp.token=text:secret}");
  for (const char* text : {"NOEQUALS\n", "=value\n", "TWO WORDS=x\n", "A=\"open\n", "A='x' y\n"}) {
    EXPECT_FALSE(ParseDotenv(text)) << text;
  }
}

}  // namespace
}  // namespace tunnelsmith::config
