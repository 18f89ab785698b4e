// The install base: the directory into which the client unpacks the zip
// archive appended to its own executable (the server jar, native libraries,
// optionally a Java runtime), and the checks that keep it trustworthy.
//
// The archive carries its own 32-character install key; the install base is
// named by it, so client builds with different payloads live side by side.
// Extraction goes into a directory private to this process and appears under
// its final name only through one rename, so no client ever sees a
// half-written install base, and clients of different output bases (which
// the output-base lock does not serialise) may race safely.
//
// Every extracted file is stamped with a modification time ten years in the
// future. A later run only stats each file: one whose time is no longer
// beyond "now plus nine years" has been touched since extraction, and the
// client refuses to run on a corrupt installation. This costs one stat per
// file and no reading of contents, so it can run on every command.
#ifndef QUARN_SRC_MAIN_CPP_STREL_INSTALL_H_
#define QUARN_SRC_MAIN_CPP_STREL_INSTALL_H_

#include <cstddef>
#include <ctime>
#include <string>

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
  // Stores the key with white space stripped. Ends the process with exit
  // code 36 when the stripped key is not exactly 32 characters long.
  void Process(const char* filename, unsigned int attr,
               const unsigned char* data, size_t size) override;

 private:
  std::string* install_md5_;
};

// Writes every non-directory entry below the output directory given at
// construction, with mode 0755, creating parent directories with mode 0777.
class ExtractStrelZipProcessor : public devtools_pakt::ZipExtractorProcessor {
 public:
  explicit ExtractStrelZipProcessor(const std::string& output_dir)
      : output_dir_(output_dir) {}
  ~ExtractStrelZipProcessor() override = default;

  // False for directory entries. Ends the process with exit code 36 when the
  // entry name is absolute, empty or has a ".." component: such a name would
  // place a file outside the output directory, and nothing is written for it.
  bool Accept(const char* filename, unsigned int attr) override;
  // Ends the process with exit code 37 when the parent directory cannot be
  // created, and 36 when the file cannot be written.
  void Process(const char* filename, unsigned int attr,
               const unsigned char* data, size_t size) override;

 private:
  std::string output_dir_;
};

// True when `name` may be joined below a directory without leaving it: not
// empty, not absolute, and no component is "..".
bool IsSafeEntryName(const std::string& name);

// Reads the install key (into globals->install_md5) and the entry list (into
// globals->extracted_binaries) from the archive `self_path`, and returns
// `root` joined with the key. Ends the process with exit code 36 when the
// archive cannot be opened or read, or the key is missing or malformed.
std::string GetInstallBase(const std::string& root,
                           const std::string& self_path);

// `install_base` joined with "_embedded_binaries".
std::string GetEmbeddedBinariesRoot(const std::string& install_base);

// Makes sure a verified install base exists at options->install_base:
// extracts `self_path` into it when it is missing (setting
// globals->extract_data_time), otherwise checks every extracted file.
// Returns only on success. Ends the process with exit code 36 when the
// install base is not a directory, a file is missing, unstattable or
// modified, the archive cannot be extracted, or the rename into place keeps
// failing; with 37 when the extraction directory cannot be created.
void ExtractData(const std::string& self_path);

// Unpacks the archive `archive_path` into `embedded_binaries`, stamps every
// file with the distant future and syncs every file, every directory below
// `embedded_binaries` and that directory itself. Exit codes as ExtractData.
void ActuallyExtractData(const std::string& archive_path,
                         const std::string& embedded_binaries);

// Makes the output base's "install" link name this client's install base.
// When it named another one, a connected `server` is shut down and
// globals->restart_reason becomes NEW_VERSION. Ends the process with exit
// code 36 when the link or the install base's times cannot be written.
void EnsureCorrectRunningVersion(StrelServer* server);

// What one stat of an extracted file tells the verification pass.
enum class InstalledFileState {
  kMissing,    // cannot be stat'ed or read: deleted, or made unreadable
  kDirectory,  // a directory: not checked further
  kModified,   // its modification time is no longer in the distant future
  kUntouched,  // as extracted
};

// Classifies extracted files with one stat each (following links), so that
// verifying a large install base on every command stays cheap. The
// near-future mark (now plus nine years) is taken once, at construction.
// Implemented with the platform code in strel_install_posix.cc.
class InstalledFileChecker {
 public:
  InstalledFileChecker();
  InstalledFileState Check(const std::string& path) const;

 private:
  time_t near_future_;
  unsigned int uid_;
};

// The private extraction directory of the process `pid`: the install base
// path, without trailing slashes, followed by ".tmp." and the pid.
std::string TemporaryInstallDir(const std::string& install_base,
                                const std::string& pid);

// Moves the freshly extracted `temporary_dir` to `install_base` with one
// rename, retrying up to 120 times (a second apart) when the rename fails
// for a reason other than the target being a non-empty directory. When
// another client put the same install base in place first, that one is kept
// and `temporary_dir` is removed. Ends the process with exit code 36 when
// every attempt failed.
void RenameIntoPlace(const std::string& temporary_dir,
                     const std::string& install_base);

// Removes `path` and everything below it without following symbolic links.
// Returns true on success; on failure leaves errno set by the failing call.
// Implemented in strel_install_posix.cc.
bool RemoveDirectoryTree(const std::string& path);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_INSTALL_H_
