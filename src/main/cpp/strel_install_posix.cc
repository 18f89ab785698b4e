// The platform side of the install base: the one-stat check of an extracted
// file, the disk an extraction writes through, the removal of an unused
// extraction directory or install base and the measure of its size, and the
// small system calls that extraction needs without ending the process on
// failure (a failed extraction must still remove its directory). Those a
// file service also offers, syncing and making a fresh directory, come from
// the file layer instead.
//
// The check runs for every file of the install base on every command, so it
// makes exactly one lstat call per file in the common case: the same result
// tells the type, the owner and mode (judged by the file layer's trust rule)
// and the modification time. Only a symbolic link, which extraction never
// makes, costs a second call for its target. Readability is judged from the
// stat result for files of our own user (which is every extracted file);
// only for other owners (root's shared install base) does it fall back to
// access(2).
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/strel_install.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/file_posix.h"

namespace strel {

namespace {

// Deletes one entry of a depth-first, no-follow walk.
int RemoveEntry(const char* path, const struct stat* /*info*/, int /*type*/,
                struct FTW* /*walk*/) {
  return remove(path) == 0 ? 0 : -1;
}

// The real disk: the file layer's own operations.
class PosixInstallDisk : public InstallDisk {
 public:
  bool MakeDirectories(const std::string& path, unsigned int mode) override {
    return strel_util::MakeDirectories(path, mode);
  }
  bool WriteFile(const std::string& path, const void* data, size_t size,
                 unsigned int mode) override {
    return strel_util::WriteFile(data, size, path, mode);
  }
  bool StampDistantFuture(const std::string& path) override {
    return strel_util::PosixFileMtime::Set(path, mtime_.distant_future());
  }
  bool Sync(const std::string& path, std::string* error) override {
    return strel_util::SyncPath(path, error);
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (rename(from.c_str(), to.c_str()) == 0) return strel_util::RENAME_OK;
    // POSIX lets a non-empty target directory be reported either way.
    return errno == ENOTEMPTY || errno == EEXIST
               ? strel_util::RENAME_NOT_EMPTY
               : strel_util::RENAME_OTHER_ERROR;
  }

 private:
  strel_util::PosixFileMtime mtime_;
};

// Deep enough for any install archive; deeper is not one of ours.
constexpr int kMaxUsageDepth = 64;

// Adds the blocks of every entry below the directory `dir_fd` (which it
// closes) to *bytes, without following links.
bool AddDiskUsageAt(int dir_fd, int depth, uint64_t* bytes) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return false;
  }
  bool complete = depth < kMaxUsageDepth;
  while (complete) {
    errno = 0;
    const struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      complete = errno == 0;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      complete = false;
      break;
    }
    *bytes += static_cast<uint64_t>(info.st_blocks) * 512;
    if (S_ISDIR(info.st_mode)) {
      const int child = openat(dirfd(dir), entry->d_name,
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      complete = child >= 0 && AddDiskUsageAt(child, depth + 1, bytes);
    }
  }
  closedir(dir);
  return complete;
}

}  // namespace

std::unique_ptr<InstallDisk> CreateInstallDisk() {
  return std::make_unique<PosixInstallDisk>();
}

bool OwnDirectoryMtime(const std::string& path, int64_t* mtime) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != geteuid()) {
    return false;
  }
  *mtime = static_cast<int64_t>(info.st_mtime);
  return true;
}

bool DiskUsage(const std::string& path, uint64_t* bytes) {
  struct stat info;
  const int fd =
      open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &info) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  *bytes = static_cast<uint64_t>(info.st_blocks) * 512;
  return AddDiskUsageAt(fd, 0, bytes);
}

int64_t GetEpochSeconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec);
}

InstalledFileChecker::InstalledFileChecker()
    : near_future_(strel_util::PosixFileMtime().near_future()),
      uid_(geteuid()) {}

InstalledFileState InstalledFileChecker::Check(const std::string& path,
                                               std::string* why) const {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return InstalledFileState::kMissing;
  if (S_ISLNK(info.st_mode)) {
    if (stat(path.c_str(), &info) != 0) return InstalledFileState::kMissing;
    if (!strel_util::CheckTrustedPath(path, true, why, GroupScans())) {
      return InstalledFileState::kUntrusted;
    }
  } else if (!strel_util::IsTrustedStat(info, path, true, why, GroupScans())) {
    return InstalledFileState::kUntrusted;
  }
  if (S_ISDIR(info.st_mode)) return InstalledFileState::kDirectory;
  const bool readable = (uid_ == 0 || info.st_uid == uid_)
                            ? (uid_ == 0 || (info.st_mode & S_IRUSR) != 0)
                            : access(path.c_str(), R_OK) == 0;
  if (!readable) return InstalledFileState::kMissing;
  return info.st_mtime > near_future_ ? InstalledFileState::kUntouched
                                      : InstalledFileState::kModified;
}

bool RemoveDirectoryTree(const std::string& path) {
  return nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

bool IsOwnDirectory(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == geteuid();
}

bool ProcessExists(int pid) {
  // EPERM: the process exists but belongs to someone else.
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace strel
