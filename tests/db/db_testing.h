// Test helpers for the store: standard output (the statement trace) and standard error (the
// log) caught in temporary files and read back as entries and lines; direct SQL on a file.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "internal/base/output.h"
#include "internal/log/logger.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::testing {

struct TraceEntry {
  std::string kind;  // "normal", "slow" or "error"
  std::string location;
  std::string error;
  std::string rows;
  std::string sql;
};

// Parses trace text: "\r\n", a time stamp, one of the three bodies and a line feed per entry.
inline std::vector<TraceEntry> ParseTrace(const std::string& text) {
  static const std::regex kEntry(
      "\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "
      "(?:\x1b\\[32m([^\n]*)\n\x1b\\[0m\x1b\\[33m\\[\\d+\\.\\d{3}ms\\] "
      "\x1b\\[34;1m\\[rows:([^\\]]*)\\]"
      "\x1b\\[0m ([^\r]*)"
      "|\x1b\\[31;1m([^ \n]*) \x1b\\[35;1m([^\n]*)\n\x1b\\[0m\x1b\\[33m\\[\\d+\\.\\d{3}ms\\] "
      "\x1b\\[34;1m\\[rows:([^\\]]*)\\]\x1b\\[0m ([^\r]*)"
      "|\x1b\\[32m([^ \n]*) \x1b\\[33mSLOW SQL >= "
      "200ms\n\x1b\\[0m\x1b\\[31;1m\\[\\d+\\.\\d{3}ms\\] "
      "\x1b\\[33m\\[rows:([^\\]]*)\\]\x1b\\[35m ([^\r]*)\x1b\\[0m)\n");
  std::vector<TraceEntry> entries;
  auto begin = std::sregex_iterator(text.begin(), text.end(), kEntry);
  size_t covered = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    EXPECT_EQ(static_cast<size_t>(m.position(0)), covered) << "unparsed trace text: " << text;
    covered = static_cast<size_t>(m.position(0) + m.length(0));
    if (m[1].matched) {
      entries.push_back({"normal", m[1], "", m[2], m[3]});
    } else if (m[4].matched) {
      entries.push_back({"error", m[4], m[5], m[6], m[7]});
    } else {
      entries.push_back({"slow", m[8], "", m[9], m[10]});
    }
  }
  EXPECT_EQ(covered, text.size()) << "unparsed trace text: " << text;
  return entries;
}

// Sends standard output and the log to files for as long as it lives.
class Capture {
 public:
  Capture() {
    out_ = ::open(dir_.File("stdout").c_str(), O_CREAT | O_RDWR | O_APPEND, 0600);
    err_ = ::open(dir_.File("stderr").c_str(), O_CREAT | O_RDWR | O_APPEND, 0600);
    base::SetStdoutFd(out_);
    log::SetOutputFd(err_);
  }
  ~Capture() {
    base::SetStdoutFd(-1);
    log::SetOutputFd(-1);
    ::close(out_);
    ::close(err_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string Stdout() const { return ReadFile(dir_.File("stdout")); }
  // Log lines without their time stamps.
  std::string Log() const { return StripLogTimes(ReadFile(dir_.File("stderr"))); }
  std::vector<TraceEntry> Entries() const { return ParseTrace(Stdout()); }
  // The SQL of every entry since the last call.
  std::vector<std::string> TakeSql() {
    std::vector<std::string> sql;
    const auto entries = Entries();
    for (size_t i = taken_; i < entries.size(); ++i) sql.push_back(entries[i].sql);
    taken_ = entries.size();
    return sql;
  }

 private:
  TempDir dir_;
  int out_ = -1;
  int err_ = -1;
  size_t taken_ = 0;
};

// Runs `sql` (one or more statements) on the file at `path` with SQLite itself and returns the
// rows they produce, the columns of each as texts ("NULL" for NULL) joined by "|".
inline std::vector<std::string> Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  // A process under test may be writing at the same moment: wait for it as the tool itself does.
  sqlite3_busy_timeout(db, 10000);
  auto collect = [](void* out, int n, char** values, char**) {
    std::string row;
    for (int i = 0; i < n; ++i) {
      if (i > 0) row += '|';
      row += values[i] == nullptr ? "NULL" : values[i];
    }
    static_cast<std::vector<std::string>*>(out)->push_back(row);
    return 0;
  };
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), collect, &rows, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << error;
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace tunnelsmith::testing
