// Java version text: the launcher inside an installation, the version a
// launcher reports, and whether it is at least the version wanted.
//
// Covered by src/test/cpp/strel_java_test.cc.
#include "src/main/cpp/strel_java.h"

#include <string>
#include <vector>

#include "src/main/cpp/strel_process.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"

namespace strel {

namespace {

// A release file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxReleaseFileBytes = 64 << 10;
// The java.version entry holds one short version.
constexpr size_t kMaxJavaVersionEntryBytes = 256;

// Asking for no end pointer lets trailing text be ignored: "0_292" reads as 0, so an update suffix
// plays no part in a comparison.
int LeadingInteger(const std::string& component) {
  return strel_util::strto32(component.c_str(), nullptr, 10);
}

}  // namespace

bool IsSharedLibrary(const std::string& filename) {
  return strel_util::ends_with(filename, ".so");
}

std::string GetJavaBinaryUnderJavabase() { return "bin/java"; }

std::string GetJvmVersion(const std::string& java_exe) {
  // Argument zero is the program name by convention; the file to run is given separately as
  // java_exe.
  const std::vector<std::string> args = {"java", "-version"};
  return ReadJvmVersion(RunProgram(java_exe, args));
}

std::string ReadJvmVersion(const std::string& version_string) {
  static const char kMarker[] = "version \"";
  const size_t marker = version_string.find(kMarker);
  if (marker == std::string::npos) {
    return "";
  }
  // sizeof also counts the terminating NUL, hence the minus 1. In the text openjdk version
  // "17.0.2" the marker starts at 8, begin is 17 and end is 23, which gives 17.0.2.
  const size_t begin = marker + sizeof(kMarker) - 1;
  const size_t end = version_string.find('"', begin);
  if (end == std::string::npos) {
    return version_string.substr(begin);
  }
  return version_string.substr(begin, end - begin);
}

std::string NoJavaFoundMessage(const std::string& minimum_version) {
  const std::string jdk = minimum_version.empty()
                              ? "a JDK"
                              : "a JDK " + minimum_version + " or newer";
  return "Could not find javac: JAVA_HOME is not set and there is no javac "
         "on PATH.\n"
         "The server needs " +
         jdk +
         ". The client takes the one named by --host_javabase=<dir>,\n"
         "else the one JAVA_HOME names, else the one whose javac is on PATH. "
         "On Debian:\n"
         "  apt-get install default-jdk-headless";
}

// Walks the text line by line and matches the key only at the start of a line, so a longer key
// that merely ends in JAVA_VERSION is passed over. The first matching line settles the result,
// even when its value is malformed.
std::string ParseReleaseJavaVersion(const std::string& release_text) {
  static const char kKey[] = "JAVA_VERSION=\"";
  size_t line = 0;
  while (line < release_text.size()) {
    if (release_text.compare(line, sizeof(kKey) - 1, kKey) == 0) {
      const size_t begin = line + sizeof(kKey) - 1;
      // Stopping at a newline too keeps an unclosed quote from pulling in text of the next line.
      const size_t end = release_text.find_first_of("\"\n", begin);
      if (end == std::string::npos || release_text[end] != '"') return "";
      return release_text.substr(begin, end - begin);
    }
    const size_t next = release_text.find('\n', line);
    if (next == std::string::npos) break;
    line = next + 1;
  }
  return "";
}

std::string ReadJavabaseReleaseVersion(const std::string& javabase) {
  std::string text;
  if (strel_util::ReadRegularFile(strel_util::JoinPath(javabase, "release"),
                                  kMaxReleaseFileBytes, &text) !=
      strel_util::RegularFileStatus::kRead) {
    return "";
  }
  return ParseReleaseJavaVersion(text);
}

std::string ReadRequiredJavaVersion(const std::string& embedded_binaries) {
  std::string required;
  if (strel_util::ReadRegularFile(
          strel_util::JoinPath(embedded_binaries, "java.version"),
          kMaxJavaVersionEntryBytes,
          &required) != strel_util::RegularFileStatus::kRead) {
    return "";
  }
  // A trailing newline left in place would turn "17.0" into a version whose last component fails
  // the exact "0" test in CheckJavaVersionIsAtLeast.
  strel_util::StripWhitespace(&required);
  return required;
}

bool JvmAcceptsVerifyNone(const std::string& jvm_version) {
  // The empty check must stay: an unknown version compares as lower than 13, so the negation alone
  // would answer true for it.
  return !jvm_version.empty() && !CheckJavaVersionIsAtLeast(jvm_version, "13");
}

bool CheckJavaVersionIsAtLeast(const std::string& jvm_version,
                               const std::string& version_spec) {
  const std::vector<std::string> version = strel_util::Split(jvm_version, '.');
  const std::vector<std::string> minimum = strel_util::Split(version_spec, '.');
  size_t i = 0;
  // The first component that differs decides: 21.0.1 against 17.0.9 is settled by 21 > 17, and
  // 1.8.0_292 against 11 fails at once because 1 < 11.
  for (; i < version.size() && i < minimum.size(); ++i) {
    const int have = LeadingInteger(version[i]);
    const int need = LeadingInteger(minimum[i]);
    if (have > need) return true;
    if (have < need) return false;
  }
  // All shared components were equal, so only the rest of the minimum counts: 17 satisfies 17.0.0
  // but not 17.0.1. Extra components of the version itself never matter.
  for (; i < minimum.size(); ++i) {
    if (minimum[i] != "0") return false;
  }
  return true;
}

}  // namespace strel
