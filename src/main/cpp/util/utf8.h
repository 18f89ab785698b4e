// Whether a byte string is UTF-8 text. The protocol's string fields (the
// cookies, the invocation policy) must hold UTF-8: the protobuf library
// refuses to parse anything else and complains when asked to send it, so the
// client checks such values itself, where it can still say what is wrong or
// treat the value as unusable, instead of letting the call fail.
// Header-only: a few lines used by the option pass and the connection.
#ifndef QUARN_SRC_MAIN_CPP_UTIL_UTF8_H_
#define QUARN_SRC_MAIN_CPP_UTIL_UTF8_H_

#include <cstddef>
#include <string>

namespace strel_util {

// Returns the offset of the first byte that does not belong to well-formed
// UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence), or std::string::npos when all of `text`
// is well-formed.
inline size_t FindInvalidUtf8(const std::string& text) {
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    unsigned char second_min = 0x80, second_max = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) second_min = 0xA0;  // overlong below U+0800
      if (lead == 0xED) second_max = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) second_min = 0x90;  // overlong below U+10000
      if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    if (size - i < length) {
      return i;
    }
    const unsigned char second = static_cast<unsigned char>(text[i + 1]);
    if (second < second_min || second > second_max) {
      return i;
    }
    for (size_t k = 2; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) {
        return i;
      }
    }
    i += length;
  }
  return std::string::npos;
}

inline bool IsValidUtf8(const std::string& text) {
  return FindInvalidUtf8(text) == std::string::npos;
}

}  // namespace strel_util

#endif  // QUARN_SRC_MAIN_CPP_UTIL_UTF8_H_
