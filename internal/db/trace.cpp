#include "internal/db/trace.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/output.h"

namespace tunnelsmith::db::trace {
namespace {

std::atomic<Sink> g_sink{Sink::kStdout};
std::mutex g_stderr_mutex;

void WriteStderr(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_stderr_mutex);
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes whole entries to the sink.
void Emit(std::string_view text) {
  if (g_sink == Sink::kStderr) {
    WriteStderr(text);
  } else {
    base::WriteStdout(text);
  }
}

// "2024/01/31 13:45:00 " in local time, worked out once a second per thread: the conversion
// takes a lock that every thread of the process shares.
void AppendStamp(std::string& out) {
  thread_local std::time_t second = -1;
  thread_local char stamp[32];
  thread_local size_t length = 0;
  if (const std::time_t now = std::time(nullptr); now != second) {
    std::tm local{};
    localtime_r(&now, &local);
    length = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    second = now;
  }
  out.append(stamp, length);
}

std::string DroppedLine(uint64_t count) {
  std::string line = "\r\n";
  AppendStamp(line);
  fmt::format_to(std::back_inserter(line),
                 "[trace] {} entries dropped while the output was not read\n", count);
  return line;
}

// The queue between the statements and the one thread that writes their entries. Entries are
// counted in bytes; a full queue drops what comes and counts it, and the count travels with the
// next entry that fits (or is written on its own once the queue has been written), so that it
// stands where the dropped entries would have been.
class Queue {
 public:
  // Queues `text` and returns true while the writer runs; false otherwise (write it yourself).
  bool Push(std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return false;
    if (bytes_ > 0 && bytes_ + text.size() > capacity_) {
      ++dropped_;
      droppedTotal_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    bytes_ += text.size();
    items_.push_back({std::exchange(dropped_, 0), std::move(text)});
    ready_.notify_one();
    return true;
  }

  uint64_t DroppedTotal() const { return droppedTotal_.load(std::memory_order_relaxed); }

  void Start(size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    capacity_ = capacity;
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  bool Stop(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) return true;
    stopping_ = true;
    ready_.notify_one();
    if (!stopped_.wait_for(lock, limit, [&] { return !running_; })) return false;
    lock.unlock();
    thread_.join();
    return true;
  }

 private:
  struct Item {
    uint64_t droppedBefore;
    std::string text;
  };

  void Run() {
    for (;;) {
      std::vector<Item> batch;
      uint64_t droppedAfter = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || dropped_ > 0 || stopping_; });
        if (items_.empty() && dropped_ == 0) {
          running_ = false;  // stopping, and everything is written
          stopped_.notify_all();
          return;
        }
        batch.swap(items_);
        bytes_ = 0;
        droppedAfter = std::exchange(dropped_, 0);
      }
      // One write for the whole batch: entries stay whole and in order, and a slow reader costs
      // one system call per batch rather than per entry.
      std::string out;
      for (const Item& item : batch) {
        if (item.droppedBefore > 0) out += DroppedLine(item.droppedBefore);
        out += item.text;
      }
      if (droppedAfter > 0) out += DroppedLine(droppedAfter);
      Emit(out);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable stopped_;
  bool running_ = false;     // guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
  size_t capacity_ = 0;      // guarded by mutex_
  size_t bytes_ = 0;         // guarded by mutex_: the size of items_
  uint64_t dropped_ = 0;     // guarded by mutex_: entries dropped since the last queued one
  std::atomic<uint64_t> droppedTotal_{0};  // entries dropped since the process started
  std::vector<Item> items_;  // guarded by mutex_
  std::thread thread_;
};

// Never destroyed: the writer may still be running when the process exits.
Queue& TheQueue() {
  static Queue& queue = *new Queue();
  return queue;
}

std::string Rows(int64_t rows) { return rows == kNoRows ? "-" : std::to_string(rows); }

}  // namespace

void AppendSql(std::string& out, std::string_view sql, std::span<const Value> values) {
  out.reserve(out.size() + sql.size() + values.size() * 8);
  // The records of a batch share their times, so a time is rendered once for a run of equal ones.
  const base::Time* rendered = nullptr;
  std::string time_text;
  size_t next = 0;
  for (char c : sql) {
    if (c != '?' || next == values.size()) {
      out += c;
      continue;
    }
    const Value& value = values[next++];
    if (const base::Time* t = value.AsTime(); t != nullptr && !t->IsZero()) {
      if (rendered == nullptr || !(*rendered == *t)) {
        time_text = t->TraceText();
        rendered = t;
      }
      out += '"';
      out += time_text;
      out += '"';
    } else {
      value.AppendTrace(out);
    }
  }
}

std::string RenderSql(std::string_view sql, std::span<const Value> values) {
  std::string out;
  AppendSql(out, sql, values);
  return out;
}

std::string Location(const std::source_location& location) {
  std::string_view file = location.file_name();
  if (file.empty()) return "";
  constexpr std::string_view kRoot = TUNNELSMITH_SOURCE_ROOT;
  if (file.starts_with(kRoot)) file.remove_prefix(kRoot.size());
  return fmt::format("{}:{}", file, location.line());
}

void AppendBody(std::string& out, const Entry& e) {
  const std::string where = Location(e.location);
  auto it = std::back_inserter(out);
  if (e.error != nullptr) {
    fmt::format_to(
        it, "\x1b[31;1m{} \x1b[35;1m{}\n\x1b[0m\x1b[33m[{:.3f}ms] \x1b[34;1m[rows:{}]\x1b[0m ",
        where, e.error->message(), e.milliseconds, Rows(e.rows));
    AppendSql(out, e.sql, e.values);
  } else if (e.milliseconds > kSlowMilliseconds) {
    fmt::format_to(it,
                   "\x1b[32m{} \x1b[33mSLOW SQL >= {}ms\n\x1b[0m\x1b[31;1m[{:.3f}ms] "
                   "\x1b[33m[rows:{}]\x1b[35m ",
                   where, kSlowMilliseconds, e.milliseconds, Rows(e.rows));
    AppendSql(out, e.sql, e.values);
    out += "\x1b[0m";
  } else {
    fmt::format_to(it, "\x1b[32m{}\n\x1b[0m\x1b[33m[{:.3f}ms] \x1b[34;1m[rows:{}]\x1b[0m ", where,
                   e.milliseconds, Rows(e.rows));
    AppendSql(out, e.sql, e.values);
  }
}

std::string Body(const Entry& entry) {
  std::string out;
  AppendBody(out, entry);
  return out;
}

void SetSink(Sink sink) { g_sink = sink; }

Sink CurrentSink() { return g_sink; }

void Write(const Entry& entry) {
  if (g_sink == Sink::kOff) return;
  std::string text = "\r\n";
  AppendStamp(text);
  AppendBody(text, entry);
  if (text.back() != '\n') text += '\n';
  if (!TheQueue().Push(text)) Emit(text);
}

void StartQueue(size_t capacity) { TheQueue().Start(capacity); }

bool StopQueue(std::chrono::milliseconds limit) { return TheQueue().Stop(limit); }

uint64_t DroppedEntries() { return TheQueue().DroppedTotal(); }

}  // namespace tunnelsmith::db::trace
