// Java discovery and version: the host's default Java installation (from
// JAVA_HOME or the javac on PATH), the search-path lookup it uses, the
// launcher inside an installation, and reading and comparing the version a
// launcher reports. The lookups that touch the file system are in
// strel_java_posix.cc; the text handling is in strel_java.cc.
//
// Covered by src/test/cpp/strel_java_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_JAVA_H_
#define QUARN_SRC_MAIN_CPP_STREL_JAVA_H_

#include <string>

namespace strel {

// Returns $JAVA_HOME when set and not empty; otherwise the directory two
// levels above the real path of the javac on PATH. Ends the process with
// strel_util::kLocalEnvironmentalError when there is no javac ("Could not
// find javac") or it cannot be resolved.
std::string GetDefaultHostJavabase();

// Returns the first <entry>/<executable> on PATH that the client may execute
// and that is a regular file (an empty entry means "."), or "" when none.
// Ends the process with strel_util::kLocalEnvironmentalError when PATH is
// empty or unset.
std::string Which(const std::string& executable);

// True when filename ends with ".so".
bool IsSharedLibrary(const std::string& filename);

// Returns "bin/java", the launcher's path inside a Java installation.
std::string GetJavaBinaryUnderJavabase();

// Runs java_exe -version and returns the version it reports, or "" when it
// cannot be run or reports none. Ends the process only as RunProgram does
// (strel_util::kInternalError).
std::string GetJvmVersion(const std::string& java_exe);

// Returns the text between the first `version "` and the next '"' (or the
// end of the text) of a launcher's version output, or "" without the marker.
std::string ReadJvmVersion(const std::string& version_string);

// True when the dotted version is at least version_spec, comparing the
// leading integer of each common component; components of version_spec
// beyond the version's must be "0".
bool CheckJavaVersionIsAtLeast(const std::string& jvm_version,
                               const std::string& version_spec);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_JAVA_H_
