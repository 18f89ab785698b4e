// The platform side of the install base: the one-stat check of an extracted
// file, the removal of an unused extraction directory, and the small system
// calls that extraction needs without ending the process on failure (a
// failed extraction must still remove its directory). Those a file service
// also offers, syncing and making a fresh directory, come from the file
// layer instead.
//
// The check runs for every file of the install base on every command, so it
// makes exactly one lstat call per file in the common case: the same result
// tells the type, the owner and mode (judged by the file layer's trust rule)
// and the modification time. Only a symbolic link, which extraction never
// makes, costs a second call for its target. Readability is judged from the
// stat result for files of our own user (which is every extracted file);
// only for other owners (root's shared install base) does it fall back to
// access(2).
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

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

}  // namespace

InstalledFileChecker::InstalledFileChecker()
    : near_future_(strel_util::PosixFileMtime().near_future()),
      uid_(geteuid()) {}

InstalledFileState InstalledFileChecker::Check(const std::string& path,
                                               std::string* why) const {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return InstalledFileState::kMissing;
  if (S_ISLNK(info.st_mode)) {
    if (stat(path.c_str(), &info) != 0) return InstalledFileState::kMissing;
    if (!strel_util::CheckTrustedPath(path, true, why)) {
      return InstalledFileState::kUntrusted;
    }
  } else if (!strel_util::IsTrustedStat(info, path, true, why)) {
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
