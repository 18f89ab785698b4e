// The fatal and non-fatal reports of errors.h on POSIX: one stdio write per
// part of the message to stderr, the errno description taken before anything
// is written so that the writing cannot change what is described.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "src/main/cpp/util/errors.h"

namespace strel_util {

void die(int exit_status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
  exit(exit_status);
}

void pdie(int exit_status, const char* format, ...) {
  const std::string error = GetLastErrorString();
  fputs("Error: ", stderr);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fprintf(stderr, ": %s\n", error.c_str());
  exit(exit_status);
}

void PrintError(const char* format, ...) {
  const std::string error = GetLastErrorString();
  fputs("ERROR: ", stderr);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fprintf(stderr, ": %s\n", error.c_str());
}

void PrintWarning(const char* format, ...) {
  fputs("WARNING: ", stderr);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

std::string GetLastErrorString() {
  const int saved_errno = errno;
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(saved_errno, buffer, sizeof(buffer));
  std::string result =
      "(error: " + std::to_string(saved_errno) + "): " + std::string(text);
  errno = saved_errno;
  return result;
}

void InvariantFailed(const char* what) {
  fprintf(stderr, "Assertion failed: %s\n", what);
  abort();
}

}  // namespace strel_util
