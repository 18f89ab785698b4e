// Strict parsing of 32-bit decimal integers, for pid files, exit-code files
// and numeric options, and a 32-bit clamp of strtol.
#ifndef QUARN_SRC_MAIN_CPP_UTIL_NUMBERS_H_
#define QUARN_SRC_MAIN_CPP_UTIL_NUMBERS_H_

#include <string>

namespace strel_util {

// Parses the whole of `text` as a decimal int: optional leading whitespace,
// at most one sign, then digits only up to the end (trailing whitespace is
// rejected). Returns true with the number in *value. On failure returns
// false; *value is 0 when nothing was parsed, the number accumulated before a
// bad byte, or the limit that a too large number passed. Never ends the
// process.
bool safe_strto32(const std::string& text, int* value);

// strtol() clamped to the 32-bit range: out-of-range results return the
// nearer limit with errno set to ERANGE; otherwise errno is left as it was
// before the call. *end_ptr (when given) is what strtol stored.
int strto32(const char* text, char** end_ptr, int base);

}  // namespace strel_util

#endif  // QUARN_SRC_MAIN_CPP_UTIL_NUMBERS_H_
