#include "internal/yaml/yaml_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/yaml/yaml_layout_reader.h"
#include "internal/yaml/yaml_reader.h"

namespace tunnelsmith::yaml {
namespace {

YamlNode T(std::string text) { return YamlNode::Text(std::move(text)); }

YamlNode Map(std::vector<YamlEntry> entries) { return YamlNode::Mapping(std::move(entries)); }

std::string Write(const YamlNode& root) {
  auto text = WriteYaml(root);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

// A text under one key: the line(s) the writer produces.
std::string Under(const std::string& text) { return Write(Map({{T("k"), T(text)}})); }

TEST(YamlWriterTest, QuotesTextsThatWouldReadAsSomethingElse) {
  const std::vector<std::vector<std::string>> groups = {
      {"", "~", "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE"},
      {"123", "-5", "+7", "0x1F", "0o17", "0b101", "1_000", "1.5", "1.", ".5", "1e3", "-1E-3"},
      {".inf", "-.Inf", "+.INF", ".nan", ".NaN"},
      {"2024-01-31", "2024-1-5", "2024-01-31T10:20:30Z", "2024-01-31t1:2:3",
       "2024-01-31T10:20:30.5+01:00", "2001-12-14 21:59:43.10 -5"},
      {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO"},
      {"on", "On", "ON", "off", "Off", "OFF"},
      {"1:20", "-1:30:00.5", "190:20:30", "1:2:3", "1_0:5.", "<<"},
  };
  for (const auto& group : groups) {
    for (const std::string& text : group) EXPECT_EQ(Under(text), "k: \"" + text + "\"\n") << text;
  }
}

TEST(YamlWriterTest, ChoosesTheStyleTheCharactersNeed) {
  struct Case {
    std::string text;
    std::string want;  // after "k: "
  } cases[] = {
      // plain
      {"shop", "shop"},
      {"Host(`shop.internal`)", "Host(`shop.internal`)"},
      {"http://10.0.0.1:20001", "http://10.0.0.1:20001"},
      {"http://:20001", "http://:20001"},
      {"a-b", "a-b"},
      {"-x", "-x"},
      {"?x", "?x"},
      {":x", ":x"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"it's", "it's"},
      {"a, b]", "a, b]"},
      {"a b", "a b"},
      {"yess", "yess"},
      {"1.2.3", "1.2.3"},
      {"0x", "0x"},
      {"_1", "_1"},
      {"12-31", "12-31"},
      {"1:60", "1:60"},
      {"12:5a", "12:5a"},
      {"2024-01-31x", "2024-01-31x"},
      {"2024-01-31 10:20", "2024-01-31 10:20"},
      {"20240-01-01", "20240-01-01"},
      {"café 日本 😀", "café 日本 😀"},
      // single quotes
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"!x", "'!x'"},
      {"#x", "'#x'"},
      {"%x", "'%x'"},
      {"&x", "'&x'"},
      {"*x", "'*x'"},
      {",x", "',x'"},
      {">x", "'>x'"},
      {"[x", "'[x'"},
      {"]x", "']x'"},
      {"{x", "'{x'"},
      {"}x", "'}x'"},
      {"|x", "'|x'"},
      {"@x", "'@x'"},
      {"`x`", "'`x`'"},
      {"'x'", "'''x'''"},
      {"\"x\"", "'\"x\"'"},
      {"- x", "'- x'"},
      {"-", "'-'"},
      {"? x", "'? x'"},
      {"?", "'?'"},
      {": x", "': x'"},
      {":", "':'"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {"a:", "'a:'"},
      {"---", "'---'"},
      {"...x", "'...x'"},
      // double quotes with escapes
      {"a\tb", R"("a\tb")"},
      {"-\t", R"("-\t")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x01\x07\x08\x0b\x0c\r\x1b\x7f", R"("\x01\a\b\v\f\r\e\x7F")"},
      {"say \"hi\"\t\\", R"("say \"hi\"\t\\")"},
      {"\xC2\x85", R"("\x85")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\Lb\P")"},
      {"\xEF\xBB\xBFx", R"("\uFEFFx")"},
      {"😀\t", "\"😀\\t\""},
      // line feeds
      {"a\nb", "|-\n    a\n    b"},
      {"a\n", "|\n    a"},
      {"a\n\n", "|+\n    a\n"},
      {"\n", "|4+\n"},
      {"a\n\nb", "|-\n    a\n\n    b"},
      {" a\nb", "|4-\n     a\n    b"},
      {"\na", "|4-\n\n    a"},
      {"a\n\tb #c: d", "|-\n    a\n    \tb #c: d"},
      {"a \nb", R"("a \nb")"},
      {"a\nb ", R"("a\nb ")"},
      {"a\x01\nb", R"("a\x01\nb")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Under(c.text), "k: " + c.want + "\n") << c.text;
}

TEST(YamlWriterTest, KeysStayOnOneLine) {
  EXPECT_EQ(Write(Map({{T("123"), T("x")}, {T("yes"), T("x")}, {T("a: b"), T("x")}})),
            "\"123\": x\n\"yes\": x\n'a: b': x\n");
  EXPECT_EQ(Write(Map({{T("a\nb"), T("x")}})), "\"a\\nb\": x\n");
}

TEST(YamlWriterTest, WritesBlockLayoutWithFourBlanksPerLevel) {
  YamlNode server = Map({{T("url"), T("http://h:1")}, {T("weight"), YamlNode::Number("2")}});
  YamlNode root = Map({
      {T("a"), Map({{T("b"), Map({{T("c"), T("d")}})}})},
      {T("list"), YamlNode::Sequence({server, T("x"), YamlNode::Sequence({T("p"), T("q")}),
                                      YamlNode::Mapping(), YamlNode::Sequence()})},
      {T("nested"), YamlNode::Sequence({Map({{T("in"), Map({{T("deep"), T("v")}})}})})},
      {T("emptyMap"), YamlNode::Mapping()},
      {T("emptyList"), YamlNode::Sequence()},
      {T("kinds"), YamlNode::Sequence({YamlNode::Null(), YamlNode::Bool(true),
                                       YamlNode::Number("0x1F"), T("a\nb")})},
  });
  EXPECT_EQ(Write(root),
            "a:\n"
            "    b:\n"
            "        c: d\n"
            "list:\n"
            "    - url: http://h:1\n"
            "      weight: 2\n"
            "    - x\n"
            "    - - p\n"
            "      - q\n"
            "    - {}\n"
            "    - []\n"
            "nested:\n"
            "    - in:\n"
            "          deep: v\n"
            "emptyMap: {}\n"
            "emptyList: []\n"
            "kinds:\n"
            "    - null\n"
            "    - true\n"
            "    - 0x1F\n"
            "    - |-\n"
            "      a\n"
            "      b\n");
}

TEST(YamlWriterTest, WritesKeysLongerThan128BytesInExplicitForm) {
  const std::string key(129, 'k');
  const std::string fits(128, 'f');
  YamlNode root = Map({{T("m"), Map({
                                    {T(key), Map({{T("rule"), T("r")}, {T("service"), T("s")}})},
                                    {T(key + "2"), T("scalar")},
                                    {T(key + "3"), YamlNode::Sequence({T("a"), T("b")})},
                                    {T(fits), T("simple")},
                                })}});
  EXPECT_EQ(Write(root),
            "m:\n"
            "    ? " +
                key +
                "\n"
                "    :   rule: r\n"
                "        service: s\n"
                "    ? " +
                key +
                "2\n"
                "    : scalar\n"
                "    ? " +
                key +
                "3\n"
                "    :   - a\n"
                "        - b\n"
                "    " +
                fits + ": simple\n");
}

TEST(YamlWriterTest, KeepsUnquotedTextsUnquotedWhenTheyReadBackAsText) {
  YamlNode date = T("2024-01-31");
  YamlNode word = T("yes");
  YamlNode number = T("10");
  date.plain = word.plain = number.plain = true;
  EXPECT_EQ(Write(Map({{T("d"), date}, {T("w"), word}, {T("i"), number}})),
            "d: 2024-01-31\nw: yes\ni: \"10\"\n");
}

TEST(YamlWriterTest, RefusesWhatItCannotWriteFaithfully) {
  struct Case {
    YamlNode node;
    std::string error;
  } cases[] = {
      {T("bad \xff"), "yaml: a text is not valid UTF-8"},
      {YamlNode::Number("ten"), "yaml: \"ten\" does not read as a number"},
      {[] {
         YamlNode b = YamlNode::Bool(true);
         b.text = "yes";
         return b;
       }(),
       "yaml: \"yes\" does not read as a boolean"},
  };
  for (const Case& c : cases) {
    auto written = WriteYaml(Map({{T("k"), c.node}}));
    ASSERT_FALSE(written.has_value()) << *written;
    EXPECT_EQ(written.error().message(), c.error);
  }
  auto key = WriteYaml(Map({{YamlNode::Sequence(), T("v")}}));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "yaml: a mapping key must be a scalar");
}

TEST(YamlReaderTest, KeepsKindsOrderAndValues) {
  auto tree = ReadYaml(
      "z: 10\n"
      "a: \"10\"\n"
      "b: true\n"
      "c: yes\n"
      "d: ~\n"
      "e:\n"
      "f: 2024-01-31\n"
      "g: !!str 5\n"
      "h: [x, 'y', 0x1F, .inf]\n"
      "i: |\n  text\n"
      "j: {k: v}\n");
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  YamlNode c = T("yes");
  YamlNode f = T("2024-01-31");
  c.plain = f.plain = true;
  const YamlNode want = Map({
      {T("z"), YamlNode::Number("10")},
      {T("a"), T("10")},
      {T("b"), YamlNode::Bool(true)},
      {T("c"), c},
      {T("d"), YamlNode::Null()},
      {T("e"), YamlNode::Null()},
      {T("f"), f},
      {T("g"), T("5")},
      {T("h"),
       YamlNode::Sequence({T("x"), T("y"), YamlNode::Number("0x1F"), YamlNode::Number(".inf")})},
      {T("i"), T("text\n")},
      {T("j"), Map({{T("k"), T("v")}})},
  });
  EXPECT_EQ(*tree, want);
  EXPECT_TRUE(tree->Find("c")->plain);
  EXPECT_FALSE(tree->Find("a")->plain);
  EXPECT_EQ(Write(*tree),
            "z: 10\na: \"10\"\nb: true\nc: yes\nd: null\ne: null\nf: 2024-01-31\ng: \"5\"\n"
            "h:\n    - x\n    - \"y\"\n    - 0x1F\n    - .inf\ni: |\n    text\nj:\n    k: v\n");
}

// The fast reader of the writer's layout takes what it can read exactly as the general parser
// does, and leaves every other text (and every error) to it.
TEST(YamlReaderTest, TheLayoutReaderReadsWhatTheGeneralParserReadsOrNothing) {
  const char* taken[] = {
      "http:\n"
      "    routers:\n"
      "        a:\n"
      "            rule: Host(`a.example`) && PathPrefix(`/x`)\n"
      "            tls: {}\n"
      "            middlewares: []\n"
      "\n"
      "    services:\n"
      "        a:\n"
      "            loadBalancer:\n"
      "                servers:\n"
      "                    - url: http://10.0.0.1:20001\n"
      "                    - url: \"http://x\"\n"
      "                      weight: 10\n"
      "                    - plain\n"
      "                    - 'it''s'\n",
      "z: 10\nb: true\nc: null\n\"d\": \"e\"\nf:\n  - 0x1F\n  -   x\ng:   2024-01-31",
  };
  for (const char* text : taken) {
    const auto fast = ReadYamlLayout(text);
    ASSERT_TRUE(fast.has_value()) << text;
    const auto general = ReadYamlDocumentsGeneral(text);
    ASSERT_TRUE(general.has_value()) << text;
    EXPECT_FALSE(general->more);
    EXPECT_TRUE(SameReading(*fast, general->first)) << text;
  }
  const char* left[] = {
      "",
      "a: b\n   c\n",            // a scalar over two lines
      "a:\n- x\n",               // a sequence at its key's column
      "a: 1\na: 2\n",            // a repeated key (the general parser says so)
      "a:\nb: 1\n",              // a null value
      "a: b # note\n",           // a comment
      "a: &x b\nc: *x\n",        // an anchor and an alias
      "a: !!str 1\n",            // a tag
      "a: {b: c}\n",             // a flow mapping
      "a: \"\\t\"\n",            // an escape
      "a: caf\xc3\xa9\n",        // beyond ASCII
      "a: b\r\n",                // a carriage return
      "a: b\n---\nc: d\n",       // another document
      "a:\n    b: 1\n  c: 2\n",  // an indentation that belongs to no level
      "~: 1\n",                  // a null key
      "a: b: c\n",               // not YAML
  };
  for (const char* text : left) EXPECT_FALSE(ReadYamlLayout(text).has_value()) << text;

  // Long mappings have their keys checked another way: twenty distinct keys are taken, and a
  // twenty-first that repeats one of them is left to the general parser.
  std::string many;
  for (int i = 0; i < 20; ++i) many += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  EXPECT_TRUE(ReadYamlLayout(many).has_value());
  EXPECT_FALSE(ReadYamlLayout(many + "key7: again\n").has_value());
}

TEST(YamlReaderTest, ReadsAnEmptyDocumentAsNull) {
  for (const char* text : {"", "# only a comment\n", "---\n", "~\n"}) {
    auto tree = ReadYaml(text);
    ASSERT_TRUE(tree.has_value()) << text;
    EXPECT_EQ(tree->kind, YamlKind::kNull) << text;
  }
}

TEST(YamlReaderTest, ReportsWhereTheTextIsWrong) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"a: [\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"a: b: c\n", "yaml: line 1, column 5: illegal map value"},
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3, column 1: mapping key \"a\" already defined at line 1"},
      {"m:\n  ~: 1\n  null: 2\n",
       "yaml: line 3, column 3: mapping key null already defined at line 2"},
      {"? [a]\n: b\n", "yaml: line 1, column 3: mapping keys must be scalars"},
      {"a: !custom x\n", "yaml: line 1, column 4: unsupported tag !custom"},
      {"a: !!int x\n", "yaml: line 1, column 4: cannot decode !!int \"x\""},
      {"a: !!binary aGk=\n", "yaml: line 1, column 4: unsupported tag !!binary"},
      {"a: caf\xe9\n", "yaml: line 1, column 4: invalid UTF-8"},
      {"a: *nope\n", "yaml: line 1, column 4: the referenced anchor is not defined"},
      {"a: &a [*a]\n", "yaml: line 1, column 8: an alias refers to a node that contains it"},
      // Found by fuzzing: on a stray "," the parser hands out empty documents forever.
      {",3n", "yaml: the parser makes no progress on this text"},
      {"a: 1\n---\n,\n", "yaml: the parser makes no progress on this text"},
  };
  for (const Case& c : cases) {
    auto tree = ReadYaml(c.text);
    ASSERT_FALSE(tree.has_value()) << c.text;
    EXPECT_EQ(tree.error().message(), c.error) << c.text;
  }
}

// Found by fuzzing: the null key was kept under the text "\0", so a mapping holding both was
// refused as a repeated key.
TEST(YamlReaderTest, NullKeyAndNulCharacterKeyAreDifferentKeys) {
  const YamlNode tree = Map({{YamlNode::Null(), T("a")}, {T(std::string(1, '\0')), T("b")}});
  auto written = WriteYaml(tree);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, "null: a\n\"\\0\": b\n");
  auto reread = ReadYaml(*written);
  ASSERT_TRUE(reread.has_value()) << reread.error().message();
  EXPECT_EQ(*reread, tree);
}

TEST(YamlReaderTest, ExpandsAliasesAndReadsTheFirstDocumentOnly) {
  auto tree = ReadYaml("a: &x {b: 1}\nc: *x\n---\nd: 2\n");
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  const YamlNode b = Map({{T("b"), YamlNode::Number("1")}});
  EXPECT_EQ(*tree, Map({{T("a"), b}, {T("c"), b}}));
}

// Writing the first document back loses whatever follows it, unless that is empty.
TEST(YamlReaderTest, TellsWhetherADocumentWithContentFollowsTheFirst) {
  const std::pair<std::string, bool> cases[] = {
      {"a: 1\n", false},
      {"---\na: 1\n", false},
      {"a: 1\n...\n# a comment\n", false},
      {"a: 1\n---\n", false},
      {"a: 1\n---\n# only a comment\n---\n~\n", false},
      {"a: 1\n---\nb: 2\n", true},
      {"a: 1\n---\n---\n[x]\n", true},
      {"a: 1\n...\nplain text\n", true},
      {"a: 1\n--- \n[\n", true},  // not YAML, but not nothing
  };
  for (const auto& [text, more] : cases) {
    auto documents = ReadYamlDocuments(text);
    ASSERT_TRUE(documents.has_value()) << text;
    EXPECT_EQ(documents->first, Map({{T("a"), YamlNode::Number("1")}})) << text;
    EXPECT_EQ(documents->more, more) << text;
  }
}

TEST(YamlReaderTest, RefusesAliasesThatExpandBeyondAMillionNodes) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 6; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  auto tree = ReadYaml(text);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().message(),
            "yaml: line 6, column 45: the document expands to more than 1000000 nodes");
}

// Trees made of awkward texts, numbers and nesting; whatever the writer emits must read back as
// the same tree.
class TreeMaker {
 public:
  explicit TreeMaker(unsigned seed) : random_(seed) {}

  YamlNode Node(int depth) {
    switch (depth > 0 ? 5 + Pick(4) : Pick(5)) {
      case 0:
        return YamlNode::Null();
      case 1:
        return YamlNode::Bool(Pick(2) == 0);
      case 2:
        return YamlNode::Number(kNumbers[Pick(std::size(kNumbers))]);
      case 3:
      case 4:
        return Text();
      case 5:
        if (Pick(2) == 0) return Text();
        [[fallthrough]];
      case 6: {
        YamlNode seq = YamlNode::Sequence();
        for (size_t n = Pick(5); n > 0; --n) seq.items.push_back(Node(depth - 1));
        return seq;
      }
      default: {
        YamlNode map = YamlNode::Mapping();
        for (size_t n = 1 + Pick(5); n > 0; --n) {
          YamlNode key =
              Pick(8) == 0 ? YamlNode::Number(kNumbers[Pick(std::size(kNumbers))]) : Text();
          if (key.kind == YamlKind::kText && Pick(10) == 0) key.text += std::string(130, 'k');
          if (map.Find(key.text) == nullptr) map.entries.push_back({key, Node(depth - 1)});
        }
        return map;
      }
    }
  }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  YamlNode Text() {
    std::string text;
    for (size_t n = Pick(5); n > 0; --n) text += kPieces[Pick(std::size(kPieces))];
    YamlNode node = YamlNode::Text(text);
    node.plain = Pick(3) == 0;
    return node;
  }

  static constexpr const char* kNumbers[] = {"0",   "-5",  "+7",   "0x1F",  "0o17", "0b1", "1_000",
                                             "1.5", "1e3", ".inf", "-.inf", ".nan", "08",  "1."};
  // Indicators, blanks and breaks, characters that need escapes, and words and numbers that
  // read as other types.
  // clang-format off
  static constexpr const char* kPieces[] = {
      "a", "b", " ", "  ", "\t", "\n", "\n\n", ":", ": ", "#", " #", "-", "- ", "?", "'", "\"",
      "\\", "!", "{", "[", ",", "|", ">", "%", "@", "`", "&", "*", "~", "---", "...", "0", "1",
      ".", "_", "é", "😀", "\x01", "\r", "\xE2\x80\xA8", "\xC2\x85", "\xEF\xBB\xBF", "\xC2\xA0",
      "yes", "null", "true", "2024-01-31", "1:20", "<<", "0x1F", "1e3", ".inf"};
  // clang-format on
  std::mt19937 random_;
};

TEST(YamlRoundTripTest, WhatTheWriterEmitsReadsBackAsTheSameTree) {
  for (unsigned seed = 0; seed < 500; ++seed) {
    TreeMaker maker(seed);
    const YamlNode tree = maker.Node(seed % 5);
    auto text = WriteYaml(tree);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    auto back = ReadYaml(*text);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << ": " << back.error().message() << "\n"
                                  << *text;
    ASSERT_EQ(*back, tree) << "seed " << seed << "\n" << *text;
    auto again = WriteYaml(*back);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *text) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tunnelsmith::yaml
