// Host paths, identity and environment: where per-user output lives, the
// client's own path, clocks and sleeping, the user's name, the environment,
// the standard streams, the security of the output root, and the hooks other
// platforms need (path conversion, backup exclusion, desktop start), which
// are fixed no-ops or identities on Linux so callers call them
// unconditionally. Implemented in strel_host_linux.cc.
//
// Covered by src/test/cpp/strel_host_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_HOST_H_
#define QUARN_SRC_MAIN_CPP_STREL_HOST_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace strel {

// The default root of per-user output: $HOME (or the password database's
// home of the real user) joined with ".cache/quarn"; "/tmp" without a home.
std::string GetOutputRoot();

// The absolute path of the running executable (/proc/self/exe). Ends the
// process with strel_util::kInternalError when it cannot be read.
std::string GetSelfPath();

// Milliseconds of the monotonic clock.
uint64_t GetMillisecondsMonotonic();

// Milliseconds of processor time this process has used so far.
uint64_t GetMillisecondsSinceProcessStart();

// Sleeps for the given milliseconds; a signal ends the sleep early.
void TrySleep(unsigned int milliseconds);

// getpid() in decimal.
std::string GetProcessIdAsString();

// $HOME, empty when unset.
std::string GetHomeDir();

// $USER when not empty, else the password database's login name of the real
// user. Ends the process with strel_util::kLocalEnvironmentalError when
// neither is available.
std::string GetUserName();

// "uid 1001 (alice)", or the bare uid when the account has no name.
std::string DescribeUser(uid_t uid);

// `root` joined with the 32 lower-case hex digits of the MD5 of `hashable`.
std::string GetHashedBaseDir(const std::string& root,
                             const std::string& hashable);

// Creates `path` (mode 0755, parents as needed) and makes sure it is a
// directory owned by the effective user without group or other write
// permission (clearing those bits when set). Ends the process with
// strel_util::kLocalEnvironmentalError on any failure.
void CreateSecureOutputRoot(const std::string& path);

// Plain string equality; no normalisation.
bool CompareAbsolutePaths(const std::string& a, const std::string& b);

// The value of the environment variable, empty when unset.
std::string GetEnv(const std::string& name);
// Sets the variable, replacing any value.
void SetEnv(const std::string& name, const std::string& value);
// Removes the variable.
void UnsetEnv(const std::string& name);

// Makes stdout and stderr unbuffered and opens "/dev/null" on any of the
// descriptors 0, 1, 2 that is closed.
void SetupStdStreams();

// Warns (and goes on) when the file system of `output_base` cannot be
// queried or is NFS.
void WarnFilesystemType(const std::string& output_base);

// Platform hooks that mean nothing on Linux: false, no-ops and identities.
bool WarnIfStartedFromDesktop();
void DetectBashOrDie();
void ExcludePathFromBackup(const std::string& path);
std::string ConvertPath(const std::string& path);
std::string ConvertPathList(const std::string& path_list);
std::string PathAsJvmFlag(const std::string& path);

// Creates the symbolic link `link` pointing to `target`; true on success.
bool SymlinkDirectories(const std::string& target, const std::string& link);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_HOST_H_
