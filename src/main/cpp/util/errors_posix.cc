// The fatal and non-fatal reports of errors.h on POSIX, written to stderr
// with stdio. The errno is taken before anything is formatted or written, so
// that neither can change what is described.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "src/main/cpp/util/errors.h"

namespace strel_util {

namespace {

// The printf-formatted text, or "" when it cannot be formatted: a fatal
// report must still be written and the process still end.
std::string FormatOrEmpty(const char* format, va_list ap) {
  va_list measure;
  va_copy(measure, ap);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, ap);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

void die(int exit_status, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
  exit(exit_status);
}

void pdie(int exit_status, const char* format, ...) {
  const int err = errno;
  va_list ap;
  va_start(ap, format);
  const std::string what = FormatOrEmpty(format, ap);
  va_end(ap);
  fprintf(stderr, "%s\n", ErrnoReport(what, err).c_str());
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

std::string ErrnoText(int err) {
  const int saved_errno = errno;
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(err, buffer, sizeof(buffer));
  std::string result = "(error: " + std::to_string(err) + "): " + text;
  errno = saved_errno;
  return result;
}

std::string GetLastErrorString() { return ErrnoText(errno); }

std::string ErrnoReport(const std::string& what, int err) {
  return "Error: " + what + ": " + ErrnoText(err);
}

void InvariantFailed(const char* what) {
  fprintf(stderr, "Assertion failed: %s\n", what);
  abort();
}

}  // namespace strel_util
