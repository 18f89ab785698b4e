// The output-base lock on POSIX: an fcntl write record lock on bytes
// 0..4095 of <output_base>/lock, and the holder record written into the file
// for a person who wants to know who holds it.
//
// The lock. The output-base lock is an fcntl write lock on bytes 0..4095 of
// <output_base>/lock. Such a lock belongs to the process and survives execv
// while its descriptor is open. In server mode the descriptor is close-on-exec
// so no child inherits it; in batch mode it is left inheritable, so the JVM
// that replaces the client goes on holding the lock until it exits.
//
// The lock file is opened without following a link and only when it is a
// plain file with a single name, because the client writes into it.
//
// Nobody else may open it. Any user who can open a file can hold a read
// lock on it, and a read lock kept by another user once made every client
// of the victim print "Another command is running" for ever. So the file is
// created 0600, and one left with a wider mode by an older client is
// narrowed through the open descriptor (never by name, which could lead
// elsewhere by then), after checking that it is ours.
//
// A lock on a file that is gone is no lock. "clean --expunge" removes the
// output base while clients wait on its lock file; the first of them to get
// the lock then holds it on a deleted file, while a newcomer creates a new
// "lock" and takes that one, and both believe they are alone. So once the
// lock is taken the client checks that its descriptor is still the file
// named <output_base>/lock (same device and inode, still linked); if not,
// it recreates the output base (through the trust walk) and the lock file
// as needed and starts again.
//
// The lock file is always opened inside the output base the trust walk has
// just judged, never by name: an expunge may remove the output base at any
// moment before the lock is taken (also between the set-up that made it and
// the lock), and a directory of that name is then whatever the next one to
// make it made. The walk is the one the set-up makes the output base with
// (OpenOrMakeOutputBase): a missing output base is made again, 0700, and
// one that is not the user's is refused.
//
// Covered by src/test/cpp/strel_lock_test.cc.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/output_base_files.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_lock.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/file_posix.h"
#include "src/main/cpp/util/logging.h"

namespace strel {

namespace {

constexpr off_t kLockedBytes = 4096;
// The mode of the lock file: its owner's alone.
constexpr mode_t kLockFileMode = 0600;
// The output base is the user's alone; directories made above it are made
// as a plain mkdir would.
constexpr mode_t kOutputBaseMode = 0700;
constexpr mode_t kDirectoryOnTheWayMode = 0755;
// How often the lock is taken again because its file was replaced, before
// the client gives up: somebody removing the output base over and over.
constexpr int kMaxLockFileReplacements = 100;

void SetLockRange(short type, struct flock* lock) {
  memset(lock, 0, sizeof(*lock));
  lock->l_type = type;
  lock->l_whence = SEEK_SET;
  lock->l_start = 0;
  lock->l_len = kLockedBytes;
}

// Tries to take the write lock without waiting. kTaken when it is taken;
// kHeld when another process holds it, with that holder's pid; kUnusable
// when the kernel refuses the lock call itself, with errno set and
// *failed_call naming the call. When the holder lets go between the attempt
// and the question who holds it, the attempt is simply made again instead
// of refusing on behalf of nobody.
LockAttempt AttemptLock(int fd, pid_t* holder_pid, const char** failed_call) {
  while (true) {
    struct flock request;
    SetLockRange(F_WRLCK, &request);
    if (fcntl(fd, F_SETLK, &request) == 0) {
      return LockAttempt::kTaken;
    }
    if (errno != EACCES && errno != EAGAIN) {
      *failed_call = "F_SETLK";
      return LockAttempt::kUnusable;
    }
    struct flock holder;
    SetLockRange(F_WRLCK, &holder);
    holder.l_pid = 0;
    if (fcntl(fd, F_GETLK, &holder) == -1) {
      *failed_call = "F_GETLK";
      return LockAttempt::kUnusable;
    }
    if (holder.l_type != F_UNLCK) {
      *holder_pid = holder.l_pid;
      return LockAttempt::kHeld;
    }
  }
}

// AttemptLock for the client's own lock: true when taken, false when held
// (with the holder's pid); a refused lock call ends the process.
bool TryLock(int fd, pid_t* holder_pid) {
  const char* failed_call = "";
  const LockAttempt result = AttemptLock(fd, holder_pid, &failed_call);
  if (result == LockAttempt::kUnusable) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "unexpected result from %s", failed_call);
  }
  return result == LockAttempt::kTaken;
}

// The name of the terminal on stdin, or "" when stdin is not a terminal.
std::string StdinTerminalName() {
  const char* name = ttyname(STDIN_FILENO);
  return name == nullptr ? "" : name;
}

// Writes the holder record: who holds the lock, for a person looking at the
// file. Nothing reads it back, so a failed write is not an error. The record
// is written over the old one first and the file then cut to its length:
// the same content as emptying the file and writing, but truncating to 0
// first frees and reallocates the file's block on every command, which on
// ext4 costs about half a millisecond each time.
void WriteLockHolderRecord(int fd) {
  const std::string record = "owner=launcher\npid=" + std::to_string(getpid()) +
                             "\ntty=" + StdinTerminalName() + "\n";
  ssize_t ignored = pwrite(fd, record.data(), record.size(), 0);
  (void)ignored;
  int also_ignored = ftruncate(fd, static_cast<off_t>(record.size()));
  (void)also_ignored;
}

// Narrows the mode of the open lock file to kLockFileMode when it is wider,
// after checking that the file is the invoking user's: a file another user
// owns and planted in the output base is refused, not used.
void MakeLockFilePrivate(int fd, const struct stat& info,
                         const std::string& path) {
  if (info.st_uid != geteuid()) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "Error: cannot open lockfile '%s' for writing: it is owned "
                    "by uid %u, not by you (uid %u)",
                    path.c_str(), static_cast<unsigned>(info.st_uid),
                    static_cast<unsigned>(geteuid()));
  }
  if ((info.st_mode & 07777) != kLockFileMode &&
      fchmod(fd, kLockFileMode) != 0) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "cannot make lockfile '%s' private", path.c_str());
  }
}

// Opens the output base through the trust walk, making it again when it is
// gone (removed by an expunge meanwhile), and returns its O_PATH descriptor.
// Once an expunge removed a base that lies in a shared sticky directory,
// anyone may make a directory of that name, world-writable, before a
// waiting client creates the lock again: the lock is made only inside a
// directory judged to be the user's alone, and with the lock held there
// nobody else can rename or remove it, so the base's other files are then
// reached by name. Ends the process when the base is not trusted; -1 with
// errno when it cannot be reached or made.
int OpenOutputBase(const std::string& output_base) {
  std::string why;
  const int fd = OpenOrMakeOutputBase(output_base, nullptr, &why);
  if (fd < 0 && errno == EACCES) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "Error: cannot open lockfile in '%s': the output base "
                    "cannot be trusted: %s",
                    output_base.c_str(), why.c_str());
  }
  return fd;
}

// Opens the lock file for writing, never through a symbolic link and never
// when the name is anything but a plain file of its own: the holder record
// truncates it, and that must not reach another file. -1 with errno ENOENT
// when the output base went again between the walk and the open (an
// expunge may remove it at any moment before the lock is taken). Opens it in
// *judged_base_fd when that holds a descriptor the caller's walk judged
// (which it then closes and sets to -1), else in the output base a walk of
// its own opens.
int OpenLockFile(const std::string& output_base, const std::string& path,
                 int* judged_base_fd) {
  int base_fd = *judged_base_fd;
  *judged_base_fd = -1;
  if (base_fd < 0) base_fd = OpenOutputBase(output_base);
  int fd = -1;
  if (base_fd >= 0) {
    fd = openat(base_fd, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK,
                kLockFileMode);
    const int open_errno = errno;
    close(base_fd);
    errno = open_errno;
  }
  if (fd < 0 && errno == ENOENT) return -1;
  if (fd < 0 && errno == ELOOP) {
    strel_util::die(
        strel_util::kLocalEnvironmentalError,
        "Error: cannot open lockfile '%s' for writing: it is a symbolic "
        "link, which is never followed",
        path.c_str());
  }
  if (fd < 0) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "cannot open lockfile '%s' for writing", path.c_str());
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "cannot open lockfile '%s' for writing", path.c_str());
  }
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "Error: cannot open lockfile '%s' for writing: it is not a "
                    "regular file with a single name",
                    path.c_str());
  }
  MakeLockFilePrivate(fd, info, path);
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "cannot open lockfile '%s' for writing", path.c_str());
  }
  return fd;
}

// Opens an existing lock file for TryAcquireLock: never through a link,
// never creating it, and only when it is a plain file of its own that the
// user owns (a wider mode is narrowed, as OpenLockFile does). -1 otherwise.
int OpenExistingLockFile(const std::string& path) {
  const int fd =
      open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != geteuid() ||
      ((info.st_mode & 07777) != kLockFileMode &&
       fchmod(fd, kLockFileMode) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the open fd is still the file named path: the same device and
// inode, and not unlinked. A lock on anything else excludes nobody.
bool IsStillTheLockFile(int fd, const std::string& path) {
  struct stat held, named;
  if (fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
  if (lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Takes the lock on fd, waiting for another holder when block is true, and
// returns the milliseconds spent waiting. Ends the process as AcquireLock
// documents.
uint64_t LockOrWait(int fd, bool block) {
  pid_t holder_pid = 0;
  if (TryLock(fd, &holder_pid)) return 0;
  if (!block) {
    strel_util::die(strel_util::kBadArgv,
                    "Another command is running (pid=%d). Exiting "
                    "immediately.",
                    static_cast<int>(holder_pid));
  }
  fprintf(stderr,
          "Another command is running (pid = %d).  Waiting for it to "
          "complete...",
          static_cast<int>(holder_pid));
  fflush(stderr);
  const uint64_t wait_start = GetMillisecondsMonotonic();
  struct flock request;
  int result;
  do {
    SetLockRange(F_WRLCK, &request);
    result = fcntl(fd, F_SETLKW, &request);
  } while (result == -1 && errno == EINTR);
  const int wait_errno = errno;
  fprintf(stderr, "\n");
  fflush(stderr);
  if (result == -1) {
    errno = wait_errno;
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "couldn't acquire file lock");
  }
  return GetMillisecondsMonotonic() - wait_start;
}

}  // namespace

int OpenOrMakeOutputBase(const std::string& output_base, std::string* resolved,
                         std::string* why) {
  strel_util::TrustedWalk walk;
  walk.allow_root_owner = false;
  walk.create_mode = kDirectoryOnTheWayMode;
  walk.create_last_mode = kOutputBaseMode;
  walk.group_scans = GroupScans();
  return strel_util::OpenTrustedPath(output_base, walk, resolved, why);
}

uint64_t AcquireLock(const std::string& output_base, bool batch_mode,
                     bool block, StrelLock* lock) {
  return AcquireLockInJudgedBase(output_base, -1, batch_mode, block, lock);
}

uint64_t AcquireLockInJudgedBase(const std::string& output_base, int base_fd,
                                 bool batch_mode, bool block, StrelLock* lock) {
  const std::string path = strel_util::JoinPath(output_base, kLockFile);
  uint64_t wait_time = 0;
  for (int attempt = 0;; ++attempt) {
    const int fd = OpenLockFile(output_base, path, &base_fd);
    if (fd >= 0) {
      if (!batch_mode && fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        strel_util::pdie(strel_util::kLocalEnvironmentalError,
                         "fcntl(F_SETFD) failed for lockfile");
      }
      wait_time += LockOrWait(fd, block);
      if (IsStillTheLockFile(fd, path)) {
        WriteLockHolderRecord(fd);
        lock->lock_fd = fd;
        return wait_time;
      }
      close(fd);
    }
    if (attempt + 1 >= kMaxLockFileReplacements) {
      strel_util::die(strel_util::kLocalEnvironmentalError,
                      "Error: couldn't acquire file lock: '%s' was removed or "
                      "replaced %d times while this client waited for it",
                      path.c_str(), kMaxLockFileReplacements);
    }
    debug_log(
        "The lock file '%s' was removed or replaced while this client "
        "waited for it; taking the lock again",
        path.c_str());
  }
}

LockAttempt TryAcquireLock(const std::string& output_base, StrelLock* lock,
                           int* holder_pid) {
  *holder_pid = 0;
  const std::string path = strel_util::JoinPath(output_base, kLockFile);
  for (int attempt = 0; attempt < kMaxLockFileReplacements; ++attempt) {
    const int fd = OpenExistingLockFile(path);
    if (fd < 0) {
      return LockAttempt::kUnusable;
    }
    pid_t holder = 0;
    const char* failed_call = "";
    const LockAttempt result = AttemptLock(fd, &holder, &failed_call);
    if (result == LockAttempt::kTaken && IsStillTheLockFile(fd, path)) {
      WriteLockHolderRecord(fd);
      lock->lock_fd = fd;
      return result;
    }
    close(fd);
    if (result != LockAttempt::kTaken) {
      *holder_pid = result == LockAttempt::kHeld ? holder : 0;
      return result;
    }
    // The file was replaced between the open and the lock: try the new one.
  }
  return LockAttempt::kUnusable;
}

void ReleaseLock(StrelLock* lock) { close(lock->lock_fd); }

}  // namespace strel
