// The POSIX half of the file layer: every system call of file.h, the
// directory creation with its ownership and mode rules, the directory lister,
// the modification-time service and the pipe.
//
// Extracted install files are stamped ten years into the future. A later run
// treats a file as untouched while its mtime still lies ahead of the present
// as seen by that run, so anything that rewrote the file (and so set its
// mtime to the present) shows up as modified, and an untouched file stays
// untouched for as long as its stamp lies in the future.
#include "src/main/cpp/util/file_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"

namespace strel_util {

// Bounds the stack buffers of ReadDirectorySymlink and TryGetCwd. The longest result either
// accepts is 4095 bytes: getcwd() needs room for its terminator, and a link target that fills the
// buffer is refused.
static constexpr size_t kPathBufferSize = 4096;
static constexpr uint32_t kSecondsPerYear = 31536000;  // 365 days

// Returns the byte count, 0 at end of file or -1 on failure. A short count is still READ_OK, so a
// caller wanting more must call again.
int ReadFromHandle(int fd, void* data, size_t size, int* status) {
  const ssize_t result = read(fd, data, size);
  if (status != nullptr) {
    if (result >= 0) {
      *status = READ_OK;
    } else if (errno == EINTR) {
      *status = READ_INTERRUPTED;
    } else if (errno == EAGAIN) {
      *status = READ_AGAIN;
    } else {
      *status = READ_OTHER_ERROR;
    }
  }
  return static_cast<int>(result);
}

bool ReadFile(const std::string& filename, std::string* content, int max_size) {
  const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return false;
  }
  const bool result = ReadFrom(fd, content, max_size);
  close(fd);
  return result;
}

bool ReadFile(const std::string& filename, void* data, size_t size) {
  const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return false;
  }
  const bool result = ReadFrom(fd, data, size);
  close(fd);
  return result;
}

RegularFileStatus ReadJudgedRegularFile(const std::string& filename,
                                        bool follow_last_link, size_t max_size,
                                        const DescriptorJudge& judge,
                                        std::string* content) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. O_NOFOLLOW covers the last component alone; links
  // earlier in the path are still followed.
  const int fd =
      open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                 (follow_last_link ? 0 : O_NOFOLLOW));
  if (fd == -1) {
    return RegularFileStatus::kCannotOpen;
  }
  struct stat info;
  RegularFileStatus status = RegularFileStatus::kRead;
  // The order sets which status wins. The judge runs before the type and size tests, so it must
  // cope with directories and devices too, and its refusal hides kNotRegular and kTooLarge.
  if (fstat(fd, &info) != 0) {
    status = RegularFileStatus::kCannotExamine;
  } else if (judge && !judge(fd, info)) {
    status = RegularFileStatus::kRefused;
  } else if (!S_ISREG(info.st_mode)) {
    status = RegularFileStatus::kNotRegular;
  } else if (info.st_size < 0 ||
             static_cast<uint64_t>(info.st_size) > max_size) {
    status = RegularFileStatus::kTooLarge;
  }
  std::string data;
  if (status == RegularFileStatus::kRead) {
    // With max_size 100 the limit is 101, so a file that grew to 101 bytes or more yields 101 and
    // is reported as too large below. Capping at INT_MAX - 1 before adding 1 keeps the sum within
    // the int that ReadFrom takes, and keeps a max_size of SIZE_MAX from wrapping to 0.
    const size_t limit = std::min<size_t>(max_size, INT_MAX - 1) + 1;
    if (!ReadFrom(fd, &data, static_cast<int>(limit))) {
      status = RegularFileStatus::kReadError;
    } else if (data.size() > max_size) {
      status = RegularFileStatus::kTooLarge;
    }
  }
  // close() may overwrite errno, which the caller needs to explain a failed fstat() or read.
  const int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  if (status == RegularFileStatus::kRead) {
    content->swap(data);
  }
  return status;
}

RegularFileStatus ReadRegularFile(const std::string& filename, size_t max_size,
                                  std::string* content) {
  return ReadJudgedRegularFile(filename, /*follow_last_link=*/true, max_size,
                               nullptr, content);
}

// False covers a missing, unreadable or differently owned file as well as different bytes, so it
// means "not known to be the same" rather than "changed".
bool FileHoldsExactly(const std::string& filename, const std::string& content) {
  // Runs on the open descriptor before a byte is read. A second hard link, another owner, write
  // permission for group or others, or a different size settles the answer without reading.
  const auto as_written = [&content](int, const struct stat& info) {
    return info.st_nlink == 1 && info.st_uid == geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size >= 0 &&
           static_cast<size_t>(info.st_size) == content.size();
  };
  std::string existing;
  // The size test comes first because the bounded read asks for content.size() + 1 bytes, which
  // must fit an int.
  return content.size() < INT_MAX &&
         ReadJudgedRegularFile(filename, /*follow_last_link=*/false,
                               content.size(), as_written,
                               &existing) == RegularFileStatus::kRead &&
         existing == content;
}

// The file gets a new inode, so other hard links to the old one keep the old bytes. `perm` is
// reduced by the umask. On false, a partly written file may be left at the name.
bool WriteFile(const void* data, size_t size, const std::string& filename,
               unsigned int perm) {
  // Replace whatever is at the name instead of writing through a link.
  // O_NOFOLLOW keeps that true should a link reappear after the unlink.
  unlink(filename.c_str());
  const int fd =
      open(filename.c_str(),
           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd == -1) {
    return false;
  }
  // A short write is no failure by itself; writing the rest makes a real
  // one (a full disk) show up with its own errno instead of a stale one.
  const char* next = static_cast<const char*>(data);
  size_t left = size;
  bool written = true;
  // If 100 bytes are left and write() takes 60, `next` moves on by 60 and the remaining 40 go into
  // the next round. A size of 0 skips the loop and leaves an empty file.
  while (left > 0) {
    const ssize_t n = write(fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so one is supplied for the caller to report.
      if (n == 0) errno = EIO;
      written = false;
      break;
    }
    next += n;
    left -= static_cast<size_t>(n);
  }
  const int write_errno = errno;
  // Some file systems report a delayed write error only at close, so a failure here fails the
  // whole write, with the errno of close().
  if (close(fd) != 0) {
    return false;
  }
  errno = write_errno;
  return written;
}

int WriteToStdOutErr(const void* data, size_t size, bool to_stdout) {
  const size_t written = fwrite(data, 1, size, to_stdout ? stdout : stderr);
  if (written == size) {
    return WRITE_OK;
  }
  return errno == EPIPE ? WRITE_BROKEN_PIPE : WRITE_OTHER_ERROR;
}

// realpath() allocates the result when given no buffer, hence the free(). The path must exist in
// full; otherwise the result is an empty string.
std::string MakeCanonical(const char* path) {
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) {
    return std::string();
  }
  std::string result(resolved);
  free(resolved);
  return result;
}

// access() follows links, so a dangling link counts as absent, as does a path below a directory
// that may not be searched.
bool PathExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

bool CanAccess(const std::string& path, bool read, bool write, bool exec) {
  // The requested rights are combined, and access() succeeds only if all are granted. It checks
  // against the real user id, whereas the ownership tests in this file use the effective one.
  const int mode = (read ? R_OK : 0) | (write ? W_OK : 0) | (exec ? X_OK : 0);
  return access(path.c_str(), mode == 0 ? F_OK : mode) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat buf;
  return stat(path.c_str(), &buf) == 0 && S_ISDIR(buf.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat buf;
  return stat(path.c_str(), &buf) == 0 && S_ISREG(buf.st_mode);
}

bool UnlinkPath(const std::string& path) { return unlink(path.c_str()) == 0; }

bool ChangeDirectory(const std::string& path) {
  return chdir(path.c_str()) == 0;
}

// rename() replaces an existing empty directory at the new path; one with entries gives
// RENAME_NOT_EMPTY and both stay as they were.
int RenameDirectory(const std::string& old_path, const std::string& new_path) {
  if (rename(old_path.c_str(), new_path.c_str()) == 0) {
    return RENAME_OK;
  }
  return errno == ENOTEMPTY ? RENAME_NOT_EMPTY : RENAME_OTHER_ERROR;
}

bool ReadDirectorySymlink(const std::string& name, std::string* target) {
  char buffer[kPathBufferSize];
  const ssize_t length = readlink(name.c_str(), buffer, sizeof(buffer));
  if (length < 0) {
    return false;
  }
  if (static_cast<size_t>(length) >= sizeof(buffer)) {
    // The target may have been cut short; refuse rather than guess.
    errno = ENAMETOOLONG;
    return false;
  }
  // readlink() writes no terminator, so the length must be passed along.
  target->assign(buffer, length);
  return true;
}

// fsync() accepts a read-only descriptor, so this works for directories as well as files.
bool SyncPath(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoReport("failed to open '" + path + "' for syncing", errno);
    return false;
  }
  if (fsync(fd) < 0) {
    *error = ErrnoReport("failed to sync '" + path + "'", errno);
    close(fd);
    return false;
  }
  close(fd);
  return true;
}

void SyncFile(const std::string& path) {
  std::string error;
  if (!SyncPath(path, &error)) {
    die(kLocalEnvironmentalError, "%s", error.c_str());
  }
}

bool TryGetCwd(std::string* cwd) {
  char buffer[kPathBufferSize];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) {
    return false;
  }
  cwd->assign(buffer);
  return true;
}

std::string GetCwd() {
  std::string cwd;
  if (!TryGetCwd(&cwd)) {
    pdie(kInternalError, "getcwd() failed");
  }
  return cwd;
}

// mkdir() fails on an existing name, even a dangling link, so true means this very call made the
// directory. The parent must already exist.
bool CreateFreshDirectory(const std::string& path, unsigned int mode) {
  return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

// The umask, read by setting a value and at once restoring the old one.
static mode_t GetUmask() {
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

// Whether `path` is a directory; when `strict`, also that it is owned by the
// effective user (EACCES otherwise) and has `mode` minus the umask.
static bool GetDirectoryStat(const std::string& path, mode_t mode,
                             bool strict) {
  struct stat buf;
  // The errno left here matters: MakeDirectories goes on to create the path on ENOENT and gives up
  // on anything else.
  if (stat(path.c_str(), &buf) == -1) {
    return false;
  }
  if (!S_ISDIR(buf.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (!strict) {
    return true;
  }
  struct stat link_buf;
  // Should the path be a link, the owner checked is that of the link itself, while type and mode
  // come from its target.
  if (lstat(path.c_str(), &link_buf) == -1) {
    return false;
  }
  if (link_buf.st_uid != geteuid()) {
    errno = EACCES;
    return false;
  }
  // chmod() ignores the umask, so it is applied by hand: mode 0777 under umask 022 becomes 0755,
  // and a directory found with 0700 is changed to that.
  mode &= ~GetUmask();
  if ((buf.st_mode & 0777) != (mode & 0777) &&
      chmod(path.c_str(), mode) == -1) {
    return false;
  }
  return true;
}

// Works upwards until a directory exists, then creates on the way back. For /a/b/c with just /a
// present, the calls for c and b find ENOENT, the call for /a succeeds, then b and c are made.
// Parents that already exist are accepted with any owner and mode, since `childmost` holds for the
// outermost call alone.
static bool MakeDirectories(const std::string& path, mode_t mode,
                            bool childmost) {
  if (path.empty() || IsRootDirectory(path)) {
    errno = EACCES;
    return false;
  }
  if (GetDirectoryStat(path, mode, childmost)) {
    return true;
  }
  if (errno != ENOENT) {
    return false;
  }
  if (!MakeDirectories(Dirname(path), mode, false)) {
    return false;
  }
  if (mkdir(path.c_str(), mode) == 0) {
    return true;
  }
  // A parent is accepted without another look: if it is not a directory, creating the child below
  // it fails anyway.
  if (errno == EEXIST) {
    // Someone else created it meanwhile.
    return childmost ? GetDirectoryStat(path, mode, true) : true;
  }
  return false;
}

bool MakeDirectories(const std::string& path, unsigned int mode) {
  return MakeDirectories(path, static_cast<mode_t>(mode), true);
}

// Lists one level, without descending. A directory that cannot be opened produces no calls, just
// like an empty one.
void ForEachDirectoryEntry(const std::string& path,
                           DirectoryEntryConsumer* consume) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    return;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != nullptr) {
    const std::string name(entry->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    const std::string full_path = JoinPath(path, name);
    bool is_directory;
    // Some file systems do not fill in the type. lstat() then gives the same answer as d_type
    // would: a link to a directory is not a directory.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat buf;
      if (lstat(full_path.c_str(), &buf) == -1) {
        die(kInternalError, "stat failed");
      }
      is_directory = S_ISDIR(buf.st_mode);
    } else {
      is_directory = entry->d_type == DT_DIR;
    }
    consume->Consume(full_path, is_directory);
  }
  closedir(dir);
}

// The pipe owns both descriptors; copying is deleted so that they are not closed twice.
PosixPipe::~PosixPipe() {
  close(recv_socket_);
  close(send_socket_);
}

// True requires a single write() to take all the bytes. A negative size is turned away first, as
// it would convert to a huge size_t.
bool PosixPipe::Send(const void* buffer, int size) {
  return size >= 0 && write(send_socket_, buffer, size) == size;
}

int PosixPipe::Receive(void* buffer, int size, int* error) {
  if (size < 0) {
    if (error != nullptr) {
      *error = READ_OTHER_ERROR;
    }
    return -1;
  }
  // A result of 0 means end of file, which cannot come while this object's own send end is open.
  // Unlike ReadFromHandle, EAGAIN is reported as READ_OTHER_ERROR.
  const int result = static_cast<int>(read(recv_socket_, buffer, size));
  if (error != nullptr) {
    if (result >= 0) {
      *error = READ_OK;
    } else if (errno == EINTR) {
      *error = READ_INTERRUPTED;
    } else {
      *error = READ_OTHER_ERROR;
    }
  }
  return result;
}

std::unique_ptr<IPipe> CreatePipe() {
  int fds[2];
  if (pipe(fds) < 0) {
    pdie(kLocalEnvironmentalError, "pipe()");
  }
  // Without close-on-exec, a program started later would inherit both ends, and a reader would not
  // see end of file while that program held the send end.
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) == -1 ||
      fcntl(fds[1], F_SETFD, FD_CLOEXEC) == -1) {
    pdie(kLocalEnvironmentalError, "fcntl(F_SETFD, FD_CLOEXEC) failed");
  }
  return std::unique_ptr<IPipe>(new PosixPipe(fds[0], fds[1]));
}

// The clock is read separately for the mark and for the access and modification stamps, so these
// may differ by a second.
PosixFileMtime::PosixFileMtime()
    : near_future_(GetNow()), distant_future_({GetFuture(10), GetFuture(10)}) {}

// The comparison is strict, so an mtime equal to the construction time is not in the future.
// *result is left alone when stat() fails.
bool PosixFileMtime::GetIfInDistantFuture(const std::string& path,
                                          bool* result) {
  struct stat buf;
  if (stat(path.c_str(), &buf) != 0) {
    return false;
  }
  *result = buf.st_mtime > near_future_;
  return true;
}

bool PosixFileMtime::SetToNow(const std::string& path) {
  const time_t now = GetNow();
  struct utimbuf times = {now, now};
  return Set(path, times);
}

bool PosixFileMtime::SetToDistantFuture(const std::string& path) {
  return Set(path, distant_future_);
}

// utime() sets access and modification time together and follows links.
bool PosixFileMtime::Set(const std::string& path, const struct utimbuf& mtime) {
  return utime(path.c_str(), &mtime) == 0;
}

time_t PosixFileMtime::GetNow() {
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    pdie(kInternalError, "time(NULL) failed");
  }
  return now;
}

// Ten years add 315,360,000 seconds. The product is 32 bits wide, so `years` must not exceed 136.
time_t PosixFileMtime::GetFuture(unsigned int years) {
  return GetNow() + static_cast<uint32_t>(kSecondsPerYear * years);
}

std::unique_ptr<IFileMtime> CreateFileMtime() {
  return std::unique_ptr<IFileMtime>(new PosixFileMtime());
}

}  // namespace strel_util
