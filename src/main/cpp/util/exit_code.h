// The client's exit codes by name. Every code the client raises itself is
// one of these; any other value a run ends with was passed through from the
// server or from the abrupt-exit file. Only 0..255 survive exit() unchanged,
// which is why the client never invents a code of its own outside this list.
#ifndef QUARN_SRC_MAIN_CPP_UTIL_EXIT_CODE_H_
#define QUARN_SRC_MAIN_CPP_UTIL_EXIT_CODE_H_

namespace strel_util {

// The command succeeded.
constexpr int kSuccess = 0;
// The Java runtime is unusable, or the user interrupted three times.
constexpr int kJavaUnusableOrHardInterrupt = 1;
// A bad command line, startup option or rc file; or the lock is held and
// waiting was switched off.
constexpr int kBadArgv = 2;
// The server reported the command as interrupted.
constexpr int kInterrupted = 8;
// Something on this machine is wrong: a file or directory that cannot be
// made, read, written or trusted, an unusable Java, a full disk.
constexpr int kLocalEnvironmentalError = 36;
// The client or the server failed in a way the user cannot mend locally
// (messages call it "INTERNAL_ERROR").
constexpr int kInternalError = 37;

}  // namespace strel_util

#endif  // QUARN_SRC_MAIN_CPP_UTIL_EXIT_CODE_H_
