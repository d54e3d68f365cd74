// The signals are taken through a signalfd on a watching thread, never by a handler: no other
// thread is interrupted in a system call, and the reaction may log and take locks freely.
#include "cmd/interrupts.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {
namespace {

sigset_t Interrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::string_view SignalName(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

// Ends the process as `signo` would have without the guard.
[[noreturn]] void DieOf(int signo) {
  std::signal(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signo);
  std::_Exit(128 + signo);
}

}  // namespace

InterruptGuard::InterruptGuard(std::function<void(std::string_view)> onFirst)
    : onFirst_(std::move(onFirst)) {
  const sigset_t set = Interrupts();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (signals_ < 0 || stop_ < 0) {
    // Without the means to watch, the signals keep their ordinary effect.
    log::Printf("Warning: cannot watch for interrupts: {}", base::SystemMessage(errno));
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  watcher_ = std::thread([this] { Watch(); });
}

InterruptGuard::~InterruptGuard() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    watcher_.join();
  }
  if (signals_ >= 0) ::close(signals_);
  if (stop_ >= 0) ::close(stop_);
  // A signal that came after the watch ended takes its ordinary effect now.
  const sigset_t set = Interrupts();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void InterruptGuard::Watch() {
  bool first = true;
  for (;;) {
    pollfd watched[2] = {{signals_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signals_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signo = static_cast<int>(info.ssi_signo);
    if (!first) DieOf(signo);
    first = false;
    onFirst_(SignalName(signo));
  }
}

namespace {

// What the handler of the living RemoveOnInterrupt removes; set before the handler is installed.
const std::vector<std::string>* removedFiles = nullptr;
const std::string* removedFolder = nullptr;

void RemoveAndDie(int signo) {
  for (const std::string& file : *removedFiles) ::unlink(file.c_str());
  ::rmdir(removedFolder->c_str());
  // The handler was reset on entry: raised again, the signal ends the process as it would have.
  std::raise(signo);
}

}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(std::vector<std::string> files, std::string folder)
    : files_(std::move(files)), folder_(std::move(folder)) {
  removedFiles = &files_;
  removedFolder = &folder_;
  struct sigaction action {};
  action.sa_handler = RemoveAndDie;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  // Each signal blocks the other while its handler removes, so the two never remove at once.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &action, &previousInt_);
  ::sigaction(SIGTERM, &action, &previousTerm_);
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  ::sigaction(SIGINT, &previousInt_, nullptr);
  ::sigaction(SIGTERM, &previousTerm_, nullptr);
  removedFiles = nullptr;
  removedFolder = nullptr;
}

}  // namespace tunnelsmith::cmd
