// POSIX adapters for the zip library's file access: stat, whole-file read
// and write, directory creation and the working directory.
#include "zip/platform_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace devtools_pakt {

namespace {

// Closes `fd` keeping the errno of an earlier failure.
void CloseKeepingErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// Creates `path` and its missing parents; an existing directory counts as
// success.
bool MakeDirectoriesWithParents(const std::string& path, mode_t mode) {
  if (path.empty()) return true;
  struct stat st;
  // stat follows links, so a link to a directory counts as one. When stat fails for whatever
  // reason, the mkdir below decides the result and sets errno.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  // Trailing slashes go first, so that the last slash left separates the parent: "a/b//" becomes
  // "a/b" with parent "a".
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return true;  // "/" exists.
  std::string trimmed = path.substr(0, end + 1);
  std::string::size_type slash = trimmed.find_last_of('/');
  // Parents are made before the child: "a/b/c" recurses to "a/b" and then "a", and the mkdir calls
  // run in the opposite order. "a" and "/a" end the recursion.
  if (slash != std::string::npos && slash > 0 &&
      !MakeDirectoriesWithParents(trimmed.substr(0, slash), mode)) {
    return false;
  }
  if (mkdir(trimmed.c_str(), mode) == 0) return true;
  // Another process may have created the directory since the stat above, so EEXIST is a success if
  // a directory is there now.
  if (errno == EEXIST && stat(trimmed.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    return true;
  }
  return false;
}

}  // namespace

bool stat_file(const char* path, Stat* result) {
  struct stat st;
  if (stat(path, &st) < 0) return false;
  result->total_size = static_cast<int64_t>(st.st_size);
  result->file_mode = static_cast<unsigned int>(st.st_mode);
  result->is_directory = (st.st_mode & 040000) != 0;
  return true;
}

bool read_file(const char* path, void* data, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char* p = static_cast<unsigned char*>(data);
  // read may deliver less than asked, so the loop continues behind the bytes received. Bytes of
  // the file beyond size are ignored.
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      CloseKeepingErrno(fd);
      return false;
    }
    if (n == 0) {
      close(fd);
      errno = EIO;  // The file is shorter than expected.
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

bool write_file(const char* path, unsigned int perm, const void* data,
                size_t size) {
  // Removing the old name first leaves other hard links or a link's target untouched, and makes
  // open create the file, as perm applies only to a new file (less the umask). The result is
  // ignored because a missing file is normal.
  unlink(path);
  int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC,
                static_cast<mode_t>(perm));
  if (fd < 0) return false;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      CloseKeepingErrno(fd);
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  // close can report a delayed write error, so its result counts too.
  return close(fd) == 0;
}

bool make_dirs(const char* path, unsigned int mode) {
  std::string dir(path);
  if (dir.empty()) return true;
  // Without owner write and search permission, nothing could be created inside a new parent: 0444
  // becomes 0744.
  mode |= 0300;
  char last = dir.back();
  if (last != '/' && last != '\\') {
    // "a/b/c.txt" leaves "a/b", and "/f" leaves "/".
    std::string::size_type slash = dir.find_last_of('/');
    if (slash == std::string::npos) return true;  // No parent to create.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return MakeDirectoriesWithParents(dir, static_cast<mode_t>(mode));
}

std::string get_cwd() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) {
    fprintf(stderr, "Error: getcwd() failed: %s\n", strerror(errno));
    exit(36);
  }
  return buffer;
}

}  // namespace devtools_pakt
