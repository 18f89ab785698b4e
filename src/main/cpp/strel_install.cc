// Reads the install key from the archive appended to the executable,
// extracts that archive into the install base, verifies an existing install
// base, and keeps the output base's "install" link pointing at it.
//
// Why the distant future: extraction stamps every file ten years ahead.
// Nothing a user or a build does leaves such a time behind (editing,
// copying or touching a file sets the present), so a later run can tell an
// untouched file from a changed one with a single stat and without reading
// its contents. The mark tested against is "now plus nine years", which
// leaves a year of slack before a genuine install base would look modified.
//
// Why one rename: clients of different output bases share the install base
// and do not share a lock. Each extracts into "<install base>.tmp.<pid>",
// syncs everything, and renames that directory into place. The first rename
// wins; a loser sees a non-empty target, keeps the winner's copy and removes
// its own.
#include "src/main/cpp/strel_install.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/strel_util.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"
#include "zip/zip.h"

namespace strel {

namespace {

constexpr char kInstallKeyEntry[] = "install_base_key";
constexpr size_t kInstallKeyLength = 32;
constexpr int kMaxRenameAttempts = 120;

const char* ProductName() { return globals->options->product_name.c_str(); }

// Ends the process when `name` would land outside the extraction directory.
void DieUnlessSafeEntryName(const char* name) {
  if (!IsSafeEntryName(name)) {
    strel_util::die(36,
                    "\nFailed to write zipped file \"%s\": the entry name is "
                    "absolute or has a '..' component, so it would be written "
                    "outside the installation directory",
                    name);
  }
}

// Opens `archive_path` for `processor` or ends the process with exit 36.
std::unique_ptr<devtools_pakt::ZipExtractor> OpenArchiveOrDie(
    const std::string& archive_path,
    devtools_pakt::ZipExtractorProcessor* processor) {
  std::unique_ptr<devtools_pakt::ZipExtractor> extractor(
      devtools_pakt::ZipExtractor::Create(archive_path.c_str(), processor));
  if (extractor == nullptr) {
    strel_util::die(36, "\nFailed to open %s as a zip file: %s", ProductName(),
                    strel_util::GetLastErrorString().c_str());
  }
  return extractor;
}

// Stamps every extracted file with the distant future and makes files and
// directories durable before the rename publishes them. Each directory below
// `embedded_binaries` is synced once, right after the first file under it.
void StampAndSync(const std::string& embedded_binaries) {
  std::vector<std::string> files;
  strel_util::GetAllFilesUnder(embedded_binaries, &files);
  std::unique_ptr<strel_util::IFileMtime> mtime(strel_util::CreateFileMtime());
  std::set<std::string> synced_dirs;
  for (const std::string& file : files) {
    if (!mtime->SetToDistantFuture(file)) {
      strel_util::pdie(36, "failed to set timestamp on '%s'", file.c_str());
    }
    strel_util::SyncFile(file);
    for (std::string dir = strel_util::Dirname(file);
         dir != embedded_binaries && synced_dirs.count(dir) == 0 &&
         !dir.empty() && !strel_util::IsRootDirectory(dir);
         dir = strel_util::Dirname(dir)) {
      strel_util::SyncFile(dir);
      synced_dirs.insert(dir);
    }
  }
  strel_util::SyncFile(embedded_binaries);
}

// Ends the process with a corrupt-installation message unless every
// extracted file is present and untouched. Directories are skipped.
void VerifyInstallBase(const std::string& install_base) {
  const std::string embedded_binaries = GetEmbeddedBinariesRoot(install_base);
  const InstalledFileChecker checker;
  for (const std::string& name : globals->extracted_binaries) {
    const std::string path = strel_util::JoinPath(embedded_binaries, name);
    switch (checker.Check(path)) {
      case InstalledFileState::kDirectory:
      case InstalledFileState::kUntouched:
        break;
      case InstalledFileState::kMissing:
        strel_util::die(36,
                        "Error: corrupt installation: file '%s' missing. "
                        "Please remove '%s' and try again.",
                        path.c_str(), install_base.c_str());
      case InstalledFileState::kModified:
        strel_util::die(36,
                        "Error: corrupt installation: file '%s' modified.  "
                        "Please remove '%s' and try again.",
                        path.c_str(), install_base.c_str());
    }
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
  if (key.size() != kInstallKeyLength) {
    strel_util::die(36,
                    "\nFailed to extract install_base_key: file size mismatch "
                    "(should be 32, is %zd)",
                    static_cast<ssize_t>(key.size()));
  }
  *install_md5_ = key;
}

bool ExtractStrelZipProcessor::Accept(const char* filename, unsigned int attr) {
  DieUnlessSafeEntryName(filename);
  return !devtools_pakt::zipattr_is_dir(attr);
}

void ExtractStrelZipProcessor::Process(const char* filename,
                                       unsigned int /*attr*/,
                                       const unsigned char* data, size_t size) {
  DieUnlessSafeEntryName(filename);
  const std::string path = strel_util::JoinPath(output_dir_, filename);
  if (!strel_util::MakeDirectories(strel_util::Dirname(path), 0777)) {
    strel_util::pdie(37, "couldn't create '%s'", path.c_str());
  }
  if (!strel_util::WriteFile(data, size, path, 0755)) {
    strel_util::die(36, "\nFailed to write zipped file \"%s\": %s",
                    path.c_str(), strel_util::GetLastErrorString().c_str());
  }
}

std::string GetInstallBase(const std::string& root,
                           const std::string& self_path) {
  GetInstallKeyFileProcessor processor(&globals->install_md5);
  std::unique_ptr<devtools_pakt::ZipExtractor> extractor =
      OpenArchiveOrDie(self_path, &processor);
  if (extractor->ProcessAll() < 0) {
    strel_util::die(36, "\nFailed to extract install_base_key: %s",
                    extractor->GetError());
  }
  if (globals->install_md5.empty()) {
    strel_util::die(36, "\nFailed to find install_base_key's in zip file");
  }
  return strel_util::JoinPath(root, globals->install_md5);
}

std::string GetEmbeddedBinariesRoot(const std::string& install_base) {
  return strel_util::JoinPath(install_base, "_embedded_binaries");
}

void ActuallyExtractData(const std::string& archive_path,
                         const std::string& embedded_binaries) {
  ExtractStrelZipProcessor processor(embedded_binaries);
  if (!strel_util::MakeDirectories(embedded_binaries, 0777)) {
    strel_util::pdie(37, "couldn't create '%s'", embedded_binaries.c_str());
  }
  fprintf(stderr, "Extracting %s installation...\n", ProductName());
  std::unique_ptr<devtools_pakt::ZipExtractor> extractor =
      OpenArchiveOrDie(archive_path, &processor);
  if (extractor->ProcessAll() < 0) {
    strel_util::die(36, "\nFailed to extract %s as a zip file: %s",
                    ProductName(), extractor->GetError());
  }
  StampAndSync(embedded_binaries);
}

void RenameIntoPlace(const std::string& temporary_dir,
                     const std::string& install_base) {
  for (int attempts = 1; attempts <= kMaxRenameAttempts; ++attempts) {
    switch (strel_util::RenameDirectory(temporary_dir, install_base)) {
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
    fprintf(stderr,
            "install base directory '%s' could not be renamed into place"
            "after %d second(s), trying again\r",
            temporary_dir.c_str(), attempts);
    if (attempts == kMaxRenameAttempts) {
      errno = rename_errno;
      break;
    }
    TrySleep(1000);
  }
  strel_util::pdie(36,
                   "install base directory '%s' could not be renamed into "
                   "place",
                   temporary_dir.c_str());
}

void ExtractData(const std::string& self_path) {
  const std::string& install_base = globals->options->install_base;
  if (!strel_util::PathExists(install_base)) {
    const uint64_t start = GetMillisecondsMonotonic();
    const std::string temporary_dir =
        TemporaryInstallDir(install_base, GetProcessIdAsString());
    ActuallyExtractData(self_path, GetEmbeddedBinariesRoot(temporary_dir));
    globals->extract_data_time = GetMillisecondsMonotonic() - start;
    RenameIntoPlace(temporary_dir, install_base);
    return;
  }
  if (!strel_util::IsDirectory(install_base)) {
    strel_util::die(36,
                    "Error: Install base directory '%s' could not be created. "
                    "It exists but is not a directory.",
                    install_base.c_str());
  }
  VerifyInstallBase(install_base);
}

void EnsureCorrectRunningVersion(StrelServer* server) {
  const std::string& install_base = globals->options->install_base;
  const std::string link =
      strel_util::JoinPath(globals->options->output_base, "install");
  std::string target;
  if (strel_util::ReadDirectorySymlink(link, &target) &&
      CompareAbsolutePaths(target, install_base)) {
    return;
  }
  if (server->Connected()) {
    server->KillRunningServer();
    globals->restart_reason = NEW_VERSION;
  }
  strel_util::UnlinkPath(link);
  if (!SymlinkDirectories(install_base, link)) {
    strel_util::pdie(36, "failed to create installation symlink '%s'",
                     link.c_str());
  }
  std::unique_ptr<strel_util::IFileMtime> mtime(strel_util::CreateFileMtime());
  if (!mtime->SetToNow(install_base)) {
    strel_util::pdie(36, "failed to set timestamp on '%s'",
                     install_base.c_str());
  }
}

}  // namespace strel
