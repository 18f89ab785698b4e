// Whether a file, a directory and the whole way to it can be trusted by the
// effective user: nobody but that user (or root) can change what the path
// leads to. Three things decide who can write: the owner and mode bits, an
// extended access ACL (which the mode bits only summarise), and who else has
// the owning group, as a primary group or as a listed member.
//
// The way to a path is walked one component at a time through descriptors
// (openat with O_PATH | O_NOFOLLOW from "/"), and links are resolved here
// rather than by the kernel, so each directory judged is the very one the
// walk descends through: a rename during the walk cannot make it judge one
// directory and go on from another. Once every directory on the way is the
// user's or root's and nobody else can write it, nobody else can rename
// anything on it afterwards either, so callers may go on using the path.
//
// Cost: the owner and mode come from the stat the caller makes anyway. The
// ACL is read (one getxattr) only for a group-writable file, since with an
// extended ACL the group bits are the mask that bounds every named entry;
// the password and group databases are read only for a group-writable file
// as well. A walk costs openat, fstat and close per component.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/file_posix.h"

namespace strel_util {

namespace {

// The kernel's binary form of an access ACL: a little-endian 32-bit version
// (2), then entries of a 16-bit tag, a 16-bit permission set and a 32-bit
// user or group id.
constexpr char kAccessAclName[] = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr size_t kAclHeaderSize = 4;
constexpr size_t kAclEntrySize = 8;
constexpr uint16_t kAclUserObj = 0x01;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclOther = 0x20;
constexpr uint16_t kAclWrite = 0x02;

// Links followed in one walk before it counts as a loop, as the kernel does.
constexpr int kMaxLinksFollowed = 40;

// Attempts to make a missing directory that keeps vanishing before it can
// be opened.
constexpr int kMaxCreateTries = 100;

bool SetWhy(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return false;
}

// Most directories on a way are root's: those are judged without asking
// the kernel who the user is, once per step of every walk.
bool IsTrustedOwner(uid_t owner, bool allow_root_owner) {
  return (allow_root_owner && owner == 0) || owner == geteuid();
}

std::string OctalMode(mode_t mode) {
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned int>(mode & 07777));
  return text;
}

std::string DescribeOwnerAndMode(const struct stat& buf) {
  return "owned by uid " + std::to_string(buf.st_uid) + ", group " +
         std::to_string(buf.st_gid) + ", mode " + OctalMode(buf.st_mode);
}

uint32_t LittleEndian(const unsigned char* bytes, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i > 0; --i) value = (value << 8) | bytes[i - 1];
  return value;
}

// Whether the account named `name` is the effective user (or does not
// exist, in which case nobody logs in as it and it writes nothing), or is
// root when `root_too`.
bool IsNameOfEffectiveUser(const char* name, bool root_too) {
  std::vector<char> buffer(4096);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int error =
        getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) return false;
    return found == nullptr || found->pw_uid == geteuid() ||
           (root_too && found->pw_uid == 0);
  }
}

// IsGroupOfNoOtherAccount, where root's accounts count as the user's own
// when `root_too` (root can write anyway).
bool IsGroupOfNoAccountBut(gid_t gid, bool root_too) {
  std::vector<char> buffer(4096);
  struct group group;
  struct group* group_found = nullptr;
  for (;;) {
    const int error =
        getgrgid_r(gid, &group, buffer.data(), buffer.size(), &group_found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) return false;
    break;
  }
  if (group_found != nullptr) {
    for (char** member = group.gr_mem; *member != nullptr; ++member) {
      if (!IsNameOfEffectiveUser(*member, root_too)) return false;
    }
  }
  // A primary group is not listed among the members, so every account's
  // primary group is looked at too.
  bool shared = false;
  std::vector<char> entry_buffer(4096);
  setpwent();
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    const int error =
        getpwent_r(&entry, entry_buffer.data(), entry_buffer.size(), &found);
    if (error == ERANGE && entry_buffer.size() < (1u << 20)) {
      entry_buffer.resize(entry_buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) break;
    if (found->pw_gid == gid && found->pw_uid != geteuid() &&
        !(root_too && found->pw_uid == 0)) {
      shared = true;
      break;
    }
  }
  endpwent();
  return !shared;
}

// The ids listed after `field` ("Uid:", "Gid:", "Groups:") on its line of
// a /proc/<pid>/status text that starts with a line feed.
std::vector<unsigned long> StatusIds(const std::string& status,
                                     const char* field) {
  std::vector<unsigned long> ids;
  const std::string key = std::string("\n") + field;
  const size_t at = status.find(key);
  if (at == std::string::npos) return ids;
  const char* p = status.c_str() + at + key.size();
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') break;
    char* end = nullptr;
    ids.push_back(strtoul(p, &end, 10));
    p = end;
  }
  return ids;
}

// Reads /proc/<pid>/status below the open /proc, with a line feed put in
// front; false when the process is gone or the file cannot be read.
bool ReadProcessStatus(int proc_fd, const char* pid, std::string* status) {
  const std::string name = std::string(pid) + "/status";
  const int fd = openat(proc_fd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The Groups: line of a process with many groups runs long; 1 MiB holds
  // the 65,536 the kernel allows.
  const bool read = ReadFrom(fd, status, 1 << 20);
  close(fd);
  status->insert(0, "\n");
  return read;
}

}  // namespace

bool FindProcessHoldingGroup(gid_t gid, pid_t* pid, uid_t* uid) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    // What cannot be looked at counts as held.
    *pid = 0;
    *uid = static_cast<uid_t>(-1);
    return true;
  }
  const uid_t me = geteuid();
  bool held = false;
  std::string status;
  while (!held) {
    const struct dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    if (!ReadProcessStatus(dirfd(proc), entry->d_name, &status)) continue;
    // Root's processes can write anyway, and the user's own are the user.
    uid_t other = me;
    for (unsigned long id : StatusIds(status, "Uid:")) {
      if (id != me && id != 0) other = static_cast<uid_t>(id);
    }
    if (other == me) continue;
    std::vector<unsigned long> groups = StatusIds(status, "Gid:");
    const std::vector<unsigned long> extra = StatusIds(status, "Groups:");
    groups.insert(groups.end(), extra.begin(), extra.end());
    for (unsigned long group : groups) {
      if (group == gid) {
        held = true;
        *pid = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
        *uid = other;
        break;
      }
    }
  }
  closedir(proc);
  return held;
}

bool IsGroupOfNoOtherAccount(gid_t gid) {
  return IsGroupOfNoAccountBut(gid, false);
}

namespace {

// FindProcessHoldingGroup, answered from `scans` when it holds a recent
// scan of `gid`, and recorded there otherwise.
bool FindProcessHoldingGroupRemembered(gid_t gid, GroupScanMemo* scans,
                                       pid_t* pid, uid_t* uid) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t now_nanos =
      static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  const GroupScanMemo::Found* recent =
      scans == nullptr ? nullptr : scans->Recent(gid, now_nanos);
  GroupScanMemo::Found found;
  if (recent != nullptr) {
    found = *recent;
  } else {
    found.held = FindProcessHoldingGroup(gid, &found.pid, &found.uid);
    if (scans != nullptr) scans->Record(gid, found, now_nanos);
  }
  *pid = found.pid;
  *uid = found.uid;
  return found.held;
}

}  // namespace

namespace {

// Reads the access ACL of `path` into *acl and returns its size, or -1
// with errno. The size is asked first: an ACL may hold far more entries
// than a fixed buffer would, and it may grow between the two calls.
ssize_t ReadAccessAcl(const std::string& path,
                      std::vector<unsigned char>* acl) {
  ssize_t size = -1;
  for (int tries = 0; tries < 3; ++tries) {
    size = getxattr(path.c_str(), kAccessAclName, nullptr, 0);
    if (size < 0) return -1;
    acl->resize(static_cast<size_t>(size) + kAclEntrySize);
    size = getxattr(path.c_str(), kAccessAclName, acl->data(), acl->size());
    if (size >= 0 || errno != ERANGE) break;
  }
  return size;
}

}  // namespace

AclWriters ReadAclWriters(const std::string& path, const struct stat& buf) {
  AclWriters result;
  std::vector<unsigned char> acl;
  const ssize_t size = ReadAccessAcl(path, &acl);
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP) {
      result.status = AclWriters::kNoAcl;
    } else {
      result.status = AclWriters::kUnreadable;
      result.detail = strerror(errno);
    }
    return result;
  }
  const size_t length = static_cast<size_t>(size);
  const unsigned char* bytes = acl.data();
  if (length < kAclHeaderSize || (length - kAclHeaderSize) % kAclEntrySize ||
      LittleEndian(bytes, 4) != kAclVersion) {
    result.status = AclWriters::kUnreadable;
    result.detail = "malformed";
    return result;
  }
  // The mask bounds named users, named groups and the owning group; without
  // one (a minimal ACL) there are no named entries.
  bool mask_writes = true;
  for (size_t at = kAclHeaderSize; at < length; at += kAclEntrySize) {
    if (LittleEndian(bytes + at, 2) == kAclMask) {
      mask_writes = (LittleEndian(bytes + at + 2, 2) & kAclWrite) != 0;
    }
  }
  result.status = AclWriters::kRead;
  // The kernel grants a named user what the first entry of that user says,
  // and a group what any entry of it says.
  std::vector<uid_t> users_seen;
  for (size_t at = kAclHeaderSize; at < length; at += kAclEntrySize) {
    const uint32_t tag = LittleEndian(bytes + at, 2);
    const bool writes =
        (LittleEndian(bytes + at + 2, 2) & kAclWrite) != 0 && mask_writes;
    const uint32_t id = LittleEndian(bytes + at + 4, 4);
    switch (tag) {
      case kAclUserObj:
      case kAclOther:
      case kAclMask:
        break;
      case kAclUser: {
        const uid_t user = static_cast<uid_t>(id);
        if (std::find(users_seen.begin(), users_seen.end(), user) !=
            users_seen.end()) {
          break;
        }
        users_seen.push_back(user);
        if (writes) result.users.push_back(user);
        break;
      }
      case kAclGroupObj:
        if (writes) result.groups.push_back(buf.st_gid);
        break;
      case kAclGroup:
        if (writes) result.groups.push_back(static_cast<gid_t>(id));
        break;
      default:
        result.status = AclWriters::kUnreadable;
        result.detail = "has an entry of unknown kind";
        return result;
    }
  }
  return result;
}

// Why group `gid` lets someone other than the user (or root, when
// `root_too`) write: "" when it does not, " " when an account has it,
// else which process of another user holds it.
static std::string WhyGroupIsShared(gid_t gid, bool root_too,
                                    GroupScanMemo* scans) {
  if (!IsGroupOfNoAccountBut(gid, root_too)) return " ";
  pid_t pid = 0;
  uid_t uid = 0;
  if (!FindProcessHoldingGroupRemembered(gid, scans, &pid, &uid)) return "";
  if (pid == 0)
    return "the processes holding group " + std::to_string(gid) +
           " cannot be listed";
  return "group " + std::to_string(gid) + " is held by process " +
         std::to_string(pid) + " of uid " + std::to_string(uid);
}

// Why a group-writable `buf` (reached again through `path`) lets someone
// other than the user write it: "" when it does not, " " when its owner
// and mode tell why.
static std::string WhyGroupWritable(const struct stat& buf,
                                    const std::string& path,
                                    GroupScanMemo* scans) {
  const AclWriters acl = ReadAclWriters(path, buf);
  if (acl.status == AclWriters::kUnreadable) {
    return "its access ACL cannot be judged (" + acl.detail + ")";
  }
  if (acl.status == AclWriters::kNoAcl) {
    // The group and the mode, which the message names, say it all.
    return WhyGroupIsShared(buf.st_gid, false, scans);
  }
  // A named entry for root grants nothing root could not do anyway.
  for (uid_t user : acl.users) {
    if (user != buf.st_uid && user != geteuid() && user != 0) {
      return "its access ACL lets uid " + std::to_string(user) + " write";
    }
  }
  for (gid_t group : acl.groups) {
    const std::string shared =
        WhyGroupIsShared(group, group != buf.st_gid, scans);
    if (shared == " ") {
      return "its access ACL lets group " + std::to_string(group) +
             ", which other accounts have, write";
    }
    if (!shared.empty()) {
      return "its access ACL lets group " + std::to_string(group) +
             " write, and " + shared;
    }
  }
  return "";
}

bool IsTrustedStat(const struct stat& buf, const std::string& path,
                   bool allow_root_owner, std::string* why,
                   GroupScanMemo* scans) {
  std::string writers;
  if (!IsTrustedOwner(buf.st_uid, allow_root_owner) ||
      (buf.st_mode & S_IWOTH) != 0) {
    writers = " ";
  } else if ((buf.st_mode & S_IWGRP) != 0) {
    writers = WhyGroupWritable(buf, path, scans);
  }
  if (writers.empty()) return true;
  errno = EACCES;
  std::string text = DescribeOwnerAndMode(buf);
  if (writers != " ") text += ", and " + writers;
  return SetWhy(why, text);
}

bool CheckTrustedPath(const std::string& path, bool allow_root_owner,
                      std::string* why, GroupScanMemo* scans) {
  struct stat link_buf;
  if (lstat(path.c_str(), &link_buf) == -1) {
    const int error = errno;
    SetWhy(why, error == ENOENT ? "does not exist" : strerror(error));
    errno = error;
    return false;
  }
  if (S_ISLNK(link_buf.st_mode) &&
      !IsTrustedOwner(link_buf.st_uid, allow_root_owner)) {
    errno = EACCES;
    return SetWhy(why, "is a symbolic link owned by uid " +
                           std::to_string(link_buf.st_uid));
  }
  // What is not a link is judged by what lstat saw; a second look through
  // the name, which every command pays for each file it trusts, would only
  // widen the window in which the name can be changed.
  struct stat buf = link_buf;
  if (S_ISLNK(link_buf.st_mode) && stat(path.c_str(), &buf) == -1) {
    const int error = errno;
    SetWhy(why, "is a symbolic link whose target cannot be read: " +
                    std::string(strerror(error)));
    errno = error;
    return false;
  }
  if (!IsTrustedStat(buf, path, allow_root_owner, why, scans)) {
    if (why != nullptr && S_ISLNK(link_buf.st_mode)) {
      *why = "its target is " + *why;
    }
    return false;
  }
  return true;
}

namespace {

// A root-owned sticky directory lets others create entries, but only an
// entry's owner (or the directory's) may rename or remove it.
bool IsRootOwnedStickyDirectory(const struct stat& buf) {
  return S_ISDIR(buf.st_mode) && buf.st_uid == 0 && (buf.st_mode & S_ISVTX);
}

// The name under which the kernel reaches the file behind `fd` again, for
// the calls that take no descriptor of O_PATH (getxattr).
std::string DescriptorPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

void SplitInto(const std::string& path, std::deque<std::string>* parts,
               bool at_front) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") found.push_back(part);
    start = end + 1;
  }
  if (at_front) {
    parts->insert(parts->begin(), found.begin(), found.end());
  } else {
    parts->insert(parts->end(), found.begin(), found.end());
  }
}

// The directories held open by a walk, "/" first; each entry's path is the
// resolved one.
class HeldWay {
 public:
  HeldWay() = default;
  HeldWay(const HeldWay&) = delete;
  HeldWay& operator=(const HeldWay&) = delete;
  ~HeldWay() {
    for (const Step& step : steps_) close(step.fd);
  }

  struct Step {
    int fd;
    std::string path;
    struct stat buf;
  };

  bool empty() const { return steps_.empty(); }
  const Step& top() const { return steps_.back(); }
  void Push(int fd, const std::string& path, const struct stat& buf) {
    steps_.push_back({fd, path, buf});
  }
  void Pop() {
    close(steps_.back().fd);
    steps_.pop_back();
  }
  void PopToRoot() {
    while (steps_.size() > 1) Pop();
  }
  // Gives the top descriptor to the caller, who closes it.
  int ReleaseTop() {
    const int fd = steps_.back().fd;
    steps_.pop_back();
    return fd;
  }

 private:
  std::vector<Step> steps_;
};

bool FailWithErrno(std::string* why, const std::string& text, int error) {
  SetWhy(why, text + strerror(error));
  errno = error;
  return false;
}

// Judges a directory that lies on the way to what the walk looks for.
bool IsTrustedStep(const HeldWay::Step& step, GroupScanMemo* scans,
                   std::string* why) {
  if (!S_ISDIR(step.buf.st_mode)) {
    errno = ENOTDIR;
    return SetWhy(why, "'" + step.path + "' is not a directory");
  }
  if (IsRootOwnedStickyDirectory(step.buf)) return true;
  std::string step_why;
  if (!IsTrustedStat(step.buf, DescriptorPath(step.fd), true, &step_why,
                     scans)) {
    return SetWhy(why, "'" + step.path + "' is " + step_why);
  }
  return true;
}

// One walk in progress: the path asked for (absolute, without trailing
// slashes), the directories held so far, the components still ahead (a
// link's target is put in front of them) and how many links were followed.
struct Walk {
  std::string absolute;
  HeldWay way;
  std::deque<std::string> parts;
  int links = 0;
};

// Starts a walk of `path` at "/" held open. False with *why and errno when
// the path is empty or the working directory or "/" cannot be read.
bool StartWalk(const std::string& path, Walk* walk, std::string* why) {
  if (path.empty()) {
    errno = ENOENT;
    return SetWhy(why, "is empty");
  }
  walk->absolute = path;
  if (path[0] != '/') {
    std::string cwd;
    if (!TryGetCwd(&cwd)) {
      return FailWithErrno(why,
                           "the working directory cannot be read: ", errno);
    }
    walk->absolute = JoinPath(cwd, path);
  }
  std::string& absolute = walk->absolute;
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  const int root_fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat root_buf;
  if (root_fd < 0 || fstat(root_fd, &root_buf) != 0) {
    const int error = errno;
    if (root_fd >= 0) close(root_fd);
    return FailWithErrno(why, "'/' cannot be opened: ", error);
  }
  walk->way.Push(root_fd, "/", root_buf);
  SplitInto(absolute, &walk->parts, false);
  return true;
}

// What entering one component found.
enum class Entered {
  kDirectoryOrEnd,  // pushed onto the way: a directory, or what the path ends
                    // in
  kLink,            // a symbolic link, returned in *link and not pushed
  kMissing,         // no such entry (and nothing was to be made)
  kFailed,          // *why and errno say why
};

// A symbolic link met on the way, held open, and its owner.
struct FoundLink {
  int fd = -1;
  uid_t owner = 0;
};

// Opens `name` inside the directory on top of the way, which the caller
// has judged, never following a link; when it is missing and the walk makes
// directories, makes it there first. A directory someone else made in the
// meantime is opened all the same: it is judged before the walk goes on.
Entered EnterComponent(const std::string& name, const TrustedWalk& options,
                       Walk* walk, FoundLink* link, std::string* why) {
  const bool last = walk->parts.empty();
  const mode_t create_mode =
      last && !options.create_last ? 0 : options.create_mode;
  const mode_t mode = last && options.create_last_mode != 0
                          ? options.create_last_mode
                          : create_mode;
  const HeldWay::Step& dir = walk->way.top();
  const std::string step_path = JoinPath(dir.path, name);
  int fd = openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // What someone else made and removed again between the mkdir and the
  // open is simply made again, a bounded number of times.
  for (int tries = 0;
       fd < 0 && errno == ENOENT && create_mode != 0 && tries < kMaxCreateTries;
       ++tries) {
    if (mkdirat(dir.fd, name.c_str(), mode) != 0 && errno != EEXIST) {
      FailWithErrno(why, "'" + step_path + "' cannot be created: ", errno);
      return Entered::kFailed;
    }
    fd = openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    if (errno == ENOENT) return Entered::kMissing;
    FailWithErrno(why, "'" + step_path + "' cannot be opened: ", errno);
    return Entered::kFailed;
  }
  struct stat buf;
  if (fstat(fd, &buf) != 0) {
    const int error = errno;
    close(fd);
    FailWithErrno(why, "'" + step_path + "' cannot be examined: ", error);
    return Entered::kFailed;
  }
  if (S_ISLNK(buf.st_mode)) {
    link->fd = fd;
    link->owner = buf.st_uid;
    return Entered::kLink;
  }
  walk->way.Push(fd, step_path, buf);
  return Entered::kDirectoryOrEnd;
}

// Follows `link` (its descriptor is closed here), found at `link_path`: its
// owner must be trusted (the user alone when it is the last component and root
// may not own the end), its target is read and its components are put in
// front of those still ahead, from "/" again when it is absolute. False
// with *why and errno on an untrusted owner, an unreadable target or a loop.
bool FollowLink(const FoundLink& link, const std::string& link_path,
                bool allow_root_owner, Walk* walk, std::string* why) {
  // Whoever owns a link decides where it leads.
  if (!IsTrustedOwner(link.owner, allow_root_owner)) {
    close(link.fd);
    errno = EACCES;
    return SetWhy(why, "'" + link_path + "' is a symbolic link owned by uid " +
                           std::to_string(link.owner));
  }
  char target[4096];
  const ssize_t length = readlinkat(link.fd, "", target, sizeof(target));
  const int error = errno;
  close(link.fd);
  if (length < 0 || static_cast<size_t>(length) >= sizeof(target)) {
    return FailWithErrno(why, "'" + link_path + "' cannot be read: ",
                         length < 0 ? error : ENAMETOOLONG);
  }
  if (++walk->links > kMaxLinksFollowed) {
    return FailWithErrno(
        why, "'" + walk->absolute + "' cannot be resolved: ", ELOOP);
  }
  const std::string link_target(target, static_cast<size_t>(length));
  if (!link_target.empty() && link_target[0] == '/') walk->way.PopToRoot();
  SplitInto(link_target, &walk->parts, true);
  return true;
}

// Judges what the walk ended on (the top of the way) and hands its
// descriptor to the caller, with its resolved path in *resolved. -1 with
// *why and errno when it is not trusted.
int JudgeEnd(const TrustedWalk& options, Walk* walk, std::string* resolved,
             std::string* why) {
  const HeldWay::Step& end = walk->way.top();
  std::string end_why;
  if (!IsTrustedStat(end.buf, DescriptorPath(end.fd), options.allow_root_owner,
                     &end_why, options.group_scans)) {
    const std::string leads = end.path == walk->absolute
                                  ? ""
                                  : "leads to '" + end.path + "', which is ";
    SetWhy(why, "'" + walk->absolute + "' " + leads + end_why);
    errno = EACCES;
    return -1;
  }
  if (resolved != nullptr) *resolved = end.path;
  return walk->way.ReleaseTop();
}

}  // namespace

int OpenTrustedPath(const std::string& path, const TrustedWalk& options,
                    std::string* resolved, std::string* why) {
  Walk walk;
  if (!StartWalk(path, &walk, why)) return -1;
  while (!walk.parts.empty()) {
    const std::string name = walk.parts.front();
    walk.parts.pop_front();
    // Every directory the path goes through must be trusted before the
    // walk looks inside it, even only for its "..".
    if (!IsTrustedStep(walk.way.top(), options.group_scans, why)) return -1;
    if (name == "..") {
      if (walk.way.top().path != "/") walk.way.Pop();
      continue;
    }
    const std::string step_path = JoinPath(walk.way.top().path, name);
    FoundLink link;
    switch (EnterComponent(name, options, &walk, &link, why)) {
      case Entered::kDirectoryOrEnd:
        break;
      case Entered::kLink:
        if (!FollowLink(link, step_path,
                        !walk.parts.empty() || options.allow_root_owner, &walk,
                        why)) {
          return -1;
        }
        break;
      case Entered::kMissing:
        if (options.missing_ok) {
          if (resolved != nullptr) *resolved = step_path;
          errno = ENOENT;
          return kMissingTail;
        }
        SetWhy(why, "'" + walk.absolute + "' does not exist");
        errno = ENOENT;
        return -1;
      case Entered::kFailed:
        return -1;
    }
  }
  return JudgeEnd(options, &walk, resolved, why);
}

bool CheckTrustedAncestry(const std::string& path, std::string* why,
                          GroupScanMemo* scans) {
  TrustedWalk walk;
  walk.allow_root_owner = true;
  walk.group_scans = scans;
  const int fd = OpenTrustedPath(path, walk, nullptr, why);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool CheckTrustedWayTo(const std::string& path, std::string* why,
                       GroupScanMemo* scans) {
  TrustedWalk walk;
  walk.allow_root_owner = true;
  walk.group_scans = scans;
  walk.missing_ok = true;
  const int fd = OpenTrustedPath(path, walk, nullptr, why);
  if (fd == kMissingTail) return true;
  if (fd < 0) return false;
  close(fd);
  return true;
}

TrustedFileRead ReadTrustedFile(const std::string& path, bool allow_root_owner,
                                int max_size, std::string* content,
                                std::string* why, GroupScanMemo* scans) {
  if (!CheckTrustedPath(path, allow_root_owner, why, scans)) {
    return errno == ENOENT ? TrustedFileRead::kCannotRead
                           : TrustedFileRead::kUntrusted;
  }
  // Without blocking: a FIFO put in a file's place must not stop the reader.
  const int fd =
      open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd == -1) {
    return TrustedFileRead::kCannotRead;
  }
  TrustedFileRead result = TrustedFileRead::kCannotRead;
  struct stat held;
  if (fstat(fd, &held) != 0) {
    // errno says why.
  } else if (!S_ISREG(held.st_mode)) {
    errno = EINVAL;
  } else if (!IsTrustedStat(held, DescriptorPath(fd), allow_root_owner, why,
                            scans)) {
    result = TrustedFileRead::kUntrusted;
  } else if (ReadFrom(fd, content, max_size)) {
    result = TrustedFileRead::kRead;
  }
  const int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return result;
}

}  // namespace strel_util
