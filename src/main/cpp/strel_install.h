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
// next extraction removes those that killed clients left behind.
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
#include <ctime>
#include <string>
#include <vector>

#include "zip/zip.h"

namespace strel {

class StrelServer;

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

// Writes every entry below the output directory given at construction:
// files with mode 0755, directory entries and the parents of files as
// directories with mode 0755 (both under the umask). The first fault is
// recorded instead of ending the process; after it, nothing more is
// accepted.
class ExtractStrelZipProcessor : public devtools_pakt::ZipExtractorProcessor {
 public:
  explicit ExtractStrelZipProcessor(const std::string& output_dir)
      : output_dir_(output_dir) {}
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
// directory), stamps every file with the distant future and syncs every
// file, every directory below `embedded_binaries` and that directory
// itself. Returns false with *failure filled at the first fault, leaving
// the cleaning up to the caller.
bool ActuallyExtractData(const std::string& archive_path,
                         const std::string& embedded_binaries,
                         ExtractionFailure* failure);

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

// Moves the freshly extracted `temporary_dir` to `install_base` with one
// rename, retrying up to 120 times (a second apart) when the rename fails
// for a reason other than the target being a non-empty directory. When
// another client put the same install base in place first, that one is kept
// and `temporary_dir` is removed. Ends the process with
// kLocalEnvironmentalError when every attempt failed, after removing
// `temporary_dir`.
void RenameIntoPlace(const std::string& temporary_dir,
                     const std::string& install_base);

// ---- Platform services, in strel_install_posix.cc ---------------------------

// Removes `path` and everything below it without following symbolic links.
// Returns true on success; on failure leaves errno set by the failing call.
bool RemoveDirectoryTree(const std::string& path);

// True when `path` is a directory (not a link to one) owned by the
// effective user.
bool IsOwnDirectory(const std::string& path);

// True when a process `pid` exists, whoever owns it.
bool ProcessExists(int pid);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_INSTALL_H_
