/*
 * Drives a TraefikManager against real files in a temporary directory and compares the exact bytes
 * it leaves. Most tests follow one path: put a starting text in place, call a change, then read
 * back both the file and its backup. The expected order inside a change is read and check, build
 * the new text, save the old bytes as backup, then write; the failure tests stop it at one of
 * these stages and look at what was touched. Other tests run readers or further managers beside
 * the changes, or check the listing, URL and domain helpers.
 */
#include "internal/routes/traefik_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/traefik_schema.h"

namespace tunnelsmith::routes {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Reads a sample from the source tree, whose location comes in as a build-time macro, so the
// result does not depend on the working directory of the test run.
std::string Fixture(const std::string& name) {
  return ReadFile(std::string(TUNNELSMITH_TESTS_DIR) + "/fixtures/traefik/" + name);
}

// The exact text that adding shop with domain shop.internal and port 20001 must produce from an
// empty file, with host address 10.0.0.1. Tests compare it byte for byte, so a change to
// indentation, key order or quoting in the writer has to be repeated here.
const std::string kShop =
    "http:\n"
    "    routers:\n"
    "        shop:\n"
    "            rule: Host(`shop.internal`)\n"
    "            service: shop\n"
    "            tls:\n"
    "                certResolver: letsencrypt\n"
    "    services:\n"
    "        shop:\n"
    "            loadBalancer:\n"
    "                servers:\n"
    "                    - url: http://10.0.0.1:20001\n";

// What remains once the last entry is gone: both maps stay in the file as empty maps instead of
// disappearing.
const std::string kEmpty =
    "http:\n"
    "    routers: {}\n"
    "    services: {}\n";

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
class TraefikManagerTest : public ::testing::Test {
 protected:
  std::string Create(const std::string& content) { return dir.Write("dynamic.yml", content); }
  std::string path() const { return dir.File("dynamic.yml"); }
  std::string backup() const { return dir.File("dynamic.yml.bak"); }
  bool Exists(const std::string& p) const { return std::filesystem::exists(p); }

  TempDir dir;
  // Declared after dir because its initializer calls dir.File, and members are initialized in
  // order of declaration. The manager is built before the file exists, so each test decides what
  // it finds there, if anything.
  std::unique_ptr<TraefikManager> manager = NewTraefikManager(dir.File("dynamic.yml"), "10.0.0.1");
};

TEST_F(TraefikManagerTest, AddThenRemoveWritesTheLayoutAndKeepsTheLastContentAsBackup) {
  Create("");
  ASSERT_TRUE(manager->AddService("shop", "shop.internal", 20001));
  EXPECT_EQ(ReadFile(path()), kShop);
  // The backup goes back one change only: here the empty start, and after the removal below the
  // text that held shop.
  EXPECT_EQ(ReadFile(backup()), "");

  ASSERT_TRUE(manager->RemoveService("shop"));
  EXPECT_EQ(ReadFile(path()), kEmpty);
  EXPECT_EQ(ReadFile(backup()), kShop);
}

TEST_F(TraefikManagerTest, KeepsEverythingItDoesNotOwn) {
  Create(Fixture("handwritten.yml"));
  ASSERT_TRUE(manager->AddService("shop", "shop.internal", 20001));
  EXPECT_EQ(ReadFile(path()), Fixture("handwritten_added.yml"));
  // The backup must match the handwritten file exactly, whereas the file itself may come out in
  // the writer's own layout.
  EXPECT_EQ(ReadFile(backup()), Fixture("handwritten.yml"));

  ASSERT_TRUE(manager->RemoveService("shop"));
  EXPECT_EQ(ReadFile(path()), Fixture("handwritten_removed.yml"));
}

TEST_F(TraefikManagerTest, ReplacesAnEntryOfTheSameNameWhole) {
  Create(
      "http:\n"
      "  routers:\n"
      "    shop: {rule: Host(`old.example`), service: shop, middlewares: [auth], priority: 5}\n"
      "  services:\n"
      "    shop: {loadBalancer: {servers: [{url: http://10.0.0.1:1}, {url: http://x:2}]}}\n");
  // Starts from an entry with a middleware, a priority and a second server. Since the final text
  // equals kShop, none of these survive, nor does anything of the 20002 entry added in between:
  // the old entry is replaced, not merged.
  ASSERT_TRUE(manager->AddService("shop", "other.internal", 20002));
  ASSERT_TRUE(manager->AddService("shop", "shop.internal", 20001));
  EXPECT_EQ(ReadFile(path()), kShop);
}

// A change takes the tree of the check before it only while the file still holds the bytes that
// check read; whatever was written in between is what the change starts from.
TEST_F(TraefikManagerTest, AChangeAfterACheckStartsFromWhatTheFileHoldsThen) {
  Create(kEmpty);
  ASSERT_TRUE(manager->CheckNewRoute("shop", "shop.internal"));
  // A separate manager changes the file behind the first one's back. If the next call reused the
  // tree from the check, it would write a file without blog and the list below would have one
  // entry instead of two.
  ASSERT_TRUE(NewTraefikManager(path(), "10.0.0.1")->AddService("blog", "blog.internal", 20002));
  ASSERT_TRUE(manager->AddService("shop", "shop.internal", 20001));
  const auto entries = manager->ListEntries();
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[0].Name, "blog");
  EXPECT_EQ((*entries)[1].Name, "shop");

  // Unchanged in between: the same file as a change without a check writes.
  Create(kEmpty);
  ASSERT_TRUE(manager->CheckNewRoute("shop", "shop.internal"));
  ASSERT_TRUE(manager->AddService("shop", "shop.internal", 20001));
  EXPECT_EQ(ReadFile(path()), kShop);
  EXPECT_EQ(ReadFile(backup()), kEmpty);
}

TEST_F(TraefikManagerTest, SortsNamesNaturallyAndQuotesNamesThatReadAsOtherTypes) {
  Create("");
  // Added out of order on purpose, so the order in the file has to come from sorting. Plain byte
  // order would put app10 before app2; natural order compares the digits as numbers, 2 before 10.
  for (const char* name : {"app10", "app2", "123", "app1", "yes"}) {
    ASSERT_TRUE(manager->AddService(name, std::string(name) + ".example", 30000));
  }
  const std::string text = ReadFile(path());
  // A missing line yields npos, the largest position. Each of the first four names stands once on
  // the left of a comparison below, so its absence fails the test as well. The colon and newline
  // in the search text keep app1 from matching app10.
  const auto at = [&](const std::string& line) { return text.find(line); };
  EXPECT_LT(at("        \"123\":\n"), at("        app1:\n"));
  EXPECT_LT(at("        app1:\n"), at("        app2:\n"));
  EXPECT_LT(at("        app2:\n"), at("        app10:\n"));
  EXPECT_LT(at("        app10:\n"), at("        \"yes\":\n"));
  // The name needs quotes as a value too, not just as a key: without them YAML would read 123 as a
  // number.
  EXPECT_NE(at("            service: \"123\"\n"), std::string::npos);
  // Whatever the quoting, Traefik reads the routers and services it expects, and so does this
  // manager.
  EXPECT_THAT(testing::TraefikSchemaErrors(testing::YamlToJson(text)), ::testing::IsEmpty());
  auto entry = manager->ReadEntry("123");
  // Two layers are tested here: whether the read succeeded, and whether the file holds an entry of
  // that name.
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(**entry, manager->ExpectedEntry("123", "123.example", 30000));
}

TEST_F(TraefikManagerTest, RemovingAnUnknownNameStillRewritesTheFile) {
  const std::string original = "# by hand\nhttp: {routers: {}}\n";
  Create(original);
  // Removing a name that is not there counts as success and still passes the file through the
  // writer: the comment is dropped, the flow style is expanded and the absent services map is
  // added. The handwritten form survives only in the backup.
  ASSERT_TRUE(manager->RemoveService("nothing"));
  EXPECT_EQ(ReadFile(path()), kEmpty);
  EXPECT_EQ(ReadFile(backup()), original);
}

TEST_F(TraefikManagerTest, RemovesEntriesIfBackendOnlyWhileTheyAreStillThatDeploymentsOwn) {
  Create("");
  ASSERT_TRUE(manager->AddService("shop", "shop.internal", 20001));
  ASSERT_TRUE(manager->RemoveService("unrelated"));  // leaves kShop in the file and the backup

  // Another deployment of the name took over with port 20002: its entries stay.
  auto removed = manager->RemoveServiceIfBackend("shop", manager->BackendURL(20002));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  // A backend that differs is a normal outcome, reported as false inside a successful result. The
  // entry in the file points to port 20001, so asking for 20002 must not match.
  EXPECT_FALSE(*removed);
  EXPECT_EQ(ReadFile(path()), kShop);
  EXPECT_EQ(ReadFile(backup()), kShop);

  removed = manager->RemoveServiceIfBackend("shop", "http://10.0.0.1:20001");
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(ReadFile(path()), kEmpty);

  // With the entry already gone the same call again yields false and no error, so repeating a
  // removal does no harm.
  removed = manager->RemoveServiceIfBackend("shop", "http://10.0.0.1:20001");
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);
}

TEST_F(TraefikManagerTest, BuildsTheBackendURLFromTheHostAddressAsGiven) {
  EXPECT_EQ(NewTraefikManager(path(), "")->BackendURL(20001), "http://:20001");
  EXPECT_EQ(NewTraefikManager(path(), "fd00::1")->BackendURL(20001), "http://fd00::1:20001");

  Create("");
  ASSERT_TRUE(NewTraefikManager(path(), "fd00::1")->AddService("v6", "v6.example", 20001));
  EXPECT_NE(ReadFile(path()).find("- url: http://fd00::1:20001\n"), std::string::npos);
}

// The file is replaced whole: a new inode with the old one's permission bits and owner, put where
// a symbolic link points, which stays a link.
TEST_F(TraefikManagerTest, ReplacesTheFileKeepingItsModeOwnerAndSymbolicLink) {
  const std::string target = dir.Write("real/dynamic.yml", "");
  ::chmod(target.c_str(), 0640);
  // Only root may give a file to another user. Without root the owner checks below still run,
  // comparing the ids the file already had.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
  }
  // The managed path becomes the link, and the real file sits in a subdirectory. That separates
  // the two places where a replacement could land.
  std::filesystem::create_symlink(target, path());
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  ASSERT_TRUE(manager->AddService("shop", "shop.internal", 20001));
  EXPECT_TRUE(std::filesystem::is_symlink(path()));
  EXPECT_EQ(ReadFile(target), kShop);
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // A differing inode shows that a new file took the old one's place; writing into the existing
  // file would have kept the number.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // The backup shows no more than the file does; no temporary file is left.
  struct stat saved {};
  // The backup is looked for beside the link, under the path the manager was given, not beside the
  // target.
  ASSERT_EQ(::stat(backup().c_str(), &saved), 0);
  EXPECT_EQ(saved.st_mode & 0777, 0640u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("real"))) {
    names.push_back(entry.path().filename());
  }
  // The target's directory must hold nothing else, which rules out both a leftover temporary file
  // and a backup written there.
  EXPECT_EQ(names, std::vector<std::string>{"dynamic.yml"});
}

// The file was truncated and then written: Traefik, woken by the change, read it empty 29 times
// in 89 reads and dropped every route until the next change.
TEST_F(TraefikManagerTest, ConcurrentReadersWokenByEveryChangeNeverSeeAnEmptyFile) {
  Create(kEmpty);
  // Nonblocking, so that the loop draining the events below ends when the queue is empty instead
  // of waiting for the next change.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // Watches the directory, not the file: a watch on the file would stay with the old inode after
  // the first replacement. A rename into place is reported as IN_MOVED_TO.
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(),
                                IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO),
            0);
  std::atomic<bool> done{false};
  // Makes 30 changes, two in each of 15 rounds, alternating between the two known texts, so a
  // reader can tell a complete file from anything else.
  std::thread writer([&] {
    for (int i = 0; i < 15; ++i) {
      EXPECT_TRUE(manager->AddService("shop", "shop.internal", 20001));
      EXPECT_TRUE(manager->RemoveService("shop"));
    }
    done = true;
  });
  int reads = 0;
  std::vector<std::string> seen;
  while (!done) {
    pollfd ready{watch, POLLIN, 0};
    // The timeout lets the loop look at done again even when no further event arrives; without it
    // the reader could wait forever after the last change.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char events[4096];
    // Takes all queued events before reading the file, so one read answers a burst of them and the
    // next poll reports new changes.
    while (::read(watch, events, sizeof events) > 0) {
    }
    const std::string text = ReadFile(path());
    ++reads;
    // Anything but the two complete texts is kept for the failure message, with an empty read
    // spelled out so that it shows there.
    if (text != kShop && text != kEmpty) seen.push_back(text.empty() ? "(empty)" : text);
  }
  writer.join();
  ::close(watch);
  // Without at least one read, the empty list checked next would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_THAT(seen, ::testing::IsEmpty()) << reads << " reads";
}

// A single-file bind mount (as into a Traefik container) cannot be renamed over: the file is
// written in place, never truncated first, and the mounted file sees every change.
TEST_F(TraefikManagerTest, ABindMountedFileIsWrittenInPlaceAndNeverSeenEmpty) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string source = dir.Write("source.yml", kEmpty);
  // This text lies under the mount point. The parent goes on seeing it, because the mount exists
  // only in the child's namespace.
  Create("not this file\n");
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // Here a watch on the file itself is enough, as writing in place keeps its inode. It is set up
  // before the fork so that the child's first change is not missed.
  ASSERT_GE(::inotify_add_watch(watch, source.c_str(), IN_MODIFY | IN_CLOSE_WRITE), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on each path, which skips the fixture's destructors and
  // GoogleTest's own reporting in the copied process. Codes 2 to 6 tell the parent which step
  // failed. Making the mount tree private first keeps the bind mount from spreading back to the
  // parent's namespace.
  if (child == 0) {
    // A mount namespace of its own, so the bind mount goes away with the child.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(2);
    }
    for (int i = 0; i < 15; ++i) {
      if (!manager->AddService("shop", "shop.internal", 20001)) ::_exit(3);
      // Reads back through the mounted path, so a change that landed in some other file would be
      // noticed at once.
      if (ReadFile(path()) != kShop) ::_exit(4);
      if (!manager->RemoveService("shop")) ::_exit(5);
    }
    // One more addition after the rounds, so that the source ends as kShop and the parent can
    // check its final content.
    if (!manager->AddService("shop", "shop.internal", 20001)) ::_exit(6);
    ::_exit(0);
  }
  int reads = 0;
  int empty = 0;
  int status = 0;
  // With WNOHANG the call returns 0 while the child runs. Once it has ended, the call reaps it and
  // fills status, which the checks after the loop use.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
    ++reads;
    // Counts empty reads only. Unlike a rename, a write in place can be observed halfway, so other
    // intermediate content is not treated as a failure.
    if (ReadFile(source).empty()) ++empty;
  }
  ::close(watch);
  // Has to come before the exit code is looked at, because WEXITSTATUS has a meaning only for a
  // child that exited by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(empty, 0) << reads << " reads";
  EXPECT_EQ(ReadFile(source), kShop);
  EXPECT_EQ(ReadFile(path()), "not this file\n");  // outside the child's mount namespace
}

// Nothing is created beforehand, so each call meets a missing file. All three must report the same
// message, and neither the file nor a backup may appear.
TEST_F(TraefikManagerTest, NeverCreatesAMissingFile) {
  const std::string missing =
      "failed to read config: open " + path() + ": no such file or directory";
  auto added = manager->AddService("shop", "shop.internal", 20001);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), missing);
  // Callers can tell a missing file from other failures by the kind of error, without comparing
  // the message text.
  EXPECT_TRUE(added.error().IsNotFound());
  auto removed = manager->RemoveService("shop");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), missing);
  auto ifBackend = manager->RemoveServiceIfBackend("shop", "http://10.0.0.1:20001");
  ASSERT_FALSE(ifBackend);
  EXPECT_EQ(ifBackend.error().message(), missing);
  EXPECT_FALSE(Exists(path()));
  EXPECT_FALSE(Exists(backup()));
}

TEST_F(TraefikManagerTest, RefusesFilesItCannotReadAndLeavesThemAlone) {
  struct Case {
    std::string content;
    std::string error;  // after "failed to read config: "
  } cases[] = {
      {"http: [\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"http:\n  routers:\n    a: {}\n    a: {}\n",
       "yaml: line 4, column 5: mapping key \"a\" already defined at line 3"},
      {"Http: {}\nhttp: {}\nhttp: {}\n",
       "yaml: line 3, column 1: mapping key \"http\" already defined at line 2"},
      {"- http\n", "yaml: line 1, column 1: the document: expected a mapping, found a sequence"},
      {"just text\n", "yaml: line 1, column 1: the document: expected a mapping, found a scalar"},
      {"http: [a]\n", "yaml: line 1, column 7: http: expected a mapping, found a sequence"},
      {"http:\n  routers: x\n",
       "yaml: line 2, column 12: http.routers: expected a mapping, found a scalar"},
      {"http:\n  routers:\n    r: [x]\n",
       "yaml: line 3, column 8: http.routers.r: expected a mapping, found a sequence"},
      {"http:\n  routers:\n    r:\n      rule: [x]\n",
       "yaml: line 4, column 13: http.routers.r.rule: expected a scalar, found a sequence"},
      {"http:\n  routers:\n    r:\n      tls: {certResolver: {a: b}}\n",
       "yaml: line 4, column 27: http.routers.r.tls.certResolver: expected a scalar, found a "
       "mapping"},
      {"http:\n  services:\n    s:\n      loadBalancer:\n        servers: {url: x}\n",
       "yaml: line 5, column 18: http.services.s.loadBalancer.servers: expected a sequence, found "
       "a mapping"},
      {"http:\n  services:\n    s:\n      loadBalancer:\n        servers:\n          - url: [x]\n",
       "yaml: line 6, column 18: http.services.s.loadBalancer.servers[0].url: expected a scalar, "
       "found a sequence"},
      // Everything after the first document would be dropped by the write.
      {"http: {}\n---\ntcp: {}\n",
       "refusing to change " + path() +
           ": it holds several YAML documents, and all but the first would be lost"},
      {"http: {}\n...\n--- \n[\n",
       "refusing to change " + path() +
           ": it holds several YAML documents, and all but the first would be lost"},
  };
  // The final case has a broken second document, yet the expected error is the refusal of several
  // documents, so that check must not depend on parsing what follows the first one.
  for (const Case& c : cases) {
    Create(c.content);
    auto added = manager->AddService("shop", "shop.internal", 20001);
    ASSERT_FALSE(added) << c.content;
    EXPECT_EQ(added.error().message(), "failed to read config: " + c.error) << c.content;
    EXPECT_EQ(ReadFile(path()), c.content);
    // Reading fails before the backup step, so a rejected file never costs the user an earlier
    // backup.
    EXPECT_FALSE(Exists(backup()));
  }
}

TEST_F(TraefikManagerTest, AcceptsNullsAndAnyScalarWhereItReadsText) {
  Create(
      "http:\n"
      "  routers:\n"
      "    n:\n"
      "    r: {rule: 123, service: true, tls: ~}\n"
      "  services:\n");
  // A null stands for an empty value at any of these places: the bare services key takes the new
  // entry as an empty map would, while n and tls come back written as null. The number and the
  // boolean keep their type, so they are not quoted.
  ASSERT_TRUE(manager->AddService("shop", "shop.internal", 20001));
  EXPECT_EQ(ReadFile(path()),
            "http:\n"
            "    routers:\n"
            "        n: null\n"
            "        r:\n"
            "            rule: 123\n"
            "            service: true\n"
            "            tls: null\n"
            "        shop:\n"
            "            rule: Host(`shop.internal`)\n"
            "            service: shop\n"
            "            tls:\n"
            "                certResolver: letsencrypt\n"
            "    services:\n"
            "        shop:\n"
            "            loadBalancer:\n"
            "                servers:\n"
            "                    - url: http://10.0.0.1:20001\n");
}

TEST_F(TraefikManagerTest, ReportsAFileThatCannotBeRead) {
  // Linux lets a directory be opened for reading and fails at the read itself, which is why the
  // expected message says read, not open.
  std::filesystem::create_directory(path());
  auto added = manager->AddService("shop", "shop.internal", 20001);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "failed to read config: read " + path() + ": is a directory");
}

TEST_F(TraefikManagerTest, LeavesTheFileAloneWhenTheBackupFails) {
  const std::string original = "http: {}\n";
  Create(original);
  // A directory in the backup's place makes opening it for writing fail even for root, whom
  // permission bits would not stop.
  std::filesystem::create_directory(backup());
  auto added = manager->AddService("shop", "shop.internal", 20001);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "failed to write config: failed to backup config: open " +
                                         backup() + ": is a directory");
  // The backup is made before the file is touched, so when it fails the original is still whole.
  EXPECT_EQ(ReadFile(path()), original);
}

TEST_F(TraefikManagerTest, RefusesTextsThatCannotBeWrittenBeforeTouchingAnyFile) {
  Create("");
  // The byte 0xFF cannot occur in valid UTF-8. The dot after it also ends the hex escape in the
  // literal; a hex digit there would be read as part of it.
  auto added = manager->AddService("shop", "bad\xff.example", 20001);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "failed to write config: yaml: a text is not valid UTF-8");
  EXPECT_EQ(ReadFile(path()), "");
  // Even the backup is absent, so the new text is built and checked in full before the first file
  // is written.
  EXPECT_FALSE(Exists(backup()));
}

// A write cut short (here by a file size limit, as by a full disk) leaves the previous content
// instead of half a file that Traefik cannot read.
TEST_F(TraefikManagerTest, PutsThePreviousContentBackWhenTheWriteFails) {
  const std::string original = "http:\n    routers: {}\n";
  Create(original);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the manager can handle.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The original has 22 bytes, so its backup fits into 100, while the new text is longer and gets
  // cut off. Only the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto added = manager->AddService("shop", "shop.internal", 20001);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are restored before the assertions: a failing ASSERT returns at once and
  // would otherwise leave both in force for later tests.
  std::signal(SIGXFSZ, previousHandler);

  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(),
            "failed to write config: write " + path() + ": file too large");
  EXPECT_EQ(ReadFile(path()), original);
  EXPECT_EQ(ReadFile(backup()), original);
}

// Threads of one process and separate managers (as separate processes would) add and remove at
// once; no change is lost.
TEST_F(TraefikManagerTest, ConcurrentChangesAreNotLost) {
  Create("");
  // Shares no object with the first manager, so a lock held inside one manager would not be enough
  // to keep changes apart.
  auto second = NewTraefikManager(path(), "10.0.0.1");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 6;
  // Thread 3 and step 4 give svc3x4, so no two threads work on the same name.
  const auto name = [](int t, int i) {
    return "svc" + std::to_string(t) + "x" + std::to_string(i);
  };
  // Starts one thread per t and joins them all before returning. That makes it fine to capture by
  // reference, except for t, which changes while the threads start and is therefore copied. Even
  // threads use the first manager and odd ones the second.
  const auto run = [&](auto work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        TraefikManager& m = t % 2 == 0 ? *manager : *second;
        for (int i = 0; i < kPerThread; ++i) work(m, t, i);
      });
    }
    for (auto& thread : threads) thread.join();
  };

  // Ports are unique as well: t = 7 and i = 5 give 20705. All have five digits, so no URL is the
  // beginning of another and the plain text search below cannot mistake one for another.
  run([&](TraefikManager& m, int t, int i) {
    EXPECT_TRUE(m.AddService(name(t, i), name(t, i) + ".example", 20000 + t * 100 + i));
  });
  // Starts after every addition has finished. Each thread removes its names with i = 1, 3 and 5,
  // leaving 24 of the 48 entries.
  run([&](TraefikManager& m, int t, int i) {
    if (i % 2 == 1) {
      EXPECT_TRUE(m.RemoveService(name(t, i)));
    }
  });

  const std::string text = ReadFile(path());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      // The eight spaces and the colon match a key, not the service line that repeats the name.
      // The URL check that follows covers the services part separately.
      const bool present = text.find("        " + name(t, i) + ":\n") != std::string::npos;
      EXPECT_EQ(present, i % 2 == 0) << name(t, i);
      const std::string url = "url: http://10.0.0.1:" + std::to_string(20000 + t * 100 + i);
      EXPECT_EQ(text.find(url) != std::string::npos, i % 2 == 0) << url;
    }
  }
}

// The entries as the doctor compares them: this system's fields of every router and service, in
// the file's order, whatever else the entries hold; nothing is written.
TEST_F(TraefikManagerTest, ListsEveryEntryWithTheFieldsItWritesAndChangesNothing) {
  // kShop ends inside the services map, so text appended at the same depth adds a service that has
  // no router.
  const std::string content = kShop +
                              "        extra:\n"
                              "            loadBalancer:\n"
                              "                servers:\n"
                              "                    - url: http://10.0.0.1:20002\n"
                              "                    - url: http://10.0.0.9:80\n"
                              "            sticky: true\n";
  Create(content);
  ASSERT_TRUE(manager->AddService("api", "api.internal", 20003));
  const std::string before = ReadFile(path());
  base::Result<std::vector<RouteEntry>> entries = manager->ListEntries();
  ASSERT_TRUE(entries) << entries.error().message();
  // The routers come first in the file, giving api and then shop; extra, known only from the
  // services, follows them.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Name, "api");
  const RouteEntry& shop = (*entries)[1];
  EXPECT_EQ(shop.Rule, "Host(`shop.internal`)");
  EXPECT_EQ(shop.Service, "shop");
  EXPECT_EQ(shop.CertResolver, "letsencrypt");
  EXPECT_EQ(shop.URLs, std::vector<std::string>{"http://10.0.0.1:20001"});
  const RouteEntry& extra = (*entries)[2];
  EXPECT_FALSE(extra.HasRouter);
  EXPECT_TRUE(extra.HasService);
  EXPECT_EQ(extra.URLs, (std::vector<std::string>{"http://10.0.0.1:20002", "http://10.0.0.9:80"}));
  // A listed entry and the one computed from name, domain and port must agree field by field, or a
  // comparison of the two would report differences in entries the manager wrote itself.
  const RouteEntry want = manager->ExpectedEntry("api", "api.internal", 20003);
  EXPECT_EQ((*entries)[0].Rule, want.Rule);
  EXPECT_EQ((*entries)[0].URLs, want.URLs);
  EXPECT_EQ((*entries)[0].CertResolver, want.CertResolver);
  EXPECT_EQ(ReadFile(path()), before);

  Create("http: [\n");
  // A file that does not parse gives an error instead of an empty list, which would look like a
  // file without routes.
  EXPECT_FALSE(manager->ListEntries());
}

TEST_F(TraefikManagerTest, ReadsThePortOnlyFromTheBackendURLsItWrites) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"http://10.0.0.1:20001", 20001}, {"http://10.0.0.1:1", 1},
      {"http://10.0.0.1:020001", {}},   {"http://10.0.0.1:", {}},
      {"http://10.0.0.1:2000a", {}},    {"http://10.0.0.1:20001/", {}},
      {"http://10.0.0.10:20001", {}},   {"https://10.0.0.1:20001", {}},
      {"http://10.0.0.1:123456", {}},   {"http://10.0.0.1:-1", {}},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(manager->PortOfBackendURL(url), port) << url;
}

// Refuses only what is empty, lacks a dot or contains a backtick, the character that delimits the
// host in the rule Host(`...`). Spaces, capitals, non-ASCII letters and a dot at either end pass.
TEST(TraefikValidateDomainTest, RefusesEmptyDomainsBackticksAndNamesWithoutADot) {
  struct Case {
    std::string domain;
    std::string error;  // empty when accepted
  } cases[] = {
      {"", "domain cannot be empty"},
      {"localhost", "invalid domain format: localhost"},
      {"a`b.com", "invalid domain format: a`b.com"},
      {"`", "invalid domain format: `"},
      {"shop.internal", ""},
      {"a.b", ""},
      {".com", ""},
      {"my shop.example", ""},
      {"Bücher.Example.", ""},
  };
  for (const Case& c : cases) {
    auto checked = TraefikManager::ValidateDomain(c.domain);
    // An accepted domain is turned into an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error) << c.domain;
  }
}

}  // namespace
}  // namespace tunnelsmith::routes
