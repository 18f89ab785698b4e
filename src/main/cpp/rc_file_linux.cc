// Reading one rc file on Linux: opened once, judged on the descriptor held,
// read from that descriptor.
//
// An rc file can name any program as the JVM, so whoever can write it runs
// code as the user. Judging a path and then opening it again by name leaves
// a gap in which its owner can change what the name leads to or what mode
// it has: a file of another user that flipped between mode 0000 and 0644
// was once skipped by the trust check (it looked unreadable) and read a
// moment later. Here the trust walk itself hands over a descriptor of what
// it judged (an O_PATH one, which needs no read permission, so the verdict
// does not depend on the mode at that instant), and the file is opened for
// reading through /proc/self/fd from that descriptor: the same inode, never
// a name looked up again. A device is never opened at all, and a FIFO only
// without blocking.
//
// Covered by src/test/cpp/rc_file_test.cc and src/test/e2e/rcfile_*_test.py.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/rc_file.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/file_posix.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/workspace_layout.h"

namespace strel {

namespace {

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string DescriptorPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

RcFileRead Failed(RcFileRead::Status status, const std::string& reason) {
  RcFileRead result;
  result.status = status;
  result.reason = reason;
  return result;
}

RcFileRead FailedWithErrno(const char* what, int error) {
  const RcFileRead::Status status = error == ENOENT || error == ENOTDIR
                                        ? RcFileRead::kMissing
                                        : RcFileRead::kCannotRead;
  return Failed(status,
                std::string("it cannot be ") + what + ": " + strerror(error));
}

RcFileRead TooLarge() {
  std::string reason;
  strel_util::StringPrintf(&reason, "it is larger than %zu bytes",
                           kMaxRcFileBytes);
  return Failed(RcFileRead::kCannotRead, reason);
}

// Reads what `fd` leads to, at most kMaxRcFileBytes of it.
RcFileRead ReadBounded(int fd) {
  RcFileRead result;
  // One byte more than allowed tells a file that is too large.
  if (!strel_util::ReadFrom(fd, &result.contents,
                            static_cast<int>(kMaxRcFileBytes + 1))) {
    return FailedWithErrno("read", errno);
  }
  if (result.contents.size() > kMaxRcFileBytes) {
    return TooLarge();
  }
  result.status = RcFileRead::kRead;
  return result;
}

// Opens for reading the regular file that `path_fd` (an O_PATH descriptor)
// holds, and reads it. When `judge` is set, the descriptor opened is judged
// once more (owner, mode, access ACL) before a byte is read.
RcFileRead ReadHeldRegularFile(int path_fd, bool judge) {
  struct stat held;
  if (fstat(path_fd, &held) != 0) {
    return FailedWithErrno("examined", errno);
  }
  if (!S_ISREG(held.st_mode)) {
    return Failed(RcFileRead::kCannotRead, "it is not a regular file");
  }
  // What the judge below saw, for the verdict and the listed owner.
  RcFileRead refused;
  uid_t owner = geteuid();
  const auto judge_opened = [&](int fd, const struct stat& buf) {
    if (buf.st_dev != held.st_dev || buf.st_ino != held.st_ino ||
        !S_ISREG(buf.st_mode)) {
      refused =
          Failed(RcFileRead::kUntrusted, "it changed while it was opened");
      return false;
    }
    std::string why;
    if (judge && !strel_util::IsTrustedStat(buf, DescriptorPath(fd),
                                            /*allow_root_owner=*/true, &why,
                                            GroupScans())) {
      refused = Failed(RcFileRead::kUntrusted, why);
      return false;
    }
    owner = buf.st_uid;
    return true;
  };
  RcFileRead result;
  switch (strel_util::ReadJudgedRegularFile(
      DescriptorPath(path_fd), /*follow_last_link=*/true, kMaxRcFileBytes,
      judge_opened, &result.contents)) {
    case strel_util::RegularFileStatus::kRead:
      break;
    case strel_util::RegularFileStatus::kCannotOpen:
      return FailedWithErrno("opened", errno);
    case strel_util::RegularFileStatus::kCannotExamine:
      return FailedWithErrno("examined", errno);
    case strel_util::RegularFileStatus::kRefused:
      return refused;
    case strel_util::RegularFileStatus::kNotRegular:
      // The judge has seen a regular file; nothing else reaches here.
      return Failed(RcFileRead::kUntrusted, "it changed while it was opened");
    case strel_util::RegularFileStatus::kTooLarge:
      return TooLarge();
    case strel_util::RegularFileStatus::kReadError:
      return FailedWithErrno("read", errno);
  }
  result.status = RcFileRead::kRead;
  if (owner != geteuid() && owner != 0) {
    result.listed_owner = static_cast<long long>(owner);
  }
  return result;
}

// The walk refused `path` (for `why`). Tells a path that leads nowhere
// (silently skipped) from one that leads to a file, and reads that file
// when it lies below a directory the user listed on purpose.
RcFileRead ReadRefusedUnlessListed(const std::string& path,
                                   const std::string& why) {
  const Descriptor fd(open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) {
    return FailedWithErrno("opened", errno);
  }
  const std::string trusted_dirs = GetEnv(kTrustedDirsVariable);
  std::string canonical;
  const std::string listed =
      trusted_dirs.empty() || !strel_util::ReadDirectorySymlink(
                                  DescriptorPath(fd.get()), &canonical)
          ? ""
          : ListedDirectoryHolding(canonical, trusted_dirs);
  if (listed.empty()) {
    return Failed(RcFileRead::kUntrusted, why);
  }
  RcFileRead result = ReadHeldRegularFile(fd.get(), /*judge=*/false);
  if (result.listed_owner >= 0) {
    result.listed_dir = listed;
  }
  return result;
}

RcFileRead ReadTrusted(const std::string& path) {
  if (strel_util::IsDevNull(path.c_str())) {
    RcFileRead result;
    result.status = RcFileRead::kRead;
    return result;
  }
  strel_util::TrustedWalk walk;
  walk.allow_root_owner = true;
  walk.group_scans = GroupScans();
  std::string why;
  const Descriptor fd(strel_util::OpenTrustedPath(path, walk, nullptr, &why));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Failed(RcFileRead::kMissing,
                    "it cannot be opened: " + std::string(strerror(errno)));
    }
    return ReadRefusedUnlessListed(path, why);
  }
  return ReadHeldRegularFile(fd.get(), /*judge=*/true);
}

// A file the user named: whatever its kind, read until its end or the
// bound. Opening without blocking keeps a FIFO with no writer from
// stopping the client; reading then waits for what a writer sends, as
// <(...) needs.
RcFileRead ReadNamed(const std::string& path) {
  const Descriptor fd(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    return FailedWithErrno("opened", errno);
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return FailedWithErrno("read", errno);
  }
  return ReadBounded(fd.get());
}

}  // namespace

RcFileRead ReadRcFileOnce(const std::string& path, RcFileTrust trust) {
  return trust == RcFileTrust::kWaived ? ReadNamed(path) : ReadTrusted(path);
}

}  // namespace strel
