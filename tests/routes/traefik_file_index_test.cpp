// The index of a Traefik file against the tree: for files the index accepts, every check and
// change must give what reading the whole file into a tree gives, byte for byte; every other
// text must be left to the tree.
#include "internal/routes/traefik_file_index.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/routes/traefik_manager.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::routes {
namespace {
namespace index_test {

using testing::ReadFile;
using testing::TempDir;

// Two managers of two files with the same content, one that only uses the tree.
struct Pair {
  TempDir dir;
  std::unique_ptr<TraefikManager> fast = NewTraefikManager(dir.File("fast.yml"), "10.0.0.1");
  std::unique_ptr<TraefikManager> tree = NewTraefikManager(dir.File("tree.yml"), "10.0.0.1");

  Pair(const std::string& content) {
    dir.Write("fast.yml", content);
    dir.Write("tree.yml", content);
    tree->UseTreeOnly(true);
  }
  std::string FastText() const { return ReadFile(dir.File("fast.yml")); }
  std::string TreeText() const { return ReadFile(dir.File("tree.yml")); }
  void SetErrorPage(const std::string& url) {
    fast->SetErrorPage(url);
    tree->SetErrorPage(url);
  }
};

std::string Outcome(const base::Status& status) {
  return status ? std::string("ok") : status.error().message();
}

template <typename T>
std::string Outcome(const base::Result<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

// A message with the manager's path left out, to compare the two.
std::string Unplaced(std::string message, const TraefikManager& manager) {
  for (size_t at; (at = message.find(manager.ConfigPath())) != std::string::npos;) {
    message.replace(at, manager.ConfigPath().size(), "FILE");
  }
  return message;
}

// Names whose natural order, quoting or ownership of middlewares is tricky.
const std::vector<std::string> kNames = {
    "a",    "a1",  "a01",  "a10",    "a2",   "A",   "b-1", "svc0010",   "svc10",
    "svc9", "123", "true", "café",   "日本", "a b", "-x",  "#x",        "o'k",
    "z:z",  "x.y", "shop", "shop-2", "null", "' q", "app", "app-basic", "2024-01-01"};
const std::vector<std::string> kDomains = {"shop.example.com", "Shop.Example.COM.",
                                           "bücher.example",   "a.b",
                                           "x.example.com",    "svc10.example.com"};

AccessOptions SomeAccess(std::mt19937& random) {
  AccessOptions access;
  if (random() % 2) access.BasicAuth = BasicAuthOption{{"alice:$2y$05$abcdefghijklmnopqrstuv"}};
  if (random() % 2) access.IPAllow = IPAllowOption{{"10.0.0.0/8", "2001:db8::/32"}, 1};
  if (random() % 3 == 0) access.RateLimit = RateLimitOption{100, 50};
  if (random() % 3 == 0) access.Headers = HeadersOption{};
  return access;
}

// One random check or change on both managers; both must give the same outcome and bytes.
void Step(Pair& pair, std::mt19937& random, const std::string& where) {
  const auto pick = [&](const std::vector<std::string>& from) -> const std::string& {
    return from[random() % from.size()];
  };
  const std::string name = pick(kNames);
  const std::string domain = pick(kDomains);
  const int64_t port = 20000 + random() % 5;
  std::string what;
  const auto both = [&](auto op) {
    const std::string fast = Unplaced(op(*pair.fast), *pair.fast);
    const std::string tree = Unplaced(op(*pair.tree), *pair.tree);
    EXPECT_EQ(fast, tree) << where << ": " << what;
  };
  switch (random() % 10) {
    case 0:
      what = "AddService " + name;
      both([&](TraefikManager& m) { return Outcome(m.AddService(name, domain, port)); });
      break;
    case 1: {
      what = "AddServiceWithAccess " + name;
      const AccessOptions access = SomeAccess(random);
      both([&](TraefikManager& m) {
        return Outcome(m.AddServiceWithAccess(name, domain, port, access));
      });
      break;
    }
    case 2: {
      what = "AddRoute tls " + name;
      const RouteSpec route{.Name = name,
                            .Domain = domain,
                            .RemotePort = port,
                            .TLS = true,
                            .Passthrough = random() % 2 == 0};
      both([&](TraefikManager& m) { return Outcome(m.AddRoute(route)); });
      break;
    }
    case 3:
      what = "RemoveService " + name;
      both([&](TraefikManager& m) { return Outcome(m.RemoveService(name)); });
      break;
    case 4: {
      std::vector<RouteSpec> added;
      std::vector<std::string> removed;
      for (int i = random() % 3; i > 0; --i) {
        added.push_back({.Name = pick(kNames), .Domain = domain, .RemotePort = port});
        if (random() % 2) added.back().Access = SomeAccess(random);
      }
      for (int i = random() % 3; i > 0; --i) removed.push_back(pick(kNames));
      what = "ReplaceServices";
      both([&](TraefikManager& m) { return Outcome(m.ReplaceServices(added, removed)); });
      break;
    }
    case 5: {
      const std::string url =
          random() % 2 ? fmt::format("http://10.0.0.1:{}", port) : fmt::format("10.0.0.1:{}", port);
      what = "RemoveServiceIfBackend " + name + " " + url;
      both([&](TraefikManager& m) {
        auto removed = m.RemoveServiceIfBackend(name, url);
        return removed ? std::string(*removed ? "removed" : "kept") : Outcome(removed);
      });
      break;
    }
    case 6:
      what = "CheckNewRoute " + name + " " + domain;
      both([&](TraefikManager& m) { return Outcome(m.CheckNewRoute(name, domain)); });
      break;
    case 7:
      what = "ReadEntry " + name;
      both([&](TraefikManager& m) {
        auto entry = m.ReadEntry(name);
        if (!entry) return Outcome(entry);
        return *entry ? fmt::format("{} {} {} {}", (*entry)->Rule, (*entry)->Service,
                                    fmt::join((*entry)->URLs, ","),
                                    fmt::join((*entry)->Middlewares, ","))
                      : std::string("none");
      });
      break;
    default:
      what = "ListEntries";
      {
        auto fast = pair.fast->ListEntries();
        auto tree = pair.tree->ListEntries();
        ASSERT_EQ(Outcome(fast), Outcome(tree)) << where;
        if (fast) {
          EXPECT_TRUE(*fast == *tree) << where;
        }
        auto within = pair.fast->ListEntriesWithin(std::chrono::seconds(5));
        if (fast && within) {
          EXPECT_TRUE(*fast == *within) << where;
        }
      }
      break;
  }
  ASSERT_EQ(pair.FastText(), pair.TreeText()) << where << ": " << what;
}

// Files as this system writes them, from empty to many entries of every kind: the index must
// accept them, and each change through it must give the tree's bytes.
TEST(TraefikFileIndexTest, ChangesSplicedGiveTheTreesBytes) {
  for (unsigned seed = 1; seed <= 24; ++seed) {
    std::mt19937 random(seed);
    Pair pair("http:\n    routers: {}\n    services: {}\n");
    if (seed % 4 == 0) pair.SetErrorPage("http://10.0.0.1:8080");
    for (int step = 0; step < 50; ++step) {
      Step(pair, random, fmt::format("seed {} step {}", seed, step));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(TraefikFileIndexTest, AcceptsWhatTheWriterWrites) {
  std::mt19937 random(7);
  Pair pair("");
  ASSERT_TRUE(pair.tree->AddService("first", "first.example.com", 1));
  ASSERT_TRUE(pair.fast->AddService("first", "first.example.com", 1));
  for (int step = 0; step < 80; ++step) {
    Step(pair, random, fmt::format("step {}", step));
    const std::string text = pair.TreeText();
    // Names the writer has to quote with escapes are left to the tree; there are none here.
    EXPECT_NE(TraefikFileIndex::Scan(text), nullptr) << text;
  }
}

// A large file: the splice copies the untouched entries as they are.
TEST(TraefikFileIndexTest, ManyEntries) {
  std::string text = "http:\n    routers:\n";
  for (int i = 0; i < 2000; ++i) {
    text += fmt::format(
        "        svc{0}:\n            rule: Host(`svc{0}.example.com`)\n"
        "            service: svc{0}\n            tls:\n"
        "                certResolver: letsencrypt\n",
        i);
  }
  // Natural order: svc0 < svc1 < ... < svc1999 is what the loop gives already.
  text += "    services:\n";
  for (int i = 0; i < 2000; ++i) {
    text += fmt::format(
        "        svc{0}:\n            loadBalancer:\n                servers:\n"
        "                    - url: http://127.0.0.1:{1}\n",
        i, 30000 + i);
  }
  ASSERT_NE(TraefikFileIndex::Scan(text), nullptr);
  Pair pair(text);
  for (const auto& [name, domain] :
       std::vector<std::pair<std::string, std::string>>{{"svc1000", "new.example.com"},
                                                        {"new", "svc5.example.com"},
                                                        {"new", "new.example.com"}}) {
    EXPECT_EQ(Unplaced(Outcome(pair.fast->CheckNewRoute(name, domain)), *pair.fast),
              Unplaced(Outcome(pair.tree->CheckNewRoute(name, domain)), *pair.tree));
  }
  ASSERT_TRUE(pair.fast->AddService("svc555x", "x.example.com", 1));
  ASSERT_TRUE(pair.tree->AddService("svc555x", "x.example.com", 1));
  ASSERT_TRUE(pair.fast->RemoveService("svc1999"));
  ASSERT_TRUE(pair.tree->RemoveService("svc1999"));
  ASSERT_TRUE(pair.fast->RemoveService("svc0"));
  ASSERT_TRUE(pair.tree->RemoveService("svc0"));
  EXPECT_EQ(pair.FastText(), pair.TreeText());
}

// Texts that are not exactly the writer's output of this system's entries: the index refuses
// them, and a change gives the tree's bytes and errors.
TEST(TraefikFileIndexTest, LeavesEveryOtherTextToTheTree) {
  const std::string router =
      "        shop:\n"
      "            rule: Host(`shop.internal`)\n"
      "            service: shop\n"
      "            tls:\n"
      "                certResolver: letsencrypt\n";
  const std::string service =
      "        shop:\n"
      "            loadBalancer:\n"
      "                servers:\n"
      "                    - url: http://10.0.0.1:20001\n";
  const std::string head = "http:\n    routers:\n";
  const std::string ours = head + router + "    services:\n" + service;
  ASSERT_NE(TraefikFileIndex::Scan(ours), nullptr);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"no final line feed", ours.substr(0, ours.size() - 1)},
      {"a comment", "# mine\n" + ours},
      {"a comment after a value", head + router + "    services:\n" +
                                      "        shop:\n            loadBalancer:\n"
                                      "                servers:\n"
                                      "                    - url: http://10.0.0.1:20001 # x\n"},
      {"two documents", ours + "---\nhttp: {}\n"},
      {"a document marker", "---\n" + ours},
      {"flow style", "http: {routers: {}, services: {}}\n"},
      {"other indentation", "http:\n  routers: {}\n  services: {}\n"},
      {"no services", head + router},
      {"services first", "http:\n    services: {}\n    routers: {}\n"},
      {"tcp first", "tcp: {}\nhttp:\n    routers: {}\n    services: {}\n"},
      {"another top-level key", ours + "udp: {}\n"},
      {"another http key", ours + "    serversTransports: {}\n"},
      {"an unknown router field",
       head + router + "            priority: 10\n    services:\n" + service},
      {"fields in another order",
       head + "        shop:\n            service: shop\n            rule: Host(`s.x`)\n"
              "            tls:\n                certResolver: letsencrypt\n    services: {}\n"},
      {"names out of order", head + "        b:\n" + router.substr(router.find('\n') + 1) +
                                 "        a:\n" + router.substr(router.find('\n') + 1) +
                                 "    services: {}\n"},
      {"a name twice", head + router + router + "    services: {}\n"},
      {"quotes the writer would not use",
       head + "        'shop':\n" + router.substr(router.find('\n') + 1) + "    services: {}\n"},
      {"a double-quoted value", head + "        shop:\n            rule: \"Host(`s.x`)\"\n"
                                       "            service: shop\n            tls:\n"
                                       "                certResolver: letsencrypt\n"
                                       "    services: {}\n"},
      {"an escape",
       head + "        \"a\\tb\":\n" + router.substr(router.find('\n') + 1) + "    services: {}\n"},
      {"an anchor",
       head + "        shop: &r\n" + router.substr(router.find('\n') + 1) + "    services: {}\n"},
      {"a number as a name",
       head + "        123:\n" + router.substr(router.find('\n') + 1) + "    services: {}\n"},
      {"a null router", head + "        shop:\n    services: {}\n"},
      {"a null section", "http:\n    routers:\n    services: {}\n"},
      {"trailing blanks", "http:\n    routers: {} \n    services: {}\n"},
      {"an empty line", "http:\n\n    routers: {}\n    services: {}\n"},
      {"carriage returns", "http:\r\n    routers: {}\r\n    services: {}\r\n"},
      {"a tab", "http:\n    routers: {}\n    services: {}\n\t\n"},
      {"a middleware the writer would quote otherwise",
       ours + "    middlewares:\n        shop-ipallow:\n            ipAllowList:\n"
              "                sourceRange:\n                    - '10.0.0.0/8'\n"},
      {"a middleware named twice",
       ours + "    middlewares:\n        m:\n            a: 1\n        m:\n            a: 2\n"},
      {"an empty servers list", head + router +
                                    "    services:\n        shop:\n"
                                    "            loadBalancer:\n"
                                    "                servers: []\n"},
      {"tcp holding nothing", ours + "tcp:\n"},
      {"a long name", head + "        " + std::string(130, 'n') + ":\n" +
                          router.substr(router.find('\n') + 1) + "    services: {}\n"},
  };
  for (const auto& [label, text] : cases) {
    EXPECT_EQ(TraefikFileIndex::Scan(text), nullptr) << label;
    Pair pair(text);
    const auto same = [&](auto op) {
      EXPECT_EQ(Unplaced(Outcome(op(*pair.fast)), *pair.fast),
                Unplaced(Outcome(op(*pair.tree)), *pair.tree))
          << label;
    };
    same([](TraefikManager& m) { return m.CheckNewRoute("new", "new.example.com"); });
    same([](TraefikManager& m) { return m.AddService("new", "new.example.com", 1); });
    EXPECT_EQ(pair.FastText(), pair.TreeText()) << label;
    same([](TraefikManager& m) { return m.RemoveService("shop"); });
    EXPECT_EQ(pair.FastText(), pair.TreeText()) << label;
  }
}

// A change after a check reads the file again when it was changed in between (by a writer that
// does not take the lock), and the backup holds what the change replaced; a file that holds the
// same bytes again, or a shorter or longer one, is told apart.
TEST(TraefikFileIndexTest, AFileChangedAfterTheCheckIsReadAgain) {
  const std::string one = "http:\n    routers: {}\n    services: {}\n";
  Pair pair(one);
  ASSERT_TRUE(pair.fast->AddService("a", "a.example.com", 1));
  const std::string withA = pair.FastText();
  int n = 0;
  for (const std::string& between :
       {withA.substr(0, withA.size() - 1), withA + withA, one, withA}) {
    const std::string name = fmt::format("b{}", n++);
    std::vector<std::string> outcomes;
    for (auto* manager : {pair.fast.get(), pair.tree.get()}) {
      ASSERT_TRUE(manager->CheckNewRoute(name, name + ".example.com"));
      pair.dir.Write(manager == pair.fast.get() ? "fast.yml" : "tree.yml", between);
      outcomes.push_back(
          Unplaced(Outcome(manager->AddService(name, name + ".example.com", 2)), *manager));
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << between;
    EXPECT_EQ(pair.FastText(), pair.TreeText()) << between;
    // (A file of repeated keys is refused and nothing is written.)
    if (outcomes[0] == "ok") {
      EXPECT_EQ(ReadFile(pair.dir.File("fast.yml.bak")), between);
    }
  }
}

// Middlewares of other kinds and a tcp mapping written as {} are this system's layout too.
TEST(TraefikFileIndexTest, AcceptsOtherMiddlewaresAndEmptySections) {
  const std::string text =
      "http:\n    routers: {}\n    services: {}\n"
      "    middlewares:\n        other:\n            headers:\n"
      "                customRequestHeaders:\n                    X-A: b\n"
      "        note:\n            plugin:\n                text: |-\n"
      "                    one\n\n                    two\n"
      "tcp: {}\n";
  ASSERT_NE(TraefikFileIndex::Scan(text), nullptr);
  Pair pair(text);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pair.fast->AddServiceWithAccess("other", "o.example.com", 1,
                                                {.IPAllow = IPAllowOption{{"10.0.0.0/8"}, 0}}));
    ASSERT_TRUE(pair.tree->AddServiceWithAccess("other", "o.example.com", 1,
                                                {.IPAllow = IPAllowOption{{"10.0.0.0/8"}, 0}}));
    EXPECT_EQ(pair.FastText(), pair.TreeText());
    ASSERT_TRUE(pair.fast->AddRoute({.Name = "t", .Domain = "t.example.com", .TLS = true}));
    ASSERT_TRUE(pair.tree->AddRoute({.Name = "t", .Domain = "t.example.com", .TLS = true}));
    ASSERT_TRUE(pair.fast->RemoveService("other"));
    ASSERT_TRUE(pair.tree->RemoveService("other"));
    ASSERT_TRUE(pair.fast->RemoveService("t"));
    ASSERT_TRUE(pair.tree->RemoveService("t"));
    EXPECT_EQ(pair.FastText(), pair.TreeText());
  }
}

}  // namespace index_test
}  // namespace
}  // namespace tunnelsmith::routes
