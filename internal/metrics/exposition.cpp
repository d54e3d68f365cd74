#include "internal/metrics/exposition.h"

#include <charconv>
#include <cmath>

#include "internal/base/utf8.h"

namespace tunnelsmith::metrics {

void AppendLabelValue(std::string& out, std::string_view value) {
  size_t written = 0;
  for (size_t i = 0; i < value.size();) {
    const size_t start = i;
    const char32_t cp = base::DecodeUtf8(value, i);
    std::string_view piece = value.substr(start, i - start);
    if (cp == base::kInvalidUtf8) piece = "\xEF\xBF\xBD";
    if (written + piece.size() > kMaxLabelBytes) break;
    written += piece.size();
    if (piece == "\\") {
      out += "\\\\";
    } else if (piece == "\"") {
      out += "\\\"";
    } else if (piece == "\n") {
      out += "\\n";
    } else {
      out += piece;
    }
  }
}

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  std::to_chars_result r;
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value);
  }
  out.append(buf, r.ptr);
}

std::string LabelSet(std::initializer_list<Label> labels) {
  std::string out;
  char separator = '{';
  for (const auto& [key, value] : labels) {
    out += separator;
    out += key;
    out += "=\"";
    AppendLabelValue(out, value);
    out += '"';
    separator = ',';
  }
  if (!out.empty()) out += '}';
  return out;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  for (char c : help) {
    if (c == '\\') {
      out_ += "\\\\";
    } else if (c == '\n') {
      out_ += "\\n";
    } else {
      out_ += c;
    }
  }
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::Begin(std::string_view name, std::initializer_list<Label> labels) {
  out_ += name;
  if (labels.size() == 0) return;
  char separator = '{';
  for (const auto& [key, value] : labels) {
    out_ += separator;
    out_ += key;
    out_ += "=\"";
    AppendLabelValue(out_, value);
    out_ += '"';
    separator = ',';
  }
}

void Exposition::End(double value) {
  out_ += ' ';
  AppendValue(out_, value);
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels,
                        double value) {
  Begin(name, labels);
  if (labels.size() > 0) out_ += '}';
  End(value);
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, Label extra,
                        double value) {
  Begin(name, labels);
  out_ += labels.size() > 0 ? ',' : '{';
  out_ += extra.first;
  out_ += "=\"";
  AppendLabelValue(out_, extra.second);
  out_ += "\"}";
  End(value);
}

}  // namespace tunnelsmith::metrics
