// Host services of the client on Linux: where per-user output lives, the
// client's own path, clocks and sleeping, the user's identity, the
// environment, the standard streams and the output root's security checks.
// Hooks that other platforms need (path conversion, backup exclusion, desktop
// start) are fixed no-ops or identities here, kept so that callers can call
// them unconditionally.
//
// Covered by src/test/cpp/strel_host_test.cc.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/file_posix.h"
#include "src/main/cpp/util/md5.h"

namespace strel {

using strel_util::die;
using strel_util::pdie;

static constexpr long kNfsSuperMagic = 0x6969;

// The home directory of `uid` in the password database, "" when none.
static std::string PasswordDatabaseHome(uid_t uid) {
  char buffer[2048];
  struct passwd entry;
  struct passwd* result = nullptr;
  if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr) {
    return result->pw_dir;
  }
  return "";
}

// Whether `dir` exists and belongs to someone who is neither the effective
// user nor root: a HOME or cache directory of another user's, such as sudo
// keeping the caller's HOME or a cron job of root's run with a user's.
static bool IsOwnedByAnotherUser(const std::string& dir, uid_t* owner) {
  struct stat info;
  if (stat(dir.c_str(), &info) != 0) return false;
  *owner = info.st_uid;
  return info.st_uid != geteuid() && info.st_uid != 0;
}

// Whether the user can make the default output root below `cache` (or use
// it): the nearest directory of `cache`/quarn that exists is a directory
// the user can search and write. On false, *why says what is wrong.
static bool CanMakeOutputRootIn(const std::string& cache, std::string* why) {
  for (std::string dir = strel_util::JoinPath(cache, "quarn");;
       dir = strel_util::Dirname(dir)) {
    struct stat info;
    if (stat(dir.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode) && access(dir.c_str(), W_OK | X_OK) == 0) {
        return true;
      }
      *why = "'" + dir + "' is not a directory you can write";
      return false;
    }
    if (errno != ENOENT || dir.empty() || strel_util::IsRootDirectory(dir)) {
      *why = "'" + dir + "' cannot be reached: " + strerror(errno);
      return false;
    }
  }
}

std::string GetOutputRoot() {
  // A cache directory named by XDG_CACHE_HOME is honoured when absolute,
  // as the XDG base directory rules say; a relative one is ignored.
  const std::string xdg_cache = GetEnv("XDG_CACHE_HOME");
  const bool use_xdg = strel_util::IsAbsolute(xdg_cache);
  const std::string home = GetHomeDir();
  std::string cache = use_xdg        ? xdg_cache
                      : home.empty() ? ""
                                     : strel_util::JoinPath(home, ".cache");
  uid_t owner = 0;
  const std::string& judged = use_xdg || home.empty() ? cache : home;
  if (!judged.empty() && (IsOwnedByAnotherUser(judged, &owner) ||
                          IsOwnedByAnotherUser(cache, &owner))) {
    // Building inside another user's directory would let that user swap
    // what the client runs; the user's own home is used instead.
    const std::string own_home = PasswordDatabaseHome(geteuid());
    strel_util::PrintWarning(
        "'%s' belongs to uid %u, not to you: the default output root is "
        "under your own home '%s' instead.",
        judged.c_str(), static_cast<unsigned int>(owner), own_home.c_str());
    cache = own_home.empty() ? "" : strel_util::JoinPath(own_home, ".cache");
  } else if (!cache.empty()) {
    // A home the user cannot use (HOME=/root for another user, HOME=/ in a
    // container) is passed over the same way, for the user's own home when
    // that one is usable; otherwise making the root fails with advice.
    // The password database is asked only then: a lookup costs a start
    // a dozen system calls, and the usable home is the common case.
    std::string why;
    if (!CanMakeOutputRootIn(cache, &why)) {
      const std::string own_home = PasswordDatabaseHome(geteuid());
      const std::string own_cache =
          own_home.empty() ? "" : strel_util::JoinPath(own_home, ".cache");
      std::string ignored;
      if (!own_cache.empty() && own_cache != cache &&
          CanMakeOutputRootIn(own_cache, &ignored)) {
        strel_util::PrintWarning(
            "%s: the default output root is under your own home '%s' "
            "instead.",
            why.c_str(), own_home.c_str());
        cache = own_cache;
      }
    }
  }
  if (cache.empty()) {
    const std::string base = PasswordDatabaseHome(getuid());
    if (!base.empty()) cache = strel_util::JoinPath(base, ".cache");
  }
  if (cache.empty()) {
    return "/tmp";
  }
  return strel_util::JoinPath(cache, "quarn");
}

std::string GetSelfPath() {
  char buffer[4096];
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (length == static_cast<ssize_t>(sizeof(buffer))) {
    errno = ENAMETOOLONG;
    length = -1;
  }
  if (length < 0) {
    pdie(strel_util::kInternalError, "error reading /proc/self/exe");
  }
  return std::string(buffer, length);
}

static uint64_t ClockMilliseconds(clockid_t clock) {
  struct timespec ts = {};
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 +
         static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t GetMillisecondsMonotonic() {
  return ClockMilliseconds(CLOCK_MONOTONIC);
}

uint64_t GetMillisecondsSinceProcessStart() {
  return ClockMilliseconds(CLOCK_PROCESS_CPUTIME_ID);
}

void TrySleep(unsigned int milliseconds) {
  struct timespec duration;
  duration.tv_sec = milliseconds / 1000;
  duration.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  nanosleep(&duration, nullptr);
}

std::string GetProcessIdAsString() { return std::to_string(getpid()); }

std::string GetHomeDir() { return GetEnv("HOME"); }

std::string GetUserName() {
  const std::string user = GetEnv("USER");
  if (!user.empty()) {
    return user;
  }
  errno = 0;
  const struct passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_name == nullptr ||
      entry->pw_name[0] == '\0') {
    pdie(strel_util::kLocalEnvironmentalError,
         "$USER is not set, and unable to look up name of current user");
  }
  return entry->pw_name;
}

std::string GetHashedBaseDir(const std::string& root,
                             const std::string& hashable) {
  strel_util::Md5Digest digest;
  digest.Update(hashable.data(), static_cast<unsigned int>(hashable.size()));
  unsigned char bytes[16];
  digest.Finish(bytes);
  return strel_util::JoinPath(root, digest.String());
}

std::string DescribeUser(uid_t uid) {
  char buffer[2048];
  struct passwd entry;
  struct passwd* result = nullptr;
  std::string text = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &result) == 0 &&
      result != nullptr && result->pw_name != nullptr) {
    text += " (" + std::string(result->pw_name) + ")";
  }
  return text;
}

// Where to turn when the output root cannot be made.
static constexpr char kOutputRootAdvice[] =
    "Choose a directory you can write with --output_user_root=<directory>, "
    "or set XDG_CACHE_HOME to one.";

[[noreturn]] static void DieOfUntrustedOutputRoot(const std::string& path,
                                                  const std::string& why) {
  die(strel_util::kLocalEnvironmentalError,
      "Error: output user root '%s' cannot be trusted: %s; it and every "
      "directory above it must be owned by you or root and writable by "
      "nobody else. Choose another with --output_user_root=<directory>.",
      path.c_str(), why.c_str());
}

// The output root is judged by what it names: a link to it must be the
// user's own, and the owner and mode looked at (and tightened) are those of
// the directory it points to. An existing root is never given a bit it does
// not have: only group and other write are taken away, so a 0700 root stays
// 0700. Nothing is created before the way to it is known to be trusted, and
// the whole way (a link's target's included) is judged once the root is in
// shape. A root that another user made (say /tmp/_quarn_<user>, made by
// someone who guessed the name) is refused with its owner named.
void CreateSecureOutputRoot(const std::string& path) {
  const char* name = path.c_str();
  std::string why;
  struct stat info;
  if (lstat(name, &info) < 0) {
    if (errno != ENOENT) {
      die(strel_util::kLocalEnvironmentalError, "Error: lstat('%s'): %s. %s",
          name, strel_util::GetLastErrorString().c_str(), kOutputRootAdvice);
    }
    if (!strel_util::CheckTrustedWayTo(path, &why, GroupScans())) {
      DieOfUntrustedOutputRoot(path, why);
    }
    // Each missing directory is made inside the trusted one held open above
    // it, never reached again by name.
    strel_util::TrustedWalk create;
    create.create_mode = 0755;
    create.group_scans = GroupScans();
    const int fd = strel_util::OpenTrustedPath(path, create, nullptr, &why);
    if (fd < 0) {
      die(strel_util::kLocalEnvironmentalError, "Error: mkdir('%s'): %s. %s",
          name, why.c_str(), kOutputRootAdvice);
    }
    close(fd);
    if (lstat(name, &info) < 0) {
      pdie(strel_util::kLocalEnvironmentalError, "lstat('%s')", name);
    }
  }
  if (info.st_uid != geteuid()) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o",
             static_cast<unsigned int>(info.st_mode & 07777));
    die(strel_util::kLocalEnvironmentalError,
        "Error: output user root '%s' cannot be trusted: owned by %s, group "
        "%u, mode %s; another user made it, so it is not yours to use. "
        "Choose a directory of your own with --output_user_root=<directory>.",
        name, DescribeUser(info.st_uid).c_str(),
        static_cast<unsigned int>(info.st_gid), mode);
  }
  if (stat(name, &info) < 0) {
    pdie(strel_util::kLocalEnvironmentalError, "stat('%s')", name);
  }
  if (info.st_uid != geteuid()) {
    die(strel_util::kLocalEnvironmentalError,
        "'%s' is not owned by me: it links to a directory of uid %u", name,
        static_cast<unsigned int>(info.st_uid));
  }
  if (!S_ISDIR(info.st_mode)) {
    die(strel_util::kLocalEnvironmentalError, "'%s' is not a directory", name);
  }
  if ((info.st_mode & 022) != 0) {
    const mode_t wanted = info.st_mode & 07755;
    if (chmod(name, wanted) < 0) {
      die(strel_util::kLocalEnvironmentalError,
          "'%s' has mode %o, chmod to %o failed", name,
          static_cast<unsigned int>(info.st_mode & 07777),
          static_cast<unsigned int>(wanted));
    }
  }
  if (!strel_util::CheckTrustedAncestry(path, &why, GroupScans())) {
    DieOfUntrustedOutputRoot(path, why);
  }
  ExcludePathFromBackup(path);
}

bool CompareAbsolutePaths(const std::string& a, const std::string& b) {
  return a == b;
}

std::string GetEnv(const std::string& name) {
  const char* value = getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

void SetEnv(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

void SetupStdStreams() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFL) == -1) {
      // The lowest free descriptor is the missing one.
      open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

void WarnFilesystemType(const std::string& output_base) {
  struct statfs buf = {};
  if (statfs(output_base.c_str(), &buf) < 0) {
    strel_util::PrintWarning(
        "couldn't get file system type information for '%s': %s",
        output_base.c_str(), strerror(errno));
    return;
  }
  if (buf.f_type == kNfsSuperMagic) {
    strel_util::PrintWarning(
        "Output base '%s' is on NFS. This may lead to surprising failures "
        "and undetermined behavior.",
        output_base.c_str());
  }
}

bool WarnIfStartedFromDesktop() { return false; }

void DetectBashOrDie() {}

void ExcludePathFromBackup(const std::string& /*path*/) {}

std::string ConvertPath(const std::string& path) { return path; }

std::string ConvertPathList(const std::string& path_list) { return path_list; }

std::string PathAsJvmFlag(const std::string& path) { return path; }

bool SymlinkDirectories(const std::string& target, const std::string& link) {
  return symlink(target.c_str(), link.c_str()) == 0;
}

}  // namespace strel
