// Java version text: the launcher inside an installation, the version a
// launcher reports, and whether it is at least the version wanted.
//
// Covered by src/test/cpp/strel_java_test.cc.
#include "src/main/cpp/strel_java.h"

#include <string>
#include <vector>

#include "src/main/cpp/strel_process.h"
#include "src/main/cpp/util/numbers.h"
#include "src/main/cpp/util/strings.h"

namespace strel {

namespace {

int LeadingInteger(const std::string& component) {
  return strel_util::strto32(component.c_str(), nullptr, 10);
}

}  // namespace

bool IsSharedLibrary(const std::string& filename) {
  return strel_util::ends_with(filename, ".so");
}

std::string GetJavaBinaryUnderJavabase() { return "bin/java"; }

std::string GetJvmVersion(const std::string& java_exe) {
  const std::vector<std::string> args = {"java", "-version"};
  return ReadJvmVersion(RunProgram(java_exe, args));
}

std::string ReadJvmVersion(const std::string& version_string) {
  static const char kMarker[] = "version \"";
  const size_t marker = version_string.find(kMarker);
  if (marker == std::string::npos) {
    return "";
  }
  const size_t begin = marker + sizeof(kMarker) - 1;
  const size_t end = version_string.find('"', begin);
  if (end == std::string::npos) {
    return version_string.substr(begin);
  }
  return version_string.substr(begin, end - begin);
}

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
  for (; i < minimum.size(); ++i) {
    if (minimum[i] != "0") return false;
  }
  return true;
}

}  // namespace strel
