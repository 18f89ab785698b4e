// Java discovery and version: the host's default Java installation (from
// JAVA_HOME or the javac on PATH), the search-path lookup it uses, the
// launcher inside an installation, and reading and comparing the version a
// launcher reports. The lookups that touch the file system are in
// strel_java_posix.cc; the text handling is in strel_java.cc.
//
// Covered by src/test/cpp/strel_java_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_JAVA_H_
#define QUARN_SRC_MAIN_CPP_STREL_JAVA_H_

#include <functional>
#include <string>

namespace strel {

// Returns $JAVA_HOME when set and not empty; otherwise the directory two
// levels above the real path of the javac on PATH. Ends the process with
// strel_util::kLocalEnvironmentalError when there is no javac (with
// NoJavaFoundMessage(minimum_version())) or it cannot be resolved.
// `minimum_version` is asked only for that message: the install's
// java.version entry, which every command that goes on reads anyway.
std::string GetDefaultHostJavabase(
    const std::function<std::string()>& minimum_version);

// What a user without any Java is told: that a JDK of at least
// minimum_version (any JDK when it is "") is needed, the three places the
// client looks for one, and the Debian package that provides one.
std::string NoJavaFoundMessage(const std::string& minimum_version);

// Returns the first <entry>/<executable> on PATH that the client may execute
// and that is a regular file (an empty entry means "."), or "" when none.
// What an empty or relative entry finds counts only when it and the whole
// way to it pass the trust walk (strel_util::CheckTrustedAncestry); one that
// does not is skipped with one warning naming it and its owner. Ends the
// process with strel_util::kLocalEnvironmentalError when PATH is empty or
// unset.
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

// The JAVA_VERSION a Java installation declares in its "release" file
// (JAVA_VERSION="17.0.15" gives 17.0.15), or "" when the file is missing,
// not a regular file, implausibly large, or has no such line. Reading it
// costs a file read where asking the launcher costs a JVM start.
std::string ReadJavabaseReleaseVersion(const std::string& javabase);

// The value of the first JAVA_VERSION="..." line of a release file's text,
// or "" without one (or without its closing quote).
std::string ParseReleaseJavaVersion(const std::string& release_text);

// The minimum Java version the install data names (its java.version entry,
// white space stripped), or "" when the entry is absent or unreadable.
std::string ReadRequiredJavaVersion(const std::string& embedded_binaries);

// True when a JVM of this version is older than 13, the release that made
// -Xverify:none a deprecated flag with a warning on every start. False for
// an unknown ("") version: leaving the flag out only costs an old JVM some
// start-up time, while passing it to a newer one may stop it from starting.
bool JvmAcceptsVerifyNone(const std::string& jvm_version);

// True when the dotted version is at least version_spec, comparing the
// leading integer of each common component; components of version_spec
// beyond the version's must be "0".
bool CheckJavaVersionIsAtLeast(const std::string& jvm_version,
                               const std::string& version_spec);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_JAVA_H_
