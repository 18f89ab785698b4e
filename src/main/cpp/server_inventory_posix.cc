// The output-base lock as the server inventory takes it: without waiting,
// and without ending the process when another client holds it, since one
// busy output base must not stop the inventory from going on to the next.
// The byte range and the file are the client's own lock's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/main/cpp/output_base_files.h"
#include "src/main/cpp/server_inventory.h"
#include "src/main/cpp/util/file.h"

namespace strel {

namespace {

// The range every client locks; the same as the client's own lock.
void SetLockRange(short type, struct flock* request) {
  request->l_type = type;
  request->l_whence = SEEK_SET;
  request->l_start = 0;
  request->l_len = 4096;
  request->l_pid = 0;
}

}  // namespace

int TryLockOutputBase(const std::string& output_base, int* held_by) {
  *held_by = 0;
  const std::string path = strel_util::JoinPath(output_base, kLockFile);
  // Never followed and never created: a server leaves its lock file behind,
  // and one that is not a plain file of its own is not the client's lock.
  const int fd =
      open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != geteuid()) {
    close(fd);
    return -1;
  }
  struct flock request;
  SetLockRange(F_WRLCK, &request);
  if (fcntl(fd, F_SETLK, &request) == 0) {
    return fd;
  }
  struct flock holder;
  SetLockRange(F_WRLCK, &holder);
  if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) {
    *held_by = static_cast<int>(holder.l_pid);
  }
  close(fd);
  return -1;
}

void UnlockOutputBase(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

}  // namespace strel
