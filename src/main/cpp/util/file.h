// The file-system layer of the utility library: whole-file and descriptor
// reads and writes, pure path-string manipulation, access and type queries,
// directory creation with ownership and mode checks, renaming, symbolic
// links, syncing, the working directory, a recursive file lister, the
// modification-time service that marks extracted install files, and a
// one-way pipe between two threads. Paths are byte strings separated by '/';
// only MakeCanonical normalises them.
//
// Results are bool (true = success) unless stated; on failure errno is left
// describing the cause. The few operations that end the process say so.
#ifndef QUARN_SRC_MAIN_CPP_UTIL_FILE_H_
#define QUARN_SRC_MAIN_CPP_UTIL_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace strel_util {

// Status of ReadFromHandle and IPipe::Receive.
enum ReadStatus {
  READ_OK = 0,           // the read returned 0 or more bytes
  READ_OTHER_ERROR = 1,  // another failure (or a negative Receive size)
  READ_INTERRUPTED = 2,  // EINTR
  READ_AGAIN = 3,        // EAGAIN (ReadFromHandle only)
};

// Result of WriteToStdOutErr.
enum WriteResult {
  WRITE_OK = 0,
  WRITE_OTHER_ERROR = 1,
  WRITE_BROKEN_PIPE = 2,  // short write with errno EPIPE
};

// Result of RenameDirectory.
enum RenameResult {
  RENAME_OK = 0,
  RENAME_NOT_EMPTY = 1,  // the target is a non-empty directory
  RENAME_OTHER_ERROR = 2,
};

// One-way byte pipe between two threads of one process.
class IPipe {
 public:
  virtual ~IPipe() {}
  // One write of `size` bytes; true exactly when all were written. False for
  // a negative size. Safe to call from a signal handler.
  virtual bool Send(const void* buffer, int size) = 0;
  // One blocking read of at most `size` bytes. Returns the bytes read, 0 at
  // end of input, -1 on failure (or for a negative size, without reading).
  // *error (when given) gets READ_OK, READ_INTERRUPTED or READ_OTHER_ERROR.
  virtual int Receive(void* buffer, int size, int* error) = 0;
};

// Modification-time service. Extracted install files are stamped 10 years
// ahead; a file whose time is not beyond the present counts as modified.
class IFileMtime {
 public:
  virtual ~IFileMtime() {}
  // Sets *result to whether the mtime of `path` (following links) is later
  // than the mark, the time the service was made. False when the path cannot
  // be stat'ed.
  virtual bool GetIfInDistantFuture(const std::string& path, bool* result) = 0;
  // Sets the access and modification times of `path` to now.
  virtual bool SetToNow(const std::string& path) = 0;
  // Sets the access and modification times of `path` to the distant future.
  virtual bool SetToDistantFuture(const std::string& path) = 0;
};

// Visitor of directory entries.
class DirectoryEntryConsumer {
 public:
  virtual ~DirectoryEntryConsumer() {}
  // `name` is the entry's full path; `is_directory` is false for links.
  virtual void Consume(const std::string& name, bool is_directory) = 0;
};

// Lists directories through a replaceable lister.
using DirectoryLister = void (*)(const std::string&, DirectoryEntryConsumer*);

// Collects the non-directory entries of a tree, depth first.
class DirectoryTreeWalker : public DirectoryEntryConsumer {
 public:
  DirectoryTreeWalker(std::vector<std::string>* files,
                      DirectoryLister walk_entries)
      : files_(files), walk_entries_(walk_entries) {}

  void Consume(const std::string& path, bool is_directory) override;
  void Walk(const std::string& path) { walk_entries_(path, this); }

 private:
  std::vector<std::string>* files_;
  DirectoryLister walk_entries_;
};

// ---- Reading and writing -------------------------------------------------

// One read(); returns its result. *status (when given) gets a ReadStatus.
int ReadFromHandle(int fd, void* data, size_t size, int* status);

// Clears *content and reads to end of file, or until `max_size` bytes when
// max_size > 0. Interrupted and try-again reads are retried. False on another
// read failure, keeping what was read so far.
bool ReadFrom(int fd, std::string* content, int max_size = 0);

// Reads up to `size` bytes into `data`, stopping early (with true) at end of
// file. False on a read failure.
bool ReadFrom(int fd, void* data, size_t size);

// Opens `filename` read-only and reads it as ReadFrom does. False, with
// *content untouched, when the file cannot be opened.
bool ReadFile(const std::string& filename, std::string* content,
              int max_size = 0);
bool ReadFile(const std::string& filename, void* data, size_t size);

// How ReadRegularFile (or ReadJudgedRegularFile, file_posix.h) ended; errno
// describes kCannotOpen, kCannotExamine and kReadError.
enum class RegularFileStatus {
  kRead,
  kCannotOpen,
  kCannotExamine,  // fstat() of the open descriptor failed
  kRefused,        // the caller's judge refused the descriptor
  kNotRegular,
  kTooLarge,
  kReadError
};

// Reads the whole of `filename` into *content when it names (links followed)
// a regular file of at most `max_size` bytes. The file is opened without
// blocking, so a FIFO or a device is refused as kNotRegular instead of being
// waited on or read without end.
RegularFileStatus ReadRegularFile(const std::string& filename, size_t max_size,
                                  std::string* content);

// Replaces `filename` (unlinking whatever is there, so a symbolic link or a
// hard link is not written through) by a new file with the given permission
// bits (under the umask) holding the data. True when all bytes were written
// and the file closed.
bool WriteFile(const void* data, size_t size, const std::string& filename,
               unsigned int perm = 0644);
bool WriteFile(const std::string& content, const std::string& filename,
               unsigned int perm = 0644);

// Whether `filename` already is what WriteFile(content, filename) would
// leave: a regular file (not a link) with one name, owned by the effective
// user, writable by nobody else, holding exactly `content`. Opens it once
// and judges and reads that descriptor. False when it cannot be told.
bool FileHoldsExactly(const std::string& filename, const std::string& content);

// One fwrite() of the bytes to stdout (to_stdout) or stderr; no flush.
// Returns a WriteResult.
int WriteToStdOutErr(const void* data, size_t size, bool to_stdout);

// ---- Path strings (no file-system access) -----------------------------------

// (directory part, last part): "/a/b" -> ("/a", "b"), "/a" -> ("/", "a"),
// "a" -> ("", "a"), "/" -> ("/", ""), "a/b/" -> ("a/b", "").
std::pair<std::string, std::string> SplitPath(const std::string& path);
std::string Dirname(const std::string& path);
std::string Basename(const std::string& path);

// Joins with exactly one '/' between the parts when either side has or lacks
// one ("a"+"b" -> "a/b", "a/"+"/b" -> "a/b", ""+"b" -> "b", "a"+"" -> "a/").
std::string JoinPath(const std::string& path1, const std::string& path2);

bool IsAbsolute(const std::string& path);       // starts with '/'
bool IsRootDirectory(const std::string& path);  // exactly "/"
bool IsDevNull(const char* path);               // exactly "/dev/null"

// ---- Queries and simple actions ---------------------------------------------

// realpath(): the absolute path with links, "." and ".." resolved; the empty
// string when the path does not exist or cannot be resolved.
std::string MakeCanonical(const char* path);

bool PathExists(const std::string& path);  // follows links
bool CanAccess(const std::string& path, bool read, bool write, bool exec);
bool IsDirectory(const std::string& path);    // follows links
bool IsRegularFile(const std::string& path);  // follows links
bool CanReadFile(const std::string& path);
bool CanExecuteFile(const std::string& path);
bool CanAccessDirectory(const std::string& path);
bool UnlinkPath(const std::string& path);
bool ChangeDirectory(const std::string& path);

// rename(); returns a RenameResult.
int RenameDirectory(const std::string& old_path, const std::string& new_path);

// Stores the target of the symbolic link `name` in *target. False when the
// link cannot be read or its target does not fit in 4095 bytes.
bool ReadDirectorySymlink(const std::string& name, std::string* target);

// fsync()s a file or directory. On failure returns false with *error
// holding the whole report: "Error: failed to open '<path>' for syncing: "
// or "Error: failed to sync '<path>': ", then ErrnoText() of the fault.
bool SyncPath(const std::string& path, std::string* error);

// SyncPath(), ending the process with its report and
// kLocalEnvironmentalError on failure.
void SyncFile(const std::string& path);

// Stores the working directory in *cwd; false, with errno, when it cannot be
// read (removed, unreadable, or longer than 4095 bytes).
bool TryGetCwd(std::string* cwd);

// TryGetCwd(), ending the process with "Error: getcwd() failed: ..." and
// kInternalError on failure.
std::string GetCwd();

// mkdir() of `path` alone with `mode` (under the umask); false, with errno,
// when it exists already (whatever it is) or cannot be made. For a directory
// that must be new, so that nothing put there beforehand is reused.
bool CreateFreshDirectory(const std::string& path, unsigned int mode);

// Creates `path` and any missing parents with `mode` (under the umask).
// An existing `path` must be a directory owned by the effective user and is
// brought to `mode` minus the umask; existing parents need only be
// directories. Fails with EACCES for "" and "/" and for a directory owned by
// someone else, with ENOTDIR for a non-directory.
bool MakeDirectories(const std::string& path, unsigned int mode);

// What the scans for a process of another user holding a group found, each
// kept for a second. A scan reads the status of every process (about 10 us
// each, 3 ms with 280 of them), and one command judges a dozen
// group-writable directories of one group on its way (home, cache and
// workspace under umask 002): scanning for each cost 40 ms a command.
// Remembering is no looser than the scan itself, which can only tell who
// holds the group at one moment: a process that takes it a moment later is
// not seen either way. The client keeps one memo for its whole run
// (strel::GroupScans(), global_variables.h) and hands it to every trust
// check below; where a check is given none (nullptr), it scans each time.
// Not safe for use by two threads at once.
class GroupScanMemo {
 public:
  // What one scan of a group found: whether a process of another user
  // holds it and, when one does, the first found and its uid (pid 0: the
  // processes could not be listed, which counts as held).
  struct Found {
    bool held = false;
    pid_t pid = 0;
    uid_t uid = 0;
  };

  // The scan of `gid` recorded less than a second before `now_nanos` (a
  // monotonic clock), or nullptr.
  const Found* Recent(gid_t gid, int64_t now_nanos) const;
  // Records a scan of `gid` made at `now_nanos`, in place of any older one.
  void Record(gid_t gid, const Found& found, int64_t now_nanos);

 private:
  struct Entry {
    gid_t gid;
    Found found;
    int64_t at_nanos;
  };
  std::vector<Entry> entries_;
};

// Whether `path` may be trusted by the effective user: the file or directory
// is owned by that user (or by root, when `allow_root_owner`) and nobody else
// can write it. Other-writable is refused. Group write (the mode's group
// bit, or an extended access ACL entry for the owning group or a named
// group, after the ACL mask) is accepted only for a group that no other
// account has, as a listed member or as its primary group: a umask of 002
// with per-user groups passes, a shared group such as "users" does not. An
// ACL entry that lets a named user other than the owner write is refused. A
// final symbolic link is followed and its target judged, but the link
// itself must be owned by the user (or root, when allowed): a link planted
// by someone else is refused whatever it points to. Links inside the path
// are resolved by the kernel, so the caller checks each directory it relies
// on (CheckTrustedAncestry does). On false, *why (when given) says why in
// words, e.g. "owned by uid 65534, group 65534, mode 0777" or "does not
// exist". `scans` (may be nullptr) remembers the scans of group holders.
bool CheckTrustedPath(const std::string& path, bool allow_root_owner,
                      std::string* why, GroupScanMemo* scans = nullptr);

// How ReadTrustedFile ended.
enum class TrustedFileRead {
  kRead,        // *content holds the file
  kCannotRead,  // missing, not a regular file, or unreadable
  kUntrusted,   // judged as CheckTrustedPath judges, and refused
};

// Reads `path` as ReadFrom does (at most max_size bytes when max_size > 0)
// only when it may be trusted: CheckTrustedPath's rule for the name (a
// final link must be the user's, or root's when allowed), then the same
// rule for the file opened (once, links followed, without blocking), and
// the bytes come from that descriptor: what is judged is what is read. On
// kUntrusted, *why says why in CheckTrustedPath's words; on kCannotRead,
// errno says why.
TrustedFileRead ReadTrustedFile(const std::string& path, bool allow_root_owner,
                                int max_size, std::string* content,
                                std::string* why, GroupScanMemo* scans);

// Whether `path` and the whole way to it may be trusted by the effective
// user: `path` as CheckTrustedPath judges it (root may own it), and every
// directory above it from "/" down, following links as the kernel would,
// owned by the user or root and writable by nobody else. A directory above
// `path` may also be a root-owned sticky directory such as /tmp, where
// others may add entries but not rename or remove ours; `path` itself may
// not. A symbolic link on the way must be owned by the user or root, since
// whoever owns it decides where it leads. The walk goes through descriptors
// (file_posix.h OpenTrustedPath), so a rename while it runs cannot make it
// judge one directory and descend through another. A relative `path` is
// taken from the working directory. On false, *why (when given) names the
// step that failed, e.g. "'/srv/team' is owned by uid 1001, group 1001,
// mode 0755", and errno is ENOENT when something on the way is missing.
// `scans` as for CheckTrustedPath.
bool CheckTrustedAncestry(const std::string& path, std::string* why,
                          GroupScanMemo* scans = nullptr);

// CheckTrustedAncestry for a path that may not exist yet: true when what
// exists of the way to it is trusted, so that whatever the caller creates
// there stays its own. An existing `path` is judged as CheckTrustedAncestry
// judges it.
bool CheckTrustedWayTo(const std::string& path, std::string* why,
                       GroupScanMemo* scans = nullptr);

// ---- Directory listing ------------------------------------------------------

// Calls consume->Consume() for every entry of `path` except "." and "..",
// with the joined path and whether it is a directory (a link never is).
// Does nothing when the directory cannot be opened. Ends the process with
// kInternalError when an entry's type is unknown and lstat() fails.
void ForEachDirectoryEntry(const std::string& path,
                           DirectoryEntryConsumer* consume);

// Appends the path of every non-directory entry under `path`, at any depth,
// to *files (unsorted; links are listed and not followed).
void GetAllFilesUnder(const std::string& path, std::vector<std::string>* files);

// GetAllFilesUnder over the given lister (a test may substitute its own).
void _GetAllFilesUnder(const std::string& path, std::vector<std::string>* files,
                       DirectoryLister walk_entries);

// ---- Factories --------------------------------------------------------------

// A new modification-time service. Ends the process with kInternalError
// when the clock cannot be read.
std::unique_ptr<IFileMtime> CreateFileMtime();

// A new pipe with both ends close-on-exec. Ends the process with
// kLocalEnvironmentalError when the pipe cannot be created or marked.
std::unique_ptr<IPipe> CreatePipe();

}  // namespace strel_util

#endif  // QUARN_SRC_MAIN_CPP_UTIL_FILE_H_
