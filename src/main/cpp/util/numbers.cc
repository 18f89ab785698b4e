// Strict 32-bit decimal parsing. Pid files, exit-code files and numeric
// options must hold exactly one number, so anything around it but leading
// whitespace is rejected, and the full int range is reachable in both
// directions.
#include "src/main/cpp/util/numbers.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/strings.h"

namespace strel_util {

// Digit values: '0'-'9' are 0-9, letters of either case 10-35, all else 36.
static const unsigned char kAsciiToInt[256] = {
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 0x00
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 0x10
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 0x20
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  36, 36, 36, 36, 36, 36,  // 0x30
    36, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,  // 0x40
    25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 36, 36, 36, 36,  // 0x50
    36, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,  // 0x60
    25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 36, 36, 36, 36,  // 0x70
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 0x80
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 0x90
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 0xa0
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 0xb0
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 0xc0
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 0xd0
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 0xe0
    36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36, 36,  // 0xf0
};

// Skips leading whitespace and one sign of text[*start, end). Judged with
// trailing whitespace set aside: fails when no digits can follow.
static bool safe_parse_sign(const std::string& text, size_t* start,
                            bool* negative) {
  size_t begin = *start;
  size_t end = text.size();
  while (begin < end &&
         ascii_isspace(static_cast<unsigned char>(text[begin]))) {
    ++begin;
  }
  while (end > begin &&
         ascii_isspace(static_cast<unsigned char>(text[end - 1]))) {
    --end;
  }
  if (begin >= end) {
    return false;
  }
  *negative = text[begin] == '-';
  if (text[begin] == '-' || text[begin] == '+') {
    ++begin;
    if (begin >= end) {
      return false;
    }
  }
  *start = begin;
  return true;
}

bool safe_strto32(const std::string& text, int* value) {
  CheckInvariant(value != nullptr, "value is not null");
  *value = 0;
  size_t pos = 0;
  bool negative = false;
  if (!safe_parse_sign(text, &pos, &negative)) {
    return false;
  }
  int result = 0;
  for (; pos < text.size(); ++pos) {
    const int digit = kAsciiToInt[static_cast<unsigned char>(text[pos])];
    if (digit >= 10) {
      *value = result;
      return false;
    }
    if (negative) {
      if (result < INT_MIN / 10 || result * 10 < INT_MIN + digit) {
        *value = INT_MIN;
        return false;
      }
      result = result * 10 - digit;
    } else {
      if (result > INT_MAX / 10 || result * 10 > INT_MAX - digit) {
        *value = INT_MAX;
        return false;
      }
      result = result * 10 + digit;
    }
  }
  *value = result;
  return true;
}

int strto32(const char* text, char** end_ptr, int base) {
  CheckInvariant(text != nullptr, "text is not null");
  const int saved_errno = errno;
  errno = 0;
  const long result = strtol(text, end_ptr, base);
  if (errno == ERANGE && result == LONG_MIN) {
    return INT_MIN;
  }
  if (errno == ERANGE && result == LONG_MAX) {
    return INT_MAX;
  }
  if (errno == 0 && (result < INT_MIN || result > INT_MAX)) {
    errno = ERANGE;
    return result < 0 ? INT_MIN : INT_MAX;
  }
  if (errno == 0) {
    errno = saved_errno;
  }
  return static_cast<int>(result);
}

}  // namespace strel_util
