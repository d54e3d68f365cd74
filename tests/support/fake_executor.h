// A container executor for unit tests: records every call and answers from a script of replies.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "internal/incus/executor.h"

namespace tunnelsmith::testing {

class FakeExecutor : public incus::Executor {
 public:
  struct Call {
    std::string container;
    std::string command;
    bool download = false;  // run under the download deadline
    std::string input{};    // what ExecuteWithInput sent to its standard input
  };

  // The next unanswered call gets `reply`; calls beyond the script succeed with empty output.
  void Reply(base::Result<std::string> reply);
  // Shorthand for a failing reply with the real executor's text:
  // "failed to execute command in container CONTAINER: exit status STATUS\nOutput: OUTPUT".
  void ReplyFailure(const std::string& container, int status, const std::string& output);

  base::Result<std::string> ExecuteInContainer(const std::string& containerName,
                                               const std::string& command) override;
  base::Result<std::string> ExecuteDownloadInContainer(const std::string& containerName,
                                                       const std::string& command) override;
  base::Result<std::string> ExecuteWithInput(const std::string& containerName,
                                             const std::string& command,
                                             const std::string& input) override;

  // The client's current project from now on; without one CurrentProject is "not supported".
  void SetCurrentProject(std::string project);
  base::Result<std::string> CurrentProject() override;

  std::vector<Call> calls() const;
  std::vector<std::string> commands() const;

 private:
  mutable std::mutex mu_;
  std::deque<base::Result<std::string>> replies_;  // guarded by mu_
  std::vector<Call> calls_;                        // guarded by mu_
  std::string project_;                            // guarded by mu_

  base::Result<std::string> answer(Call call);
};

}  // namespace tunnelsmith::testing
