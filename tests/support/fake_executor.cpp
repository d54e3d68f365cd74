/*
 * Stands in for the container executor in unit tests. Tests queue replies in advance; the three
 * execute methods turn their arguments into a Call and pass it to answer, which records it and
 * takes the oldest reply. One mutex guards the script, the record and the project, so code under
 * test may call from several threads while the test reads.
 */
#include "tests/support/fake_executor.h"

#include <fmt/format.h>

#include <utility>

namespace tunnelsmith::testing {

void FakeExecutor::Reply(base::Result<std::string> reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void FakeExecutor::ReplyFailure(const std::string& container, int status,
                                const std::string& output) {
  // Goes through Reply, so failures and successes share one queue and come out in the order they
  // were scripted.
  Reply(base::Fail(
      fmt::format("failed to execute command in container {}: exit status {}\nOutput: {}",
                  container, status, output)));
}

base::Result<std::string> FakeExecutor::ExecuteInContainer(const std::string& containerName,
                                                           const std::string& command) {
  return answer({containerName, command});
}

// Differs from ExecuteInContainer only in the download flag it records, which lets a test check
// which of the two was chosen.
base::Result<std::string> FakeExecutor::ExecuteDownloadInContainer(const std::string& containerName,
                                                                   const std::string& command) {
  return answer({containerName, command, true});
}

base::Result<std::string> FakeExecutor::ExecuteWithInput(const std::string& containerName,
                                                         const std::string& command,
                                                         const std::string& input) {
  return answer({containerName, command, false, input});
}

void FakeExecutor::SetCurrentProject(std::string project) {
  std::lock_guard lock(mu_);
  project_ = std::move(project);
}

base::Result<std::string> FakeExecutor::CurrentProject() {
  std::lock_guard lock(mu_);
  // An empty name counts as not set, so setting "" brings back the base class's answer.
  if (project_.empty()) return incus::Executor::CurrentProject();
  return project_;
}

base::Result<std::string> FakeExecutor::answer(Call call) {
  std::lock_guard lock(mu_);
  // Recorded before the script is looked at, so calls beyond its end show up too.
  calls_.push_back(std::move(call));
  if (replies_.empty()) return std::string();
  // Moved out before pop_front destroys the element.
  base::Result<std::string> reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

// Returns a copy made under the lock, which later calls do not change.
std::vector<FakeExecutor::Call> FakeExecutor::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeExecutor::commands() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> commands;
  for (const Call& call : calls_) commands.push_back(call.command);
  return commands;
}

}  // namespace tunnelsmith::testing
