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

#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/md5.h"

namespace strel {

using strel_util::die;
using strel_util::pdie;

static constexpr long kNfsSuperMagic = 0x6969;
std::string GetOutputRoot() {
  std::string base = GetHomeDir();
  if (base.empty()) {
    char buffer[2048];
    struct passwd entry;
    struct passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr) {
      base = result->pw_dir;
    }
  }
  if (base.empty()) {
    return "/tmp";
  }
  return strel_util::JoinPath(base, ".cache/quarn");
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

// The output root is judged by what it names: a link to it must be the
// user's own, and the owner and mode looked at (and tightened) are those of
// the directory it points to. An existing root is never given a bit it does
// not have: only group and other write are taken away, so a 0700 root stays
// 0700.
void CreateSecureOutputRoot(const std::string& path) {
  const char* name = path.c_str();
  struct stat info;
  if (lstat(name, &info) < 0) {
    if (errno != ENOENT || !strel_util::MakeDirectories(path, 0755)) {
      pdie(strel_util::kLocalEnvironmentalError, "mkdir('%s')", name);
    }
    if (lstat(name, &info) < 0) {
      pdie(strel_util::kLocalEnvironmentalError, "lstat('%s')", name);
    }
  }
  if (info.st_uid != geteuid()) {
    die(strel_util::kLocalEnvironmentalError, "'%s' is not owned by me", name);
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
