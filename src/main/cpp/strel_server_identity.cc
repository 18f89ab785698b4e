// The portable part of server identity: recording a server's start time,
// waiting for a server process to end with progress warnings, and believing
// the files a server leaves only when they are the user's own. The /proc
// readers and the signals it rests on are in strel_server_identity_linux.cc
// and strel_server_identity_posix.cc.
//
// Covered by src/test/cpp/strel_server_identity_test.cc.
#include "src/main/cpp/strel_server_identity.h"

#include <errno.h>

#include <cinttypes>
#include <string>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"

namespace strel {

namespace {

// The elapsed schedule seconds after which a progress warning is given, once
// each.
constexpr unsigned int kWaitWarningSeconds[] = {5, 10, 30};

}  // namespace

// Reads the start time through the same GetStartTime parser that VerifyServerProcess relies on, so
// that the record and the later check see the same field.
void WriteSystemSpecificProcessIdentifier(const std::string& server_dir,
                                          pid_t server_pid) {
  const std::string pid_text = std::to_string(server_pid);
  std::string start_time;
  if (!GetStartTime(pid_text, &start_time)) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "Cannot get start time of process %s", pid_text.c_str());
  }
  const std::string path =
      strel_util::JoinPath(server_dir, kServerStartTimeFile);
  // VerifyServerProcess compares the whole file content with the stat field as strings, so even an
  // added newline would make the running server fail the check.
  if (!strel_util::WriteFile(start_time, path, 0644)) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "Cannot write start time in server dir %s",
                     server_dir.c_str());
  }
}

void LogWait(unsigned int elapsed_seconds, unsigned int wait_seconds) {
  SigPrintf(
      "WARNING: Waiting for server process to terminate "
      "(waited %u seconds, waiting at most %u)\n",
      elapsed_seconds, wait_seconds);
}

// Each pass checks the identity again, not just the pid: a zombie, or another process that took
// over the pid with a different start time, ends the wait with true.
bool AwaitServerProcessTermination(int pid, const std::string& output_base,
                                   unsigned int wait_seconds,
                                   unsigned int ms_per_second) {
  const uint64_t start = GetMillisecondsMonotonic();
  // Widened before multiplying: in 32 bits, a wait of 4,294,968 seconds at 1000 ms each would wrap
  // round to a limit of 704 ms.
  const uint64_t limit_ms = static_cast<uint64_t>(wait_seconds) * ms_per_second;
  bool warned[sizeof(kWaitWarningSeconds) / sizeof(kWaitWarningSeconds[0])] =
      {};
  while (VerifyServerProcess(pid, output_base)) {
    // The limit is tested only after a sleep, so a wait of 0 seconds on a live process still
    // sleeps one interval before giving up.
    TrySleep(kProcessPollIntervalMilliseconds);
    const uint64_t elapsed = GetMillisecondsMonotonic() - start;
    for (size_t i = 0; i < sizeof(warned) / sizeof(warned[0]); ++i) {
      const uint64_t checkpoint_ms =
          static_cast<uint64_t>(kWaitWarningSeconds[i]) * ms_per_second;
      // Warnings come before the limit test. With a wait of 10 seconds, a poll at 10,050 ms gives
      // the 10 second warning and then the INFO line below, while the 30 second warning is not
      // reached.
      if (elapsed > checkpoint_ms && !warned[i]) {
        // Passes the checkpoint rather than the measured time, so the message says 5 seconds even
        // when the poll came a little later.
        LogWait(kWaitWarningSeconds[i], wait_seconds);
        warned[i] = true;
      }
    }
    if (elapsed > limit_ms) {
      SigPrintf(
          "INFO: Waited %u seconds for server process (pid=%d) to "
          "terminate.\n",
          wait_seconds, pid);
      return false;
    }
  }
  return true;
}

namespace {

// Has no capital or full stop because it ends a longer message, and the callers' formats add the
// stop.
constexpr char kTrustRequirement[] =
    "it must be owned by you and writable by nobody else";

}  // namespace

// Sets *why only for kUntrusted; the other results leave it untouched.
ServerFileRead TryReadServerFile(const std::string& path, std::string* content,
                                 int max_size, std::string* why) {
  std::string reason;
  switch (strel_util::ReadTrustedFile(path, false, max_size, content, &reason,
                                      GroupScans())) {
    case strel_util::TrustedFileRead::kRead:
      return ServerFileRead::kRead;
    case strel_util::TrustedFileRead::kCannotRead:
      return ServerFileRead::kAbsent;
    case strel_util::TrustedFileRead::kUntrusted:
      break;
  }
  *why = "server file '" + path + "' cannot be trusted: " + reason + "; " +
         kTrustRequirement;
  return ServerFileRead::kUntrusted;
}

// VerifyServerProcess reads the recorded start time through here, so a wait or a kill can also end
// the client when that record is untrusted.
bool ReadServerFile(const std::string& path, std::string* content,
                    int max_size) {
  std::string why;
  switch (TryReadServerFile(path, content, max_size, &why)) {
    case ServerFileRead::kRead:
      return true;
    case ServerFileRead::kAbsent:
      return false;
    case ServerFileRead::kUntrusted:
      break;
  }
  // No return follows, since die ends the process.
  strel_util::die(strel_util::kLocalEnvironmentalError, "Error: %s.",
                  why.c_str());
}

void CheckTrustedDirectoryOrDie(const char* what, const std::string& path,
                                bool missing_ok) {
  std::string why;
  // errno is looked at only after a failed check and must still be the one that check left, so no
  // other call may come between the two.
  if (strel_util::CheckTrustedPath(path, false, &why, GroupScans()) ||
      (missing_ok && errno == ENOENT)) {
    return;
  }
  strel_util::die(strel_util::kLocalEnvironmentalError,
                  "Error: %s '%s' cannot be trusted: %s; %s.", what,
                  path.c_str(), why.c_str(), kTrustRequirement);
}

}  // namespace strel
