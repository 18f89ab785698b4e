// The install base: the directory into which the client unpacks the zip
// archive appended to its own executable (the server jar, native libraries,
// optionally a Java runtime), and the checks that keep it trustworthy.
//
// The archive carries its own 32-character install key; the install base is
// named by it, so client builds with different payloads live side by side.
// Extraction goes into a directory private to this process and appears under
// its final name only through one rename, so no client ever sees a
// half-written install base, and clients of different output bases (which
// the output-base lock does not serialise) may race safely. A failed
// extraction removes its private directory before the client ends, and the
// next extraction removes those that killed clients left behind. The
// install base records the version of the client that extracted it, and one
// that no output base has used for a month is removed when a server starts.
//
// Every extracted file is stamped with a modification time ten years in the
// future. A later run only stats each file: one whose time no longer lies
// ahead of the present has been touched since extraction, and the client
// refuses to run on a corrupt installation. The same stat tells whether the
// file could have been put there by another user: everything the client
// runs from the install base must belong to the user or to root and be
// writable by nobody else. This costs one stat per file and no reading of
// contents, so it can run on every command.
#ifndef QUARN_SRC_MAIN_CPP_STREL_INSTALL_H_
#define QUARN_SRC_MAIN_CPP_STREL_INSTALL_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "zip/zip.h"

namespace strel {

class StrelServer;

// The file operations by which an extraction puts an install base on disk.
// They sit behind this interface so that a test can record their order: an
// install base must be durable before the one rename that publishes it, and
// only a recording of the writes, stamps, syncs and the rename can show that
// nothing is published before it is synced. Failures leave errno set.
class InstallDisk {
 public:
  virtual ~InstallDisk() = default;
  // Creates `path` and its missing parents (strel_util::MakeDirectories).
  virtual bool MakeDirectories(const std::string& path, unsigned int mode) = 0;
  // Writes `size` bytes to the file `path` with `mode` (under the umask).
  virtual bool WriteFile(const std::string& path, const void* data, size_t size,
                         unsigned int mode) = 0;
  // Sets the access and modification times of `path` to the distant future.
  virtual bool StampDistantFuture(const std::string& path) = 0;
  // fsync()s the file or directory `path`; on failure *error holds the
  // whole report.
  virtual bool Sync(const std::string& path, std::string* error) = 0;
  // rename(); returns a strel_util::RenameResult.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
};

// The real disk (strel_install_posix.cc). The distant future is fixed when
// it is made.
std::unique_ptr<InstallDisk> CreateInstallDisk();

// Collects the name of every archive entry into globals->extracted_binaries
// (in archive order, directories included) and reads the install key into
// the string given at construction (not owned).
class GetInstallKeyFileProcessor : public devtools_pakt::ZipExtractorProcessor {
 public:
  explicit GetInstallKeyFileProcessor(std::string* install_md5)
      : install_md5_(install_md5) {}
  ~GetInstallKeyFileProcessor() override = default;

  // Records `filename`; true exactly for the entry "install_base_key".
  bool Accept(const char* filename, unsigned int attr) override;
  // Stores the key with white space stripped. Ends the process with
  // kLocalEnvironmentalError when the stripped key is not one safe path
  // component (IsSafeInstallKey) or not exactly 32 characters long.
  void Process(const char* filename, unsigned int attr,
               const unsigned char* data, size_t size) override;

 private:
  std::string* install_md5_;
};

// Why an extraction stopped: the exit code and the whole message the client
// ends with, composed when the fault happened (so that its errno is the
// fault's own), and reported only once the temporary directory is removed.
struct ExtractionFailure {
  int exit_code = 0;
  std::string message;
};

// Writes every entry below the output directory given at construction,
// through `disk` (not owned):
// files with mode 0755, directory entries and the parents of files as
// directories with mode 0755 (both under the umask). The first fault is
// recorded instead of ending the process; after it, nothing more is
// accepted.
class ExtractStrelZipProcessor : public devtools_pakt::ZipExtractorProcessor {
 public:
  ExtractStrelZipProcessor(const std::string& output_dir, InstallDisk* disk)
      : output_dir_(output_dir), disk_(disk) {}
  ~ExtractStrelZipProcessor() override = default;

  // False once a fault was recorded. Records a fault
  // (kLocalEnvironmentalError) when the entry name is absolute, empty or has
  // a ".." component: such a name would place a file outside the output
  // directory.
  bool Accept(const char* filename, unsigned int attr) override;
  // Creates a directory entry as a directory, or writes a file. Records a
  // fault with kInternalError when a directory cannot be created, and
  // kLocalEnvironmentalError when a file cannot be written.
  void Process(const char* filename, unsigned int attr,
               const unsigned char* data, size_t size) override;

  bool failed() const { return failure_.exit_code != 0; }
  const ExtractionFailure& failure() const { return failure_; }
  // The directories made for directory entries, which hold no file that
  // would get them synced otherwise.
  const std::vector<std::string>& directories() const { return directories_; }

 private:
  void Fail(int exit_code, const std::string& message);

  std::string output_dir_;
  InstallDisk* disk_;
  ExtractionFailure failure_;
  std::vector<std::string> directories_;
};

// True when `name` may be joined below a directory without leaving it: not
// empty, not absolute, and no component is "..".
bool IsSafeEntryName(const std::string& name);

// True when `key` names exactly one directory below the install root: not
// empty, not "." or "..", and made only of ASCII letters, digits, '.', '_'
// and '-' (so no '/', white space, control character or NUL).
bool IsSafeInstallKey(const std::string& key);

// Reads the install key (into globals->install_md5) and the entry list (into
// globals->extracted_binaries) from the archive `self_path`, and returns
// `root` joined with the key. Ends the process with kLocalEnvironmentalError
// when the archive cannot be opened or read (saying so in words when the
// executable looks stripped or truncated), or the key is missing or
// malformed.
std::string GetInstallBase(const std::string& root,
                           const std::string& self_path);

// `install_base` joined with "_embedded_binaries".
std::string GetEmbeddedBinariesRoot(const std::string& install_base);

// Makes sure a verified install base exists at options->install_base:
// extracts `self_path` into it when it is missing (setting
// globals->extract_data_time), then checks every extracted file. Returns
// only on success. Ends the process with kLocalEnvironmentalError when the
// install base is not a directory, is not trusted (another user owns or can
// write it or anything in it), a file is missing or modified, the archive
// cannot be extracted (a damaged entry, a full disk), or the rename into
// place keeps failing; with kInternalError when an extraction directory
// cannot be created. Nothing of a failed extraction is left behind.
void ExtractData(const std::string& self_path);

// Unpacks the archive `archive_path` into `embedded_binaries` (an existing
// directory) through `disk`, stamps every file with the distant future and
// syncs every file, every directory below `embedded_binaries` and that
// directory itself. Returns false with *failure filled at the first fault,
// leaving the cleaning up to the caller.
bool ActuallyExtractData(const std::string& archive_path,
                         const std::string& embedded_binaries,
                         InstallDisk* disk, ExtractionFailure* failure);

// The file in an install base, beside the embedded-binaries root, that
// names the version of the client that extracted it, for a person (and a
// script) looking at which installs are kept. Nothing runs from it.
constexpr char kInstallVersionFile[] = "client_version";

// Writes `version` and a newline into `temporary_dir`'s version file and
// syncs it and `temporary_dir` itself, the last step before the rename
// publishes the directory. False with *failure filled at the first fault.
bool WriteVersionAndSync(const std::string& temporary_dir,
                         const std::string& version, InstallDisk* disk,
                         ExtractionFailure* failure);

// The version an install base records, at most 64 printable ASCII
// characters; "" when it records none (made before versions were recorded)
// or the file holds anything else.
std::string ReadInstallVersion(const std::string& install_base);

// Makes the output base's "install" link name this client's install base.
// When it named another one, a connected `server` is shut down and
// globals->restart_reason becomes NEW_VERSION. Ends the process with
// kLocalEnvironmentalError when the link cannot be written, or when the
// install base's times cannot be refreshed although the install base may be
// written (a shared install base of root's is used as it is).
void EnsureCorrectRunningVersion(StrelServer* server);

// What one stat of an extracted file tells the verification pass.
enum class InstalledFileState {
  kMissing,    // cannot be stat'ed or read: deleted, or made unreadable
  kUntrusted,  // owned by another user than the caller or root, or
               // writable by someone else (a link: the link or its target)
  kDirectory,  // a trusted directory: not checked further
  kModified,   // its modification time no longer lies in the future
  kUntouched,  // as extracted
};

// Classifies extracted files with one stat each (two for a symbolic link,
// which extraction never makes), so that verifying a large install base on
// every command stays cheap. The mark for the modification time (the
// present) is taken once, at construction. Implemented with the platform
// code in strel_install_posix.cc.
class InstalledFileChecker {
 public:
  InstalledFileChecker();
  // For kUntrusted, *why (when given) says who owns the path and its mode.
  InstalledFileState Check(const std::string& path,
                           std::string* why = nullptr) const;

 private:
  time_t near_future_;
  unsigned int uid_;
};

// The private extraction directory of the process `pid`: the install base
// path, without trailing slashes, followed by ".tmp." and the pid.
std::string TemporaryInstallDir(const std::string& install_base,
                                const std::string& pid);

// Removes the extraction directories beside `install_base` that clients no
// longer running left behind ("<install base>.tmp.<pid>" of a pid that is
// not alive, or of this process's own pid, which a dead client once had).
// Only real directories owned by the effective user are touched; a
// directory that cannot be removed is reported as a warning.
void RemoveStaleTemporaryDirs(const std::string& install_base);

// Whether a rename that failed with `error` may pass when tried again: the
// target or the source is busy for the moment. Any other reason (a link or
// a file in the way, no permission, another file system, no space) stays.
bool IsPassingRenameError(int error);

// Moves the freshly extracted `temporary_dir` to `install_base` with one
// rename through `disk`, retrying up to 120 times (a second apart) while the
// rename fails for a passing reason (IsPassingRenameError). When another
// client put the same install base in place first, that one is kept and
// `temporary_dir` is removed. Ends the process with kLocalEnvironmentalError
// at once when the rename fails for any other reason, and when every
// attempt failed, naming both paths and the reason, after removing
// `temporary_dir`.
void RenameIntoPlace(const std::string& temporary_dir,
                     const std::string& install_base, InstallDisk* disk);

// ---- Install bases kept under an output user root -------------------------

// One install base in the install root of an output user root.
struct InstallBaseEntry {
  std::string path;
  std::string key;      // the directory's name
  std::string version;  // ReadInstallVersion; "" unknown
  uint64_t size_bytes = 0;
  bool size_known = false;
  int links = 0;  // output bases under the root whose "install" link names it
  int64_t mtime = 0;  // of the install base directory, seconds since the epoch
};

// The install bases directly in `<output_user_root>/install`, in name order:
// real directories of the effective user whose names are install keys
// (IsSafeInstallKey; extraction directories, "<key>.tmp.<pid>", are not
// install bases yet), each with the count of output bases under the root
// that link to it. With `measure`, each one's size on disk is added up.
std::vector<InstallBaseEntry> FindInstallBases(
    const std::string& output_user_root, bool measure);

// How long an install base that no output base links to is kept after its
// directory last changed (an output base switching to it refreshes that).
constexpr int64_t kUnusedInstallBaseDays = 30;

// Removes the install bases under `output_user_root` (FindInstallBases)
// that no output base links to and whose directory has not changed for
// kUnusedInstallBaseDays, never `in_use` (this client's own), nor one being
// extracted (which is not one yet). The time of `in_use` is refreshed when
// it is more than a day old, since an output base outside the root may use
// it without a link here. A base that cannot be removed is reported as a
// warning; nothing here ends the process.
void RemoveUnusedInstallBases(const std::string& output_user_root,
                              const std::string& in_use);

// ---- Platform services, in strel_install_posix.cc ---------------------------

// Removes `path` and everything below it without following symbolic links.
// Returns true on success; on failure leaves errno set by the failing call.
bool RemoveDirectoryTree(const std::string& path);

// True when `path` is a directory (not a link to one) owned by the
// effective user.
bool IsOwnDirectory(const std::string& path);

// True when a process `pid` exists, whoever owns it.
bool ProcessExists(int pid);

// The modification time of the directory `path` (not a link) owned by the
// effective user, in seconds since the epoch; false for anything else.
bool OwnDirectoryMtime(const std::string& path, int64_t* mtime);

// The space the files below `path` take on disk (their allocated blocks),
// counted without following links; false when some part cannot be read.
bool DiskUsage(const std::string& path, uint64_t* bytes);

// Seconds since the epoch by the wall clock.
int64_t GetEpochSeconds();

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_INSTALL_H_
