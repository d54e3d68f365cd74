// UTF-8 decoding shared by the JSON and message quoting, the YAML reader and writer, and the
// natural order of names.
#pragma once

#include <cstddef>
#include <string_view>

namespace tunnelsmith::base {

// What DecodeUtf8 returns for a byte that does not start a valid sequence.
inline constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;

// Decodes the code point at s[i] and advances i past it. An invalid sequence (a stray continuation
// byte, a truncated or overlong form, a surrogate, a value above U+10FFFF) yields kInvalidUtf8 and
// advances i by one byte.
inline char32_t DecodeUtf8(std::string_view s, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kInvalidUtf8;
  }
  if (i + length > s.size()) {
    ++i;
    return kInvalidUtf8;
  }
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return kInvalidUtf8;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalidUtf8;
  }
  i += length;
  return cp;
}

// Whether all of `s` is valid UTF-8.
inline bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (DecodeUtf8(s, i) == kInvalidUtf8) return false;
  }
  return true;
}

// Length of the valid sequence at the start of `s`, or 0 when it starts with an invalid one.
inline size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = 0;
  return DecodeUtf8(s, i) == kInvalidUtf8 ? 0 : i;
}

}  // namespace tunnelsmith::base
