// The platform side of the install base: the one-stat check of an extracted
// file and the removal of an unused extraction directory.
//
// The check runs for every file of the install base on every command, so it
// makes exactly one stat call per file in the common case. Readability is
// judged from the stat result for files of our own user (which is every
// extracted file); only for other owners does it fall back to access(2).
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "src/main/cpp/strel_install.h"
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
      uid_(getuid()) {}

InstalledFileState InstalledFileChecker::Check(const std::string& path) const {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return InstalledFileState::kMissing;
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

}  // namespace strel
