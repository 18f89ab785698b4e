// The portable shared client helpers of the platform layer: reading and
// comparing Java version numbers, recording and checking a server's identity,
// and waiting for a server process to end. Everything that touches the
// operating system directly is reached through strel_util_posix.cc and
// strel_util_linux_process.cc.
//
// Covered by src/test/cpp/strel_util_test.cc.
#include "src/main/cpp/strel_util.h"

#include <cinttypes>
#include <string>
#include <vector>

#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"

namespace strel {

namespace {

// The elapsed schedule seconds after which a progress warning is given, once
// each.
constexpr unsigned int kWaitWarningSeconds[] = {5, 10, 30};

// No end pointer is passed, so the caller is not told about text that follows the digits of a
// component.
int LeadingInteger(const std::string& component) {
  return strel_util::strto32(component.c_str(), nullptr, 10);
}

}  // namespace

// ExecuteDaemon calls this after writing the pid file and before sending the acknowledgement,
// while the daemon is still blocked in its read. A failure here ends the client, which closes its
// socket end, so the daemon's read fails and the server program is never executed.
void WriteSystemSpecificProcessIdentifier(const std::string& server_dir,
                                          pid_t server_pid) {
  const std::string pid_text = std::to_string(server_pid);
  std::string start_time;
  if (!GetStartTime(pid_text, &start_time)) {
    strel_util::pdie(36, "Cannot get start time of process %s",
                     pid_text.c_str());
  }
  const std::string path =
      strel_util::JoinPath(server_dir, kServerStartTimeFile);
  if (!strel_util::WriteFile(start_time, path, 0644)) {
    strel_util::pdie(36, "Cannot write start time in server dir %s",
                     server_dir.c_str());
  }
}

void LogWait(unsigned int elapsed_seconds, unsigned int wait_seconds) {
  SigPrintf(
      "WARNING: Waiting for server process to terminate "
      "(waited %u seconds, waiting at most %u)\n",
      elapsed_seconds, wait_seconds);
}

// Returns true once VerifyServerProcess no longer recognises the pid, at once if it never did. The
// time scale is a parameter: 10 seconds at 1000 ms each allow 10000 ms, at 10 ms each only 100 ms.
bool AwaitServerProcessTermination(int pid, const std::string& output_base,
                                   unsigned int wait_seconds,
                                   unsigned int ms_per_second) {
  const uint64_t start = GetMillisecondsMonotonic();
  // Widened before multiplying, since 5000000 seconds times 1000 would overflow 32 bits.
  const uint64_t limit_ms = static_cast<uint64_t>(wait_seconds) * ms_per_second;
  bool warned[sizeof(kWaitWarningSeconds) / sizeof(kWaitWarningSeconds[0])] =
      {};
  while (VerifyServerProcess(pid, output_base)) {
    TrySleep(kProcessPollIntervalMilliseconds);
    const uint64_t elapsed = GetMillisecondsMonotonic() - start;
    for (size_t i = 0; i < sizeof(warned) / sizeof(warned[0]); ++i) {
      const uint64_t checkpoint_ms =
          static_cast<uint64_t>(kWaitWarningSeconds[i]) * ms_per_second;
      // The flag keeps later polls from repeating a warning; one long sleep can pass several
      // checkpoints and print them together.
      if (elapsed > checkpoint_ms && !warned[i]) {
        LogWait(kWaitWarningSeconds[i], wait_seconds);
        warned[i] = true;
      }
    }
    // Tested after the sleep, so even a limit of 0 allows one poll interval.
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

bool IsSharedLibrary(const std::string& filename) {
  return strel_util::ends_with(filename, ".so");
}

std::string GetJavaBinaryUnderJavabase() { return "bin/java"; }

std::string GetJvmVersion(const std::string& java_exe) {
  // The first element is only argv[0]; java_exe is what gets executed. RunProgram captures stderr
  // too, which is where java prints its version.
  const std::vector<std::string> args = {"java", "-version"};
  return ReadJvmVersion(RunProgram(java_exe, args));
}

// Text such as: openjdk version "11.0.2" yields 11.0.2. Without the marker the result is empty;
// without a closing quote it is everything after the marker.
std::string ReadJvmVersion(const std::string& version_string) {
  static const char kMarker[] = "version \"";
  const size_t marker = version_string.find(kMarker);
  if (marker == std::string::npos) {
    return "";
  }
  // sizeof counts the terminating NUL, hence the minus 1.
  const size_t begin = marker + sizeof(kMarker) - 1;
  const size_t end = version_string.find('"', begin);
  if (end == std::string::npos) {
    return version_string.substr(begin);
  }
  return version_string.substr(begin, end - begin);
}

// Components compare as numbers from the left, and the first difference decides: 1.8 is below
// 1.10, and 11 is above 9.0.
bool CheckJavaVersionIsAtLeast(const std::string& jvm_version,
                               const std::string& version_spec) {
  const std::vector<std::string> version = strel_util::Split(jvm_version, '.');
  const std::vector<std::string> minimum = strel_util::Split(version_spec, '.');
  size_t i = 0;
  for (; i < version.size() && i < minimum.size(); ++i) {
    const int have = LeadingInteger(version[i]);
    const int need = LeadingInteger(minimum[i]);
    if (have > need) return true;
    if (have < need) return false;
  }
  // Missing components count as zero: 11 satisfies 11.0 but not 11.0.1. Surplus components of
  // jvm_version are ignored.
  for (; i < minimum.size(); ++i) {
    if (minimum[i] != "0") return false;
  }
  return true;
}

}  // namespace strel
