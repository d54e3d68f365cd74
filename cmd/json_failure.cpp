#include "cmd/json_failure.h"

#include <string>
#include <string_view>

#include "internal/base/json_text.h"
#include "internal/base/output.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {
namespace {

void PrintErrorDocument(std::string_view message) {
  std::string document = "{\"error\":";
  base::AppendJsonString(document, message);
  document += ",\"success\":false}\n";
  base::WriteStdout(document);
}

}  // namespace

void FailuresAsJson(bool on) { log::SetFatalHook(on ? &PrintErrorDocument : nullptr); }

}  // namespace tunnelsmith::cmd
