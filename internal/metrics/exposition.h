// Prometheus' text exposition format (version 0.0.4): families with their HELP and TYPE lines,
// samples with escaped label values. Label values from outside (service and container names) are
// cut to kMaxLabelBytes at a character boundary, so one odd name cannot make a scrape huge.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tunnelsmith::metrics {

// The content type of a scrape.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The longest label value written, in bytes.
inline constexpr size_t kMaxLabelBytes = 128;

using Label = std::pair<std::string_view, std::string_view>;

// `value` as a label value goes between its quotes: backslash, double quote and line feed
// escaped, invalid UTF-8 replaced by U+FFFD, cut to kMaxLabelBytes.
void AppendLabelValue(std::string& out, std::string_view value);

// A sample value: integers without exponent or fraction, other numbers in the shortest form that
// reads back the same, "+Inf", "-Inf" and "NaN".
void AppendValue(std::string& out, double value);

// `{k="v",...}`: a label set rendered once, for samples written with Exposition::Raw.
std::string LabelSet(std::initializer_list<Label> labels);

class Exposition {
 public:
  // "# HELP name help" and "# TYPE name type"; `help` is escaped as the format asks.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // "name{k="v",...} value"; no braces without labels.
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  // The same with one more label after `labels` (histogram buckets: "le").
  void Sample(std::string_view name, std::initializer_list<Label> labels, Label extra,
              double value);

  // Text already in the format (a family rendered earlier), as it is.
  void Raw(std::string_view text) { out_ += text; }

  std::string& Text() { return out_; }

 private:
  void Begin(std::string_view name, std::initializer_list<Label> labels);
  void End(double value);
  std::string out_;
};

}  // namespace tunnelsmith::metrics
