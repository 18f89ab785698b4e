// The POSIX implementations behind IPipe and IFileMtime, visible so that the
// tests can reach their marks and descriptors, and the pieces of the trust
// rule (file_trust_posix.cc) that judge a stat result, an ACL, a group and a
// walk held open through descriptors.
#ifndef QUARN_SRC_MAIN_CPP_UTIL_FILE_POSIX_H_
#define QUARN_SRC_MAIN_CPP_UTIL_FILE_POSIX_H_

#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <functional>
#include <string>
#include <vector>

#include "src/main/cpp/util/file.h"

namespace strel_util {

// Decides whether the file just opened as `fd`, whose fstat() is `info`,
// may be read; true to read it.
using DescriptorJudge = std::function<bool(int fd, const struct stat& info)>;

// The steps every bounded read of a named file shares, so that what is
// judged is what is read: opens `filename` once, read-only and without
// blocking (and, unless `follow_last_link`, refusing a symbolic link at
// its end with kCannotOpen), fstat()s that descriptor, lets `judge` (when
// set) refuse it (kRefused), refuses what is not a regular file and what
// is larger than `max_size`, and reads through the same descriptor at most
// max_size + 1 bytes: the byte more tells a file that grew since fstat()
// (kTooLarge). *content is set on kRead only.
RegularFileStatus ReadJudgedRegularFile(const std::string& filename,
                                        bool follow_last_link, size_t max_size,
                                        const DescriptorJudge& judge,
                                        std::string* content);

class PosixPipe : public IPipe {
 public:
  PosixPipe(int recv_socket, int send_socket)
      : recv_socket_(recv_socket), send_socket_(send_socket) {}
  PosixPipe(const PosixPipe&) = delete;
  PosixPipe& operator=(const PosixPipe&) = delete;
  ~PosixPipe() override;

  bool Send(const void* buffer, int size) override;
  int Receive(void* buffer, int size, int* error) override;

  int recv_socket() const { return recv_socket_; }
  int send_socket() const { return send_socket_; }

 private:
  int recv_socket_;
  int send_socket_;
};

// CheckTrustedPath's rule applied to the result of a stat() the caller made
// anyway, for callers that judge many paths: true when `buf` belongs to the
// effective user (or root, when `allow_root_owner`) and nobody else can
// write it. `path` names the same file again (links followed); it is read
// only when the file is group-writable, for its access ACL. On false errno
// is EACCES and *why (when given) names the owner and the mode, and what
// else lets others write ("..., mode 0775, and its access ACL lets uid 1001
// write").
// `scans` (may be nullptr) remembers the scans of group holders.
bool IsTrustedStat(const struct stat& buf, const std::string& path,
                   bool allow_root_owner, std::string* why,
                   GroupScanMemo* scans = nullptr);

// Whether no account but the effective user has group `gid`, neither as a
// listed member nor as its primary group (the whole password database is
// read). A group whose database cannot be read counts as shared.
bool IsGroupOfNoOtherAccount(gid_t gid);

// Whether a process of another user holds group `gid`: as its real,
// effective, saved or file-system group or among its supplementary groups
// (the Gid: and Groups: lines of /proc/<pid>/status), and with a uid that
// is neither the effective user's nor root's. The account files cannot
// show every holder: a member removed keeps the group in processes already
// running, and login modules or a group password (sg) grant it beside
// them. On true, *pid and *uid name the first found; a /proc that cannot
// be listed counts as held, with *pid 0. Costs one read of the status of
// every process.
bool FindProcessHoldingGroup(gid_t gid, pid_t* pid, uid_t* uid);

// Who besides the owner and "other" an access ACL lets write, after the
// mask. kUnreadable covers a malformed or unknown ACL, which is distrusted.
struct AclWriters {
  enum Status { kNoAcl, kRead, kUnreadable };
  Status status = kNoAcl;
  std::vector<uid_t> users;   // named users with effective write
  std::vector<gid_t> groups;  // the owning group and named groups with write
  std::string detail;         // why it is kUnreadable
};

// Reads and parses the extended attribute "system.posix_acl_access" of
// `path` (links followed); `buf` is its stat, for the owning group.
AclWriters ReadAclWriters(const std::string& path, const struct stat& buf);

// How OpenTrustedPath walks.
struct TrustedWalk {
  // Whether the path itself may belong to root (the way to it always may).
  bool allow_root_owner = true;
  // Whether a missing component ends the walk with kMissingTail instead of
  // a failure: what exists of the way was trusted.
  bool missing_ok = false;
  // When not 0, missing directories are made with this mode (under the
  // umask) inside the trusted directory held open above them.
  mode_t create_mode = 0;
  // When not 0, the mode of the directory the path ends in, should the walk
  // make it (create_mode stays the mode of those above it).
  mode_t create_last_mode = 0;
  // Whether the walk makes what the path ends in too; when not, a missing
  // end is left to missing_ok.
  bool create_last = true;
  // Remembers the scans of group holders for every judgement of the walk
  // (GroupScanMemo, file.h); nullptr: each scans afresh.
  GroupScanMemo* group_scans = nullptr;
};

// OpenTrustedPath's result when the walk stopped at a missing component.
constexpr int kMissingTail = -2;

// Walks `path` (relative to the working directory when not absolute) from
// "/" through descriptors, resolving links itself: every directory below
// which the walk goes must be trusted (IsTrustedStat with root allowed) or
// a root-owned sticky directory, every link must belong to the user or root
// (the last one to the user alone when !allow_root_owner), and what the
// path leads to must pass IsTrustedStat. Returns an O_PATH descriptor of it
// (the caller closes it) and its resolved path in *resolved; -1 with *why
// and errno on failure; kMissingTail as described above, with *resolved
// the first missing path.
int OpenTrustedPath(const std::string& path, const TrustedWalk& walk,
                    std::string* resolved, std::string* why);

class PosixFileMtime : public IFileMtime {
 public:
  // Ends the process with kInternalError when the clock cannot be read.
  PosixFileMtime();

  bool GetIfInDistantFuture(const std::string& path, bool* result) override;
  bool SetToNow(const std::string& path) override;
  bool SetToDistantFuture(const std::string& path) override;

  // The mark beyond which a file counts as stamped: the time of
  // construction. A stamp stays valid for as long as it lies ahead.
  time_t near_future() const { return near_future_; }
  // The stamp: construction + 10 years.
  const struct utimbuf& distant_future() const { return distant_future_; }

  // The current time in seconds; ends the process with kInternalError when the
  // clock cannot be read.
  static time_t GetNow();
  // Now plus `years` years of 365 days.
  static time_t GetFuture(unsigned int years);
  // utime() with the given times; true on success.
  static bool Set(const std::string& path, const struct utimbuf& mtime);

 private:
  const time_t near_future_;
  const struct utimbuf distant_future_;
};

}  // namespace strel_util

#endif  // QUARN_SRC_MAIN_CPP_UTIL_FILE_POSIX_H_
