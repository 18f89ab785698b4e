// Ending a server process on POSIX: SIGKILL to its whole process group, and
// only once the process is proven to be this output base's server.
//
// Covered by src/test/cpp/strel_server_identity_test.cc.
#include <signal.h>

#include <string>

#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"

namespace strel {

bool KillServerProcess(int pid, const std::string& output_base,
                       unsigned int grace_seconds, unsigned int ms_per_second) {
  // Only a process proven to be this output base's server is signalled: the
  // pid may have been reused by anyone's process since it was recorded.
  if (!VerifyServerProcess(pid, output_base)) {
    return true;
  }
  killpg(pid, SIGKILL);
  if (AwaitServerProcessTermination(pid, output_base, grace_seconds,
                                    ms_per_second)) {
    return true;
  }
  strel_util::die(strel_util::kLocalEnvironmentalError,
                  "Attempted to kill stale server process (pid=%d) using "
                  "SIGKILL, but it did not die in a timely fashion.",
                  pid);
}

}  // namespace strel
