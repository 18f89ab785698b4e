// Java discovery on POSIX: the host's default Java installation, found
// through JAVA_HOME or the real path of the javac on PATH, and the
// search-path lookup behind it.
//
// An empty PATH entry (as in "/usr/local/bin:", a common slip) or a relative
// one makes the search look below the working directory, which may be a
// directory another user writes: a javac link they left there would choose
// the JDK whose java the client runs. What such an entry finds is used only
// when it and the whole way to it pass the trust walk (so the user's own
// ./bin/javac keeps working); anything else is passed over with a warning
// and the search goes on. Absolute entries are the user's choice as they
// stand.
//
// Covered by src/test/cpp/strel_java_test.cc.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_java.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/file_posix.h"

namespace strel {

std::string GetDefaultHostJavabase(
    const std::function<std::string()>& minimum_version) {
  const std::string java_home = GetEnv("JAVA_HOME");
  if (!java_home.empty()) {
    return java_home;
  }
  const std::string javac = Which("javac");
  if (javac.empty()) {
    strel_util::die(strel_util::kLocalEnvironmentalError, "%s",
                    NoJavaFoundMessage(minimum_version()).c_str());
  }
  char resolved[PATH_MAX];
  if (realpath(javac.c_str(), resolved) == nullptr) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "Could not resolve javac directory");
  }
  return strel_util::Dirname(strel_util::Dirname(resolved));
}

namespace {

// Whether `candidate`, found through `entry`, may be used. An absolute entry
// may; what a relative or empty one finds must pass the trust walk, or it
// is skipped with one warning naming it and its owner.
bool MayUseCandidate(const std::string& entry, const std::string& candidate) {
  if (strel_util::IsAbsolute(entry)) {
    return true;
  }
  // "./javac" is judged as "javac", so that the walk names plain paths.
  const std::string judged =
      entry.empty() ? strel_util::Basename(candidate) : candidate;
  std::string why;
  if (strel_util::CheckTrustedAncestry(judged, &why, GroupScans())) {
    return true;
  }
  struct stat link;
  const std::string owner = lstat(candidate.c_str(), &link) == 0
                                ? ", owned by " + DescribeUser(link.st_uid)
                                : "";
  strel_util::PrintWarning(
      "Ignoring '%s'%s, found through the PATH entry '%s', which is relative "
      "to the working directory: it cannot be trusted: %s. What such an "
      "entry finds is used only when it and every directory above it are "
      "owned by you or root and writable by nobody else; set JAVA_HOME or "
      "put only absolute directories on PATH.",
      candidate.c_str(), owner.c_str(), entry.c_str(), why.c_str());
  return false;
}

}  // namespace

std::string Which(const std::string& executable) {
  const std::string path = GetEnv("PATH");
  if (path.empty()) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "Could not get PATH to find %s", executable.c_str());
  }
  size_t begin = 0;
  while (true) {
    const size_t end = path.find(':', begin);
    const std::string entry = path.substr(
        begin, end == std::string::npos ? std::string::npos : end - begin);
    const std::string candidate =
        strel_util::JoinPath(entry.empty() ? "." : entry, executable);
    struct stat info;
    if (access(candidate.c_str(), X_OK) == 0 &&
        stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        MayUseCandidate(entry, candidate)) {
      return candidate;
    }
    if (end == std::string::npos) {
      return "";
    }
    begin = end + 1;
  }
}

}  // namespace strel
