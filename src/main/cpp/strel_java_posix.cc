// Java discovery on POSIX: the host's default Java installation, found
// through JAVA_HOME or the real path of the javac on PATH, and the
// search-path lookup behind it.
//
// Covered by src/test/cpp/strel_java_test.cc.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_java.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"

namespace strel {

std::string GetDefaultHostJavabase(const std::string& minimum_version) {
  const std::string java_home = GetEnv("JAVA_HOME");
  if (!java_home.empty()) {
    return java_home;
  }
  const std::string javac = Which("javac");
  if (javac.empty()) {
    strel_util::die(strel_util::kLocalEnvironmentalError, "%s",
                    NoJavaFoundMessage(minimum_version).c_str());
  }
  // realpath needs room for PATH_MAX bytes when it is given a buffer.
  char resolved[PATH_MAX];
  if (realpath(javac.c_str(), resolved) == nullptr) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "Could not resolve javac directory");
  }
  // Links must be resolved before the two steps up: /usr/bin/javac linked to /opt/jdk/bin/javac
  // gives /opt/jdk, while the unresolved path would give /usr.
  return strel_util::Dirname(strel_util::Dirname(resolved));
}

std::string Which(const std::string& executable) {
  const std::string path = GetEnv("PATH");
  if (path.empty()) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "Could not get PATH to find %s", executable.c_str());
  }
  size_t begin = 0;
  while (true) {
    const size_t end = path.find(':', begin);
    std::string entry = path.substr(
        begin, end == std::string::npos ? std::string::npos : end - begin);
    // Covers a leading, a trailing or a doubled colon, which by POSIX convention names the current
    // directory.
    if (entry.empty()) {
      entry = ".";
    }
    const std::string candidate = strel_util::JoinPath(entry, executable);
    struct stat info;
    // access alone would also accept a directory with search permission, so the type is checked as
    // well. stat follows links, so a linked javac still counts as a regular file.
    if (access(candidate.c_str(), X_OK) == 0 &&
        stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      return candidate;
    }
    if (end == std::string::npos) {
      return "";
    }
    // After a trailing colon begin equals the length of path, where substr still validly returns
    // an empty entry.
    begin = end + 1;
  }
}

}  // namespace strel
