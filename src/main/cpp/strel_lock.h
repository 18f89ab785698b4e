// The output-base lock. One client at a time works on an output base: it
// extracts install data there, starts or kills the server, or runs a command
// in batch mode only while it holds this lock. Implemented in
// strel_lock_posix.cc.
//
// The lock is a POSIX write record lock on bytes 0..4095 of
// <output_base>/lock. It belongs to the process: it ends when the process
// closes the descriptor or exits, and it survives execv while the descriptor
// stays open. In batch mode the descriptor is left inheritable on purpose, so
// the JVM that replaces the client keeps the lock until it exits.
//
// Covered by src/test/cpp/strel_lock_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_LOCK_H_
#define QUARN_SRC_MAIN_CPP_STREL_LOCK_H_

#include <cstdint>
#include <string>

namespace strel {

struct StrelLock {
  int lock_fd;
};

// Takes the lock of output_base, waiting for another holder when block is
// true. Returns the milliseconds spent waiting (0 when the lock was free); on
// return the lock is held, lock->lock_fd is set and the file holds exactly
// the "owner=launcher", "pid=" and "tty=" lines. The lock file is the
// user's alone (mode 0600; a wider mode is narrowed), and the lock is held
// on the file <output_base>/lock names at the moment it is taken: when that
// file (or the whole output base) was removed or replaced while the client
// waited, the client makes them again (the output base through the trust
// walk, as OpenOrMakeOutputBase does) and takes the new lock; the lock
// file is always opened inside the output base the walk judged. While waiting
// it writes
// "Another command is running (pid = N).  Waiting for it to complete..." to
// stderr and ends that line once the lock is taken. Ends the process with
// strel_util::kBadArgv when the lock is held and block is false, and with
// strel_util::kLocalEnvironmentalError when the lock file cannot be opened,
// configured or locked, is a link, not a plain file of its own or owned by
// another user, or keeps being replaced.
uint64_t AcquireLock(const std::string& output_base, bool batch_mode,
                     bool block, StrelLock* lock);

// AcquireLock for a caller whose trust walk has just judged the output base:
// `base_fd` is the O_PATH descriptor OpenOrMakeOutputBase returned for it
// (or -1), which this call takes over and closes. The first lock file is
// opened inside that directory instead of at the end of a second walk to the
// same name; should it have been removed or replaced meanwhile, the lock is
// taken again as AcquireLock takes it, through a walk of its own.
uint64_t AcquireLockInJudgedBase(const std::string& output_base, int base_fd,
                                 bool batch_mode, bool block, StrelLock* lock);

// Opens the output base through the trust walk (util/file_posix.h
// OpenTrustedPath), making it (0700) and what is missing above it (0755)
// inside the directories the walk has judged, and returns an O_PATH
// descriptor of it (the caller closes it), with its resolved path in
// *resolved when given. The output base itself must be the user's. The
// set-up that first makes the output base and the lock that makes it again
// after an expunge removed it both come this way. -1 with *why and errno
// on failure (EACCES: a directory on the way, or the output base, is not
// trusted).
int OpenOrMakeOutputBase(const std::string& output_base, std::string* resolved,
                         std::string* why);

// What TryAcquireLock found.
enum class LockAttempt {
  kTaken,     // the lock is held now
  kHeld,      // another process holds it
  kUnusable,  // the lock file is missing, a link, not a plain file of its
              // own, not the user's, or cannot be locked
};

// Takes the lock of output_base without waiting and without ending the
// process, for a caller that goes on to other output bases when one is busy
// or broken. Never creates the lock file. On kTaken the lock is held,
// lock->lock_fd is set and the holder record written, as AcquireLock leaves
// it; on kHeld *holder_pid names the holder; on anything but kTaken nothing
// is held. The descriptor is always close-on-exec.
LockAttempt TryAcquireLock(const std::string& output_base, StrelLock* lock,
                           int* holder_pid);

// Closes lock->lock_fd, which gives up the lock.
void ReleaseLock(StrelLock* lock);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_LOCK_H_
