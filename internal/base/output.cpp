#include "internal/base/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace tunnelsmith::base {
namespace {

std::atomic<int> g_stdout_fd{STDOUT_FILENO};
std::mutex g_stdout_mutex;

}  // namespace

void SetStdoutFd(int fd) { g_stdout_fd = fd < 0 ? STDOUT_FILENO : fd; }

void WriteStdout(std::string_view text) { WriteFd(g_stdout_fd, text); }

void WriteFd(int fd, std::string_view text) {
  // The mutex keeps a retried partial write of one entry from interleaving with another thread.
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Writes all of `text` to `fd` at `offset`; false on any failure.
bool WriteAt(int fd, std::string_view text, size_t offset) {
  while (!text.empty()) {
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HeldOutput::~HeldOutput() {
  if (file_ >= 0) ::close(file_);
}

void HeldOutput::Settle() {
  if (piece_.size() < kPiece) return;
  if (file_ < 0 && !fileFailed_) {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    file_ = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (file_ < 0 && std::string_view(dir) != "/tmp") {
      file_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    fileFailed_ = file_ < 0;
  }
  // Only while nothing waits in memory: the file holds the first bytes, memory the rest.
  if (!fileFailed_ && pieces_.empty()) {
    if (WriteAt(file_, piece_, fileSize_)) {
      fileSize_ += piece_.size();
      piece_.clear();
      return;
    }
    // A full disk: what the file holds stays, the rest waits in memory.
    // Bytes past fileSize_ are never read back.
    fileFailed_ = true;
  }
  pieces_.push_back(std::move(piece_));
  piece_ = std::string();
}

void HeldOutput::Clear() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  fileFailed_ = false;
  fileSize_ = 0;
  pieces_.clear();
  piece_.clear();
}

bool HeldOutput::WriteStdout() {
  bool whole = true;
  if (fileSize_ > 0) {
    std::string chunk(kPiece, '\0');
    for (size_t offset = 0; offset < fileSize_;) {
      const ssize_t n = ::pread(file_, chunk.data(), std::min(chunk.size(), fileSize_ - offset),
                                static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        whole = false;
        break;
      }
      base::WriteStdout(std::string_view(chunk.data(), static_cast<size_t>(n)));
      offset += static_cast<size_t>(n);
    }
  }
  if (whole) {
    for (const std::string& piece : pieces_) base::WriteStdout(piece);
    base::WriteStdout(piece_);
  }
  Clear();
  return whole;
}

}  // namespace tunnelsmith::base
