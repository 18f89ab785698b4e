// Fatal and non-fatal error reports of the client. Outside a signal handler
// the client ends in one of two ways only: a condition the user or the
// machine caused ends through die() or pdie() with a code of exit_code.h,
// and a broken contract inside the client ends through CheckInvariant().
// PrintError() and PrintWarning() report and let the run go on. The errno
// description "(error: N): text" is composed by ErrnoText() alone, so every
// message that carries one reads the same. Everything here writes to
// standard error through the stdio stream stderr.
#ifndef QUARN_SRC_MAIN_CPP_UTIL_ERRORS_H_
#define QUARN_SRC_MAIN_CPP_UTIL_ERRORS_H_

#include <string>

#include "src/main/cpp/util/exit_code.h"

namespace strel_util {

// Writes the printf-formatted message and "\n" to stderr, then ends the
// process with exit(exit_status) (atexit handlers, static destructors and
// stdio flushing run). No prefix is added: callers put one in the format.
[[noreturn]] void die(int exit_status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes ErrnoReport() of the formatted message and the errno at the call,
// then "\n", and ends the process with exit(exit_status).
[[noreturn]] void pdie(int exit_status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes "ERROR: ", the formatted message, ": ", GetLastErrorString() of the
// errno at the call and "\n" to stderr; returns.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "WARNING: ", the formatted message and "\n" to stderr; returns.
void PrintWarning(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Returns "(error: <err>): <strerror(err)>". Leaves errno unchanged; never
// fails.
std::string ErrnoText(int err);

// ErrnoText() of the errno at entry. Leaves errno unchanged; never fails.
std::string GetLastErrorString();

// The report pdie() prints for `what` and `err`, without the newline:
// "Error: <what>: (error: <err>): <strerror(err)>". For a caller that must
// first clean up and end later, or not end at all. Leaves errno unchanged.
std::string ErrnoReport(const std::string& what, int err);

// Writes "Assertion failed: <what>" to stderr and aborts. Reached only
// through CheckInvariant.
[[noreturn]] void InvariantFailed(const char* what);

// Stops the process when a caller broke an operation's contract (a null
// output pointer, an empty path where one is required). That is a
// programming error, not a user's, so it is checked in every build type
// instead of being compiled out with NDEBUG and ending in a wild read.
inline void CheckInvariant(bool holds, const char* what) {
  if (!holds) InvariantFailed(what);
}

}  // namespace strel_util

#endif  // QUARN_SRC_MAIN_CPP_UTIL_ERRORS_H_
