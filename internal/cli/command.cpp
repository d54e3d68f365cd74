#include "internal/cli/command.h"

namespace tunnelsmith::cli {

const Invocation::Value* Invocation::Find(std::string_view flag) const {
  for (const Value& v : values_) {
    if (v.name == flag) return &v;
  }
  return nullptr;
}

std::string Invocation::GetString(std::string_view flag) const {
  const Value* v = Find(flag);
  return v ? v->text : std::string();
}

int64_t Invocation::GetInt(std::string_view flag) const {
  const Value* v = Find(flag);
  return v ? v->integer : 0;
}

bool Invocation::Changed(std::string_view flag) const { return Find(flag) != nullptr; }

void Invocation::SetString(std::string_view flag, std::string value) {
  values_.push_back({std::string(flag), std::move(value), 0});
}

void Invocation::SetInt(std::string_view flag, int64_t value) {
  values_.push_back({std::string(flag), std::to_string(value), value});
}

}  // namespace tunnelsmith::cli
