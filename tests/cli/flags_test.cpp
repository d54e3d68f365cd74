#include "internal/cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunnelsmith::cli {
namespace {

const std::vector<FlagSpec> kFlags = {
    {"container", 'c', FlagType::kString, "Container name (required)", true},
    {"port", 'p', FlagType::kInt, "Local port in container (required)", true},
    {"config", '\0', FlagType::kString, "config file (default is ./config/config.yaml)", false},
    {"help", 'h', FlagType::kBool, "help for deploy", false},
};

// The words parsed into "args=[...] container=... port=... config=... help=..." (flags not
// given are left out), or the error message.
std::string Parse(std::vector<std::string> words) {
  base::Result<Invocation> inv = ParseFlags(kFlags, words);
  if (!inv) return "error: " + inv.error().message();
  std::string out = "args=[";
  for (size_t i = 0; i < inv->args().size(); ++i) out += (i ? "," : "") + inv->args()[i];
  out += "]";
  for (const char* name : {"container", "port", "config", "help"}) {
    if (inv->Changed(name)) out += std::string(" ") + name + "=" + inv->GetString(name);
  }
  return out;
}

TEST(ParseFlagsTest, AcceptsEveryFlagSyntax) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"web", "-p", "8080"}, "args=[web] port=8080"},
      {{"-p8080", "web"}, "args=[web] port=8080"},
      {{"-p=8080"}, "args=[] port=8080"},
      {{"--port=8080"}, "args=[] port=8080"},
      {{"--port", "8080"}, "args=[] port=8080"},
      {{"--port", "-0x1F"}, "args=[] port=-31"},
      {{"-p", "0o17"}, "args=[] port=15"},
      {{"-p", "0b11"}, "args=[] port=3"},
      {{"-p", "010"}, "args=[] port=8"},
      {{"-p", "+1_000"}, "args=[] port=1000"},
      {{"-p", "1", "-p", "2"}, "args=[] port=2"},
      {{"-c", "-p"}, "args=[] container=-p"},
      {{"-c="}, "args=[] container="},
      {{"--container="}, "args=[] container="},
      {{"--container", ""}, "args=[] container="},
      {{"-hc", "web"}, "args=[] container=web help=true"},
      {{"-hp8080"}, "args=[] port=8080 help=true"},
      {{"--help=false"}, "args=[] help=false"},
      {{"-h=0"}, "args=[] help=false"},
      {{"--config", "c.yaml", "a", "b"}, "args=[a,b] config=c.yaml"},
      {{"a", "--", "-p", "--x"}, "args=[a,-p,--x]"},
      {{"-", ""}, "args=[-,]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Parse(c.words), c.want) << ::testing::PrintToString(c.words);
}

TEST(ParseFlagsTest, ReportsEachMistakeWithItsMessage) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-hx"}, "unknown shorthand flag: 'x' in -hx"},
      {{"-é"}, "unknown shorthand flag: 'é' in -é"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"-p"}, "flag needs an argument: 'p' in -p"},
      {{"-hp"}, "flag needs an argument: 'p' in -hp"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-p", "abc"},
       R"(invalid argument "abc" for "-p, --port" flag: parsing "abc": invalid syntax)"},
      {{"--port="}, R"(invalid argument "" for "-p, --port" flag: parsing "": invalid syntax)"},
      {{"-p", "80.5"},
       R"(invalid argument "80.5" for "-p, --port" flag: parsing "80.5": invalid syntax)"},
      {{"-p", "9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "-p, --port" flag: parsing "9223372036854775808": value out of range)"},
      {{"--help=maybe"},
       R"(invalid argument "maybe" for "-h, --help" flag: parsing "maybe": invalid syntax)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.words), "error: " + c.want) << ::testing::PrintToString(c.words);
  }
}

TEST(FlagUsagesTest, AlignsDescriptionsThreeBlanksAfterTheWidestColumn) {
  EXPECT_EQ(FlagUsages(kFlags),
            "      --config string      config file (default is ./config/config.yaml)\n"
            "  -c, --container string   Container name (required)\n"
            "  -h, --help               help for deploy\n"
            "  -p, --port int           Local port in container (required)\n");
  EXPECT_EQ(FlagUsages({{"x", 'x', FlagType::kBool, "first\nsecond", false}}),
            "  -x, --x   first\n"
            "            second\n");
}

}  // namespace
}  // namespace tunnelsmith::cli
