// Reads the install key from the archive appended to the executable,
// extracts that archive into the install base, verifies an existing install
// base, and keeps the output base's "install" link pointing at it.
//
// Why the distant future: extraction stamps every file ten years ahead.
// Nothing a user or a build does leaves such a time behind (editing,
// copying or touching a file sets the present), so a later run can tell an
// untouched file from a changed one with a single stat and without reading
// its contents. The mark tested against is the present: an install base
// extracted years ago still verifies, because its stamp still lies ahead,
// while a file written or touched a second ago does not. (A mark of "now
// plus nine years" made every install base look modified a year after its
// extraction, when the mark overtook the stamp.)
//
// Why one rename: clients of different output bases share the install base
// and do not share a lock. Each extracts into "<install base>.tmp.<pid>",
// syncs everything, and renames that directory into place. The first rename
// wins; a loser sees a non-empty target, keeps the winner's copy and removes
// its own. Whatever goes wrong on the way (a full disk, a damaged entry) is
// reported only after the private directory is gone, so a failed run leaves
// nothing behind; a client killed meanwhile leaves its directory to the
// next extraction, which removes it once that client's pid is not alive.
//
// Why the trust check: a directory another user can write lets that user
// replace the server jar with their own and stamp it with a future time (an
// owner may set any time), so an install base is used only when it and
// everything in it belong to the user or to root and nobody else can write
// them. A root-owned, read-only install base shared by all users passes
// that check and is used as it is, without extraction.
#include "src/main/cpp/strel_install.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/output_base_files.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_host.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/strings.h"
#include "zip/zip.h"

namespace strel {

namespace {

constexpr char kInstallKeyEntry[] = "install_base_key";
constexpr size_t kInstallKeyLength = 32;
constexpr int kMaxRenameAttempts = 120;
constexpr unsigned int kInstallDirMode = 0755;
constexpr unsigned int kInstallFileMode = 0755;
constexpr unsigned int kInstallVersionMode = 0644;
// A version is a few characters; the bound only guards memory.
constexpr size_t kMaxVersionBytes = 64;
// The version of the client, recorded in every install base it extracts;
// set by the build.
constexpr char kClientVersion[] = QUARN_VERSION;
// How stale the time of the install base in use may grow before a server
// start refreshes it (one write a day at most).
constexpr int64_t kInstallBaseRefreshSeconds = 24 * 60 * 60;

const char* ProductName() { return globals->options->product_name.c_str(); }

// The message pdie() would print for `what` with the current errno.
std::string ErrnoMessage(const std::string& what) {
  return strel_util::ErrnoReport(what, errno);
}

// `text` with every byte that is not printable ASCII (and the quote and
// the backslash) written as a C escape, for quoting untrusted bytes.
std::string EscapeForMessage(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

// The message for an archive that cannot be opened, given the reader's own
// account of why. A file that opens but holds no readable archive (errno
// EIO) is, for a client that worked once, nearly always one whose appended
// install data was stripped off or cut short, and the one cure is a fresh
// copy: that is all the user is told, since the reader's account (no end
// record, no central directory, an I/O error) says the same in terms only a
// zip expert acts on.
std::string OpenFailureMessage(const std::string& archive_path,
                               const std::string& reader_error) {
  if (errno == EIO) {
    return "The " + std::string(ProductName()) + " executable '" +
           archive_path +
           "' looks stripped or truncated: its install data is missing or cut "
           "short. Please reinstall it.";
  }
  return reader_error + "\n\nFailed to open " + std::string(ProductName()) +
         " as a zip file: " + strel_util::GetLastErrorString();
}

// Opens `archive_path` for `processor` or ends the process with
// kLocalEnvironmentalError.
std::unique_ptr<devtools_pakt::ZipExtractor> OpenArchiveOrDie(
    const std::string& archive_path,
    devtools_pakt::ZipExtractorProcessor* processor) {
  std::string reader_error;
  std::unique_ptr<devtools_pakt::ZipExtractor> extractor(
      devtools_pakt::ZipExtractor::Create(archive_path.c_str(), processor,
                                          &reader_error));
  if (extractor == nullptr) {
    strel_util::die(strel_util::kLocalEnvironmentalError, "%s",
                    OpenFailureMessage(archive_path, reader_error).c_str());
  }
  return extractor;
}

// Removes a failed extraction's directory, then ends the process with the
// fault that stopped it.
[[noreturn]] void CleanUpAndDie(const std::string& temporary_dir,
                                const ExtractionFailure& failure) {
  if (!RemoveDirectoryTree(temporary_dir)) {
    strel_util::PrintWarning(
        "could not remove the partial install directory '%s': %s",
        temporary_dir.c_str(), strel_util::GetLastErrorString().c_str());
  }
  strel_util::die(failure.exit_code, "%s", failure.message.c_str());
}

// Syncs `dir` and its parents up to (not including) `embedded_binaries`,
// skipping those already synced. False with *failure at the first fault.
bool SyncDirectoriesUpTo(const std::string& dir,
                         const std::string& embedded_binaries,
                         InstallDisk* disk, std::set<std::string>* synced_dirs,
                         ExtractionFailure* failure) {
  for (std::string at = dir;
       at != embedded_binaries && synced_dirs->count(at) == 0 && !at.empty() &&
       !strel_util::IsRootDirectory(at);
       at = strel_util::Dirname(at)) {
    if (!disk->Sync(at, &failure->message)) {
      failure->exit_code = strel_util::kLocalEnvironmentalError;
      return false;
    }
    synced_dirs->insert(at);
  }
  return true;
}

// Stamps every extracted file with the distant future and makes files and
// directories durable before the rename publishes them. Each directory below
// `embedded_binaries` is synced once, right after the first file under it;
// directory entries without files are synced last, before the root.
bool StampAndSync(const std::string& embedded_binaries,
                  const std::vector<std::string>& empty_dirs, InstallDisk* disk,
                  ExtractionFailure* failure) {
  std::vector<std::string> files;
  strel_util::GetAllFilesUnder(embedded_binaries, &files);
  std::set<std::string> synced_dirs;
  for (const std::string& file : files) {
    if (!disk->StampDistantFuture(file)) {
      failure->exit_code = strel_util::kLocalEnvironmentalError;
      failure->message =
          ErrnoMessage("failed to set timestamp on '" + file + "'");
      return false;
    }
    if (!disk->Sync(file, &failure->message)) {
      failure->exit_code = strel_util::kLocalEnvironmentalError;
      return false;
    }
    if (!SyncDirectoriesUpTo(strel_util::Dirname(file), embedded_binaries, disk,
                             &synced_dirs, failure)) {
      return false;
    }
  }
  for (const std::string& dir : empty_dirs) {
    if (!SyncDirectoriesUpTo(dir, embedded_binaries, disk, &synced_dirs,
                             failure)) {
      return false;
    }
  }
  if (!disk->Sync(embedded_binaries, &failure->message)) {
    failure->exit_code = strel_util::kLocalEnvironmentalError;
    return false;
  }
  return true;
}

// Whether removing `install_base` takes nothing of anyone else's: a
// directory of the user's own, or a link (whoever planted it) in one.
bool IsRemovableByUser(const std::string& install_base) {
  std::string target;
  return IsOwnDirectory(install_base) ||
         (strel_util::ReadDirectorySymlink(install_base, &target) &&
          IsOwnDirectory(strel_util::Dirname(install_base)));
}

// The cure named is removal only for an install base the user may remove:
// another user's (or root's) directory is not theirs to remove.
[[noreturn]] void DieOfUntrustedPath(const std::string& path,
                                     const std::string& why,
                                     const std::string& install_base) {
  const std::string cure =
      IsRemovableByUser(install_base)
          ? "Please remove '" + install_base + "' and try again."
          : "It is not yours to remove; choose another with "
            "--install_base=<directory> or --output_user_root=<directory>.";
  strel_util::die(strel_util::kLocalEnvironmentalError,
                  "Error: untrusted installation: '%s' is %s, but what the "
                  "client runs must belong to you or to root and be writable "
                  "by nobody else. %s",
                  path.c_str(), why.c_str(), cure.c_str());
}

// Ends the process unless `path`, a directory the install base relies on,
// is trusted. A missing one is left to the per-file checks.
void CheckDirectoryTrust(const InstalledFileChecker& checker,
                         const std::string& path,
                         const std::string& install_base) {
  std::string why;
  if (checker.Check(path, &why) == InstalledFileState::kUntrusted) {
    DieOfUntrustedPath(path, why, install_base);
  }
}

// Every directory between `embedded_binaries` and the extracted names, each
// once, parents before children. Archive order keeps the entries of one
// directory together, so most names cost one comparison with the last
// directory seen.
std::vector<std::string> DirectoriesOfEntries(
    const std::string& embedded_binaries,
    const std::vector<std::string>& names) {
  std::set<std::string> seen;
  std::vector<std::string> dirs;
  std::string last;
  for (const std::string& name : names) {
    const size_t slash = name.find_last_of('/');
    if (slash == std::string::npos || slash == 0) continue;
    if (name.compare(0, slash, last) == 0 && last.size() == slash) continue;
    last = name.substr(0, slash);
    std::vector<std::string> chain;
    for (std::string dir = last; !dir.empty() && seen.insert(dir).second;
         dir = strel_util::Dirname(dir)) {
      chain.push_back(strel_util::JoinPath(embedded_binaries, dir));
    }
    dirs.insert(dirs.end(), chain.rbegin(), chain.rend());
  }
  return dirs;
}

// Ends the process with an untrusted- or corrupt-installation message
// unless the install base, every directory in it and every extracted file
// are trusted, present and untouched.
void VerifyInstallBase(const std::string& install_base) {
  std::string why;
  if (!strel_util::CheckTrustedPath(install_base, true, &why, GroupScans())) {
    DieOfUntrustedPath(install_base, why, install_base);
  }
  // A directory above it that someone else can change lets them put
  // another install base in its place between this check and the JVM.
  if (!strel_util::CheckTrustedAncestry(install_base, &why, GroupScans())) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "Error: untrusted installation: the way to '%s' cannot "
                    "be trusted: %s; it and every directory above it must be "
                    "owned by you or root and writable by nobody else.",
                    install_base.c_str(), why.c_str());
  }
  const std::string embedded_binaries = GetEmbeddedBinariesRoot(install_base);
  const InstalledFileChecker checker;
  CheckDirectoryTrust(checker, embedded_binaries, install_base);
  for (const std::string& dir :
       DirectoriesOfEntries(embedded_binaries, globals->extracted_binaries)) {
    CheckDirectoryTrust(checker, dir, install_base);
  }
  for (const std::string& name : globals->extracted_binaries) {
    const std::string path = strel_util::JoinPath(embedded_binaries, name);
    switch (checker.Check(path, &why)) {
      case InstalledFileState::kDirectory:
      case InstalledFileState::kUntouched:
        break;
      case InstalledFileState::kUntrusted:
        DieOfUntrustedPath(path, why, install_base);
      case InstalledFileState::kMissing:
        strel_util::die(strel_util::kLocalEnvironmentalError,
                        "Error: corrupt installation: file '%s' missing. "
                        "Please remove '%s' and try again.",
                        path.c_str(), install_base.c_str());
      case InstalledFileState::kModified:
        strel_util::die(strel_util::kLocalEnvironmentalError,
                        "Error: corrupt installation: file '%s' modified.  "
                        "Please remove '%s' and try again.",
                        path.c_str(), install_base.c_str());
    }
  }
}

// Makes the private extraction directory and its embedded-binaries root.
// The private directory is made fresh, never reused, so nothing another
// process put there beforehand can end up in the install base.
void CreateTemporaryInstallDir(const std::string& temporary_dir) {
  const std::string parent = strel_util::Dirname(temporary_dir);
  if (!parent.empty() && !strel_util::IsDirectory(parent) &&
      !strel_util::MakeDirectories(parent, kInstallDirMode)) {
    strel_util::pdie(strel_util::kInternalError, "couldn't create '%s'",
                     parent.c_str());
  }
  if (!strel_util::CreateFreshDirectory(temporary_dir, kInstallDirMode)) {
    strel_util::pdie(strel_util::kInternalError, "couldn't create '%s'",
                     temporary_dir.c_str());
  }
  const std::string embedded_binaries = GetEmbeddedBinariesRoot(temporary_dir);
  if (!strel_util::CreateFreshDirectory(embedded_binaries, kInstallDirMode)) {
    ExtractionFailure failure;
    failure.exit_code = strel_util::kInternalError;
    failure.message =
        ErrnoMessage("couldn't create '" + embedded_binaries + "'");
    CleanUpAndDie(temporary_dir, failure);
  }
}

}  // namespace

std::string TemporaryInstallDir(const std::string& install_base,
                                const std::string& pid) {
  // A trailing "/" (as in --install_base=/x/ib/) would otherwise put the
  // temporary directory inside the install base, which can never be renamed
  // onto its own parent.
  std::string base = install_base;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + ".tmp." + pid;
}

bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

bool IsSafeInstallKey(const std::string& key) {
  if (key.empty() || key == "." || key == "..") return false;
  for (char c : key) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool GetInstallKeyFileProcessor::Accept(const char* filename,
                                        unsigned int /*attr*/) {
  globals->extracted_binaries.push_back(filename);
  return std::string(filename) == kInstallKeyEntry;
}

void GetInstallKeyFileProcessor::Process(const char* /*filename*/,
                                         unsigned int /*attr*/,
                                         const unsigned char* data,
                                         size_t size) {
  std::string key(reinterpret_cast<const char*>(data), size);
  strel_util::StripWhitespace(&key);
  // The key becomes a directory name below the install root: anything but
  // one plain component could point the client at a directory of the
  // archive maker's choosing.
  if (!IsSafeInstallKey(key)) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "\nFailed to extract install_base_key: the key \"%s\" is "
                    "not one path component of letters, digits, '.', '_' and "
                    "'-'",
                    EscapeForMessage(key).c_str());
  }
  if (key.size() != kInstallKeyLength) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "\nFailed to extract install_base_key: file size mismatch "
                    "(should be 32, is %zd)",
                    static_cast<ssize_t>(key.size()));
  }
  *install_md5_ = key;
}

void ExtractStrelZipProcessor::Fail(int exit_code, const std::string& message) {
  if (failed()) return;
  failure_.exit_code = exit_code;
  failure_.message = message;
}

bool ExtractStrelZipProcessor::Accept(const char* filename,
                                      unsigned int /*attr*/) {
  if (failed()) return false;
  if (!IsSafeEntryName(filename)) {
    Fail(strel_util::kLocalEnvironmentalError,
         "\nFailed to write zipped file \"" + std::string(filename) +
             "\": the entry name is absolute or has a '..' component, so "
             "it would be written outside the installation directory");
    return false;
  }
  return true;
}

void ExtractStrelZipProcessor::Process(const char* filename, unsigned int attr,
                                       const unsigned char* data, size_t size) {
  if (!Accept(filename, attr)) return;
  const std::string name = filename;
  const std::string path = strel_util::JoinPath(output_dir_, name);
  // Info-ZIP marks directories with the attribute; other writers only end
  // the name with '/'. Either way a directory is made, so that a later run
  // finds every listed entry.
  if (devtools_pakt::zipattr_is_dir(attr) || name.back() == '/') {
    std::string dir = path;
    while (dir.size() > output_dir_.size() && dir.back() == '/') {
      dir.pop_back();
    }
    if (!disk_->MakeDirectories(dir, kInstallDirMode)) {
      Fail(strel_util::kInternalError,
           ErrnoMessage("couldn't create '" + path + "'"));
      return;
    }
    directories_.push_back(dir);
    return;
  }
  if (!disk_->MakeDirectories(strel_util::Dirname(path), kInstallDirMode)) {
    Fail(strel_util::kInternalError,
         ErrnoMessage("couldn't create '" + path + "'"));
    return;
  }
  if (!disk_->WriteFile(path, data, size, kInstallFileMode)) {
    const bool over_size_limit = errno == EFBIG;
    std::string message = "\nFailed to write zipped file \"" + path +
                          "\": " + strel_util::GetLastErrorString();
    if (over_size_limit) {
      message +=
          " (the limit on the size of files written, ulimit -f, is "
          "smaller than this file)";
    }
    Fail(strel_util::kLocalEnvironmentalError, message);
  }
}

std::string GetInstallBase(const std::string& root,
                           const std::string& self_path) {
  GetInstallKeyFileProcessor processor(&globals->install_md5);
  std::unique_ptr<devtools_pakt::ZipExtractor> extractor =
      OpenArchiveOrDie(self_path, &processor);
  if (extractor->ProcessAll() < 0) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "\nFailed to extract install_base_key: %s",
                    extractor->GetError());
  }
  if (globals->install_md5.empty()) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "\nFailed to find install_base_key's in zip file");
  }
  return strel_util::JoinPath(root, globals->install_md5);
}

std::string GetEmbeddedBinariesRoot(const std::string& install_base) {
  return strel_util::JoinPath(install_base, "_embedded_binaries");
}

bool ActuallyExtractData(const std::string& archive_path,
                         const std::string& embedded_binaries,
                         InstallDisk* disk, ExtractionFailure* failure) {
  ExtractStrelZipProcessor processor(embedded_binaries, disk);
  fprintf(stderr, "Extracting %s installation...\n", ProductName());
  std::string reader_error;
  std::unique_ptr<devtools_pakt::ZipExtractor> extractor(
      devtools_pakt::ZipExtractor::Create(archive_path.c_str(), &processor,
                                          &reader_error));
  if (extractor == nullptr) {
    failure->exit_code = strel_util::kLocalEnvironmentalError;
    failure->message = OpenFailureMessage(archive_path, reader_error);
    return false;
  }
  // Entry by entry, so that the first fault stops the reading: nothing is
  // inflated or written after it.
  while (!processor.failed() && extractor->ProcessNext()) {
  }
  if (processor.failed()) {
    *failure = processor.failure();
    return false;
  }
  if (extractor->GetError() != nullptr) {
    failure->exit_code = strel_util::kLocalEnvironmentalError;
    failure->message = "\nFailed to extract " + std::string(ProductName()) +
                       " as a zip file: " + extractor->GetError();
    return false;
  }
  return StampAndSync(embedded_binaries, processor.directories(), disk,
                      failure);
}

bool WriteVersionAndSync(const std::string& temporary_dir,
                         const std::string& version, InstallDisk* disk,
                         ExtractionFailure* failure) {
  const std::string path =
      strel_util::JoinPath(temporary_dir, kInstallVersionFile);
  const std::string content = version + "\n";
  if (!disk->WriteFile(path, content.data(), content.size(),
                       kInstallVersionMode)) {
    failure->exit_code = strel_util::kLocalEnvironmentalError;
    failure->message = ErrnoMessage("failed to write '" + path + "'");
    return false;
  }
  // The directory's own entries (the version file, the embedded-binaries
  // root) are durable only once the directory is synced too.
  if (!disk->Sync(path, &failure->message) ||
      !disk->Sync(temporary_dir, &failure->message)) {
    failure->exit_code = strel_util::kLocalEnvironmentalError;
    return false;
  }
  return true;
}

std::string ReadInstallVersion(const std::string& install_base) {
  std::string content;
  if (strel_util::ReadRegularFile(
          strel_util::JoinPath(install_base, kInstallVersionFile),
          kMaxVersionBytes + 1,
          &content) != strel_util::RegularFileStatus::kRead ||
      content.size() < 2 || content.back() != '\n') {
    return "";
  }
  content.pop_back();
  for (char c : content) {
    if (c <= 0x20 || c >= 0x7f) return "";
  }
  return content;
}

bool IsPassingRenameError(int error) {
  switch (error) {
    case EBUSY:    // a mount point, or a directory in use, for the moment
    case EAGAIN:   // a resource the kernel lacks for the moment
    case EINTR:    // a signal arrived meanwhile
    case ETXTBSY:  // an executable in it is being run
      return true;
    default:
      return false;
  }
}

void RenameIntoPlace(const std::string& temporary_dir,
                     const std::string& install_base, InstallDisk* disk) {
  for (int attempts = 1;; ++attempts) {
    switch (disk->Rename(temporary_dir, install_base)) {
      case strel_util::RENAME_OK:
        return;
      case strel_util::RENAME_NOT_EMPTY:
        // Another client won the race with the same install key, hence the
        // same contents: use its copy and leave no second one behind.
        if (!RemoveDirectoryTree(temporary_dir)) {
          strel_util::PrintWarning(
              "could not remove the unused install directory '%s': %s",
              temporary_dir.c_str(), strel_util::GetLastErrorString().c_str());
        }
        return;
      default:
        break;
    }
    const int rename_errno = errno;
    // Only a target or source that is busy for the moment may let a later
    // attempt pass; a link or a file in the way, a missing permission or
    // another file system stays as it is, and waiting would only hide it.
    if (!IsPassingRenameError(rename_errno) || attempts == kMaxRenameAttempts) {
      std::string what = "install base directory '" + temporary_dir +
                         "' could not be renamed to '" + install_base + "'";
      if (attempts > 1) {
        what += " in " + std::to_string(attempts) + " attempts";
      }
      ExtractionFailure failure;
      failure.exit_code = strel_util::kLocalEnvironmentalError;
      failure.message = strel_util::ErrnoReport(what, rename_errno);
      CleanUpAndDie(temporary_dir, failure);
    }
    fprintf(stderr,
            "install base directory '%s' could not be renamed into place "
            "yet (%s); trying again in a second (attempt %d of %d)\r",
            temporary_dir.c_str(), strerror(rename_errno), attempts,
            kMaxRenameAttempts);
    TrySleep(1000);
  }
}

void RemoveStaleTemporaryDirs(const std::string& install_base) {
  const std::string own = TemporaryInstallDir(install_base, "");
  const std::string parent = strel_util::Dirname(own);
  const std::string prefix = strel_util::Basename(own);
  const int own_pid = std::stoi(GetProcessIdAsString());
  class StaleDirs : public strel_util::DirectoryEntryConsumer {
   public:
    StaleDirs(const std::string& prefix, int own_pid)
        : prefix_(prefix), own_pid_(own_pid) {}
    void Consume(const std::string& path, bool is_directory) override {
      const std::string name = strel_util::Basename(path);
      if (!is_directory || name.compare(0, prefix_.size(), prefix_) != 0) {
        return;
      }
      const std::string digits = name.substr(prefix_.size());
      if (digits.empty() || digits.size() > 9 ||
          digits.find_first_not_of("0123456789") != std::string::npos) {
        return;
      }
      const int pid = std::stoi(digits);
      if (pid == own_pid_ || !ProcessExists(pid)) paths.push_back(path);
    }
    std::vector<std::string> paths;

   private:
    const std::string prefix_;
    const int own_pid_;
  } stale(prefix, own_pid);
  strel_util::ForEachDirectoryEntry(parent, &stale);
  for (const std::string& path : stale.paths) {
    if (IsOwnDirectory(path) && !RemoveDirectoryTree(path)) {
      strel_util::PrintWarning(
          "could not remove the abandoned install directory '%s': %s",
          path.c_str(), strel_util::GetLastErrorString().c_str());
    }
  }
}

void ExtractData(const std::string& self_path) {
  const std::string& install_base = globals->options->install_base;
  if (!strel_util::PathExists(install_base)) {
    const uint64_t start = GetMillisecondsMonotonic();
    RemoveStaleTemporaryDirs(install_base);
    const std::string temporary_dir =
        TemporaryInstallDir(install_base, GetProcessIdAsString());
    CreateTemporaryInstallDir(temporary_dir);
    std::unique_ptr<InstallDisk> disk = CreateInstallDisk();
    ExtractionFailure failure;
    if (!ActuallyExtractData(self_path, GetEmbeddedBinariesRoot(temporary_dir),
                             disk.get(), &failure) ||
        !WriteVersionAndSync(temporary_dir, kClientVersion, disk.get(),
                             &failure)) {
      CleanUpAndDie(temporary_dir, failure);
    }
    globals->extract_data_time = GetMillisecondsMonotonic() - start;
    RenameIntoPlace(temporary_dir, install_base, disk.get());
    // The copy in place may be another client's, when that one won the
    // rename; it is checked like any existing install base.
    VerifyInstallBase(install_base);
    return;
  }
  if (!strel_util::IsDirectory(install_base)) {
    strel_util::die(strel_util::kLocalEnvironmentalError,
                    "Error: Install base directory '%s' could not be created. "
                    "It exists but is not a directory.",
                    install_base.c_str());
  }
  VerifyInstallBase(install_base);
}

namespace {

// Why the running server is replaced, in one line: it was started from
// another installation (another version of the client), or the link that
// says which is gone.
void WarnOfOtherInstallation(const std::string& link, const std::string& target,
                             const std::string& install_base) {
  const char* product = globals->options->product_name.c_str();
  if (target.empty()) {
    strel_util::PrintWarning(
        "Running %s server needs to be killed, because its installation is "
        "unknown: '%s' is missing or not a link.",
        product, link.c_str());
    return;
  }
  strel_util::PrintWarning(
      "Running %s server needs to be killed, because it comes from another "
      "installation ('%s'; this client's is '%s').",
      product, target.c_str(), install_base.c_str());
}

}  // namespace

void EnsureCorrectRunningVersion(StrelServer* server) {
  const std::string& install_base = globals->options->install_base;
  const std::string link =
      strel_util::JoinPath(globals->options->output_base, kInstallLink);
  std::string target;
  if (strel_util::ReadDirectorySymlink(link, &target) &&
      CompareAbsolutePaths(target, install_base)) {
    return;
  }
  if (server->Connected()) {
    WarnOfOtherInstallation(link, target, install_base);
    server->KillRunningServer();
    globals->restart_reason = NEW_VERSION;
  }
  strel_util::UnlinkPath(link);
  if (!SymlinkDirectories(install_base, link)) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "failed to create installation symlink '%s'",
                     link.c_str());
  }
  // The refreshed time tells which install bases are still in use. A shared
  // install base of root's, or one on a read-only file system, is used as it
  // is: its time is not this user's to keep.
  std::unique_ptr<strel_util::IFileMtime> mtime(strel_util::CreateFileMtime());
  if (!mtime->SetToNow(install_base) && errno != EPERM && errno != EACCES &&
      errno != EROFS) {
    strel_util::pdie(strel_util::kLocalEnvironmentalError,
                     "failed to set timestamp on '%s'", install_base.c_str());
  }
}

namespace {

// Collects the directories directly under a directory.
class SubdirectoryCollector : public strel_util::DirectoryEntryConsumer {
 public:
  void Consume(const std::string& path, bool is_directory) override {
    if (is_directory) paths.push_back(path);
  }
  std::vector<std::string> paths;
};

// The canonical form of `path` when it resolves, else `path` itself, so
// that links written through different spellings of one root compare equal.
std::string CanonicalOrSelf(const std::string& path) {
  const std::string canonical = strel_util::MakeCanonical(path.c_str());
  return canonical.empty() ? path : canonical;
}

// How many output bases under `output_user_root` link to each install base,
// by the canonical path of the link's target.
std::map<std::string, int> CountInstallLinks(
    const std::string& output_user_root) {
  SubdirectoryCollector output_bases;
  strel_util::ForEachDirectoryEntry(output_user_root, &output_bases);
  std::map<std::string, int> links;
  for (const std::string& output_base : output_bases.paths) {
    if (strel_util::Basename(output_base) == kInstallRootDirectory) continue;
    std::string target;
    if (strel_util::ReadDirectorySymlink(
            strel_util::JoinPath(output_base, kInstallLink), &target)) {
      ++links[CanonicalOrSelf(target)];
    }
  }
  return links;
}

}  // namespace

std::vector<InstallBaseEntry> FindInstallBases(
    const std::string& output_user_root, bool measure) {
  const std::string install_root =
      strel_util::JoinPath(output_user_root, kInstallRootDirectory);
  SubdirectoryCollector candidates;
  strel_util::ForEachDirectoryEntry(install_root, &candidates);
  std::sort(candidates.paths.begin(), candidates.paths.end());
  const std::map<std::string, int> links = CountInstallLinks(output_user_root);
  std::vector<InstallBaseEntry> found;
  for (const std::string& path : candidates.paths) {
    InstallBaseEntry entry;
    entry.path = path;
    entry.key = strel_util::Basename(path);
    // "<key>.tmp.<pid>" is an extraction still running or abandoned; the
    // extraction sweep owns those.
    if (!IsSafeInstallKey(entry.key) ||
        entry.key.find(".tmp.") != std::string::npos ||
        !OwnDirectoryMtime(path, &entry.mtime)) {
      continue;
    }
    const auto linked = links.find(CanonicalOrSelf(path));
    entry.links = linked == links.end() ? 0 : linked->second;
    entry.version = ReadInstallVersion(path);
    entry.size_known = measure && DiskUsage(path, &entry.size_bytes);
    found.push_back(entry);
  }
  return found;
}

void RemoveUnusedInstallBases(const std::string& output_user_root,
                              const std::string& in_use) {
  const int64_t now = GetEpochSeconds();
  const int64_t keep_after = now - kUnusedInstallBaseDays * 24 * 60 * 60;
  const std::string own = CanonicalOrSelf(in_use);
  // An output base outside this root (--output_base) uses an install base
  // here without a link that the sweep of any client could see: the time
  // of an install base that starts servers is kept fresh, so that only one
  // unused for the whole period is taken for gone.
  int64_t own_mtime = 0;
  if (OwnDirectoryMtime(in_use, &own_mtime) &&
      own_mtime < now - kInstallBaseRefreshSeconds) {
    std::unique_ptr<strel_util::IFileMtime> mtime(
        strel_util::CreateFileMtime());
    mtime->SetToNow(in_use);
  }
  for (const InstallBaseEntry& entry :
       FindInstallBases(output_user_root, /*measure=*/false)) {
    if (entry.links > 0 || entry.mtime > keep_after ||
        CanonicalOrSelf(entry.path) == own) {
      continue;
    }
    debug_log(
        "Removing the install base %s: no output base links to it "
        "and it has not changed for %" PRId64 " days",
        entry.path.c_str(), (now - entry.mtime) / (24 * 60 * 60));
    // Moved aside in one rename first, so that a client looking at it at
    // that moment finds it whole or not at all (and extracts afresh), never
    // half removed; what an interrupted removal leaves is an abandoned
    // extraction directory, which the sweep below takes.
    const std::string aside =
        TemporaryInstallDir(entry.path, GetProcessIdAsString());
    if (strel_util::RenameDirectory(entry.path, aside) !=
            strel_util::RENAME_OK ||
        !RemoveDirectoryTree(aside)) {
      strel_util::PrintWarning(
          "could not remove the unused install base '%s': %s",
          entry.path.c_str(), strel_util::GetLastErrorString().c_str());
    }
    RemoveStaleTemporaryDirs(entry.path);
  }
}

}  // namespace strel
