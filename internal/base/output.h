// Standard output for results and the statement trace: every call is written through at once,
// whole, with one write, so lines of concurrent threads never mix and a pipe reader sees each
// line when it is produced.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace tunnelsmith::base {

// Writes `text` to standard output with a single write (retried only on a partial write).
void WriteStdout(std::string_view text);

// Writes `text` to descriptor `fd` in the same way, ordered with WriteStdout's writes.
void WriteFd(int fd, std::string_view text);

// Redirects WriteStdout to another descriptor (tests); -1 restores standard output.
void SetStdoutFd(int fd);

// A command's output held until the whole of it is known, so that one that fails half-way
// prints only its failure: appended to Piece() and handed over by Settle() in pieces of some
// 64 KiB, which wait in an unnamed temporary file ($TMPDIR, else /tmp) rather than in the
// process's memory; where no such file can be made or written, in memory. Output of one piece
// never touches a file.
class HeldOutput {
 public:
  HeldOutput() = default;
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;
  ~HeldOutput();

  // The text being added to; call Settle() after each addition.
  std::string& Piece() { return piece_; }
  // Puts a full piece aside.
  void Settle();
  // Drops everything held.
  void Clear();
  // Writes everything held to standard output, in order, and drops it. False when the file could
  // not be read back (the output then stops where the file failed).
  [[nodiscard]] bool WriteStdout();

 private:
  static constexpr size_t kPiece = 64 << 10;

  std::string piece_;
  int file_ = -1;                    // the temporary file, once a piece was put aside
  bool fileFailed_ = false;          // no file could be made, or a write to it failed
  size_t fileSize_ = 0;              // the bytes the file holds (the first ones held)
  std::vector<std::string> pieces_;  // what came after them, in memory
};

template <typename... Args>
void Print(fmt::format_string<Args...> format, Args&&... args) {
  WriteStdout(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tunnelsmith::base
