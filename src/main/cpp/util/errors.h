// Fatal and non-fatal error reports of the client. Every unrecoverable
// condition ends the process through die() or pdie() with a code of the
// client's exit-code table (0, 1, 2, 36 local environmental error, 37 internal
// error); PrintError() and PrintWarning() report and let the run go on.
// Everything here writes to standard error through the stdio stream stderr.
#ifndef QUARN_SRC_MAIN_CPP_UTIL_ERRORS_H_
#define QUARN_SRC_MAIN_CPP_UTIL_ERRORS_H_

#include <string>

namespace strel_util {

// Writes the printf-formatted message and "\n" to stderr, then ends the
// process with exit(exit_status) (atexit handlers, static destructors and
// stdio flushing run). No prefix is added: callers put one in the format.
[[noreturn]] void die(int exit_status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes "Error: ", the formatted message, ": " and GetLastErrorString() of
// the errno at the call, then "\n", and ends the process with
// exit(exit_status).
[[noreturn]] void pdie(int exit_status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes "ERROR: ", the formatted message, ": ", GetLastErrorString() of the
// errno at the call and "\n" to stderr; returns.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes "WARNING: ", the formatted message and "\n" to stderr; returns.
void PrintWarning(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

// Returns "(error: <errno>): <strerror(errno)>" for the errno at entry.
// Leaves errno unchanged; never fails.
std::string GetLastErrorString();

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
