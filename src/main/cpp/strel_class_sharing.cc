// Which class-data sharing flags a server start gets, and the archive
// directory kept tidy on the way. See strel_class_sharing.h for the design.
#include "src/main/cpp/strel_class_sharing.h"

#include <cstdint>
#include <string>
#include <vector>

#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/output_base_files.h"
#include "src/main/cpp/strel_java.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/md5.h"
#include "src/main/cpp/util/strings.h"

namespace strel {

namespace {

constexpr char kUseArchiveFlag[] = "-XX:SharedArchiveFile=";
// The JVM maps the archive's content as it is, and a few bytes changed in
// it can kill the server; with this flag it checks the regions' checksums
// first and refuses a changed archive (about 5 ms of a start).
constexpr char kVerifyArchiveFlag[] = "-XX:+VerifySharedSpaces";
constexpr char kDumpArchiveFlag[] = "-XX:ArchiveClassesAtExit=";
constexpr char kDumpSuffix[] = ".dump";
constexpr char kArchiveSuffix[] = ".jsa";

// Words in a JVM argument that mean the user steers class sharing (or turns
// off what it builds on: without compressed class pointers Java 17 loads no
// default archive, and then refuses to start with a dump flag).
const char* const kClassSharingWords[] = {
    "Xshare",
    "SharedArchiveFile",
    "ArchiveClassesAtExit",
    "AutoCreateSharedArchive",
    "SharedClassListFile",
    "DumpLoadedClassList",
    "SharedBaseAddress",
    "CompressedClassPointers",
};

bool UserSteersClassSharing(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    for (const char* word : kClassSharingWords) {
      if (arg.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

// The digest that names this install's archive for this runtime. A JDK
// upgraded in place keeps its path and version string for a while but not
// its files, so their identities go in too.
std::string ArchiveKey(const ClassSharingRequest& request,
                       const std::string& java_home) {
  std::string hashable = request.install_md5 + "\n" + request.jvm_path + "\n" +
                         request.jvm_version + "\n";
  for (const char* file :
       {"lib/modules", "lib/server/libjvm.so", "lib/server/classes.jsa",
        "lib/server/classes_nocoops.jsa"}) {
    AppendFileIdentity(strel_util::JoinPath(java_home, file), &hashable);
  }
  strel_util::Md5Digest digest;
  digest.Update(hashable.data(), static_cast<unsigned int>(hashable.size()));
  unsigned char bytes[16];
  digest.Finish(bytes);
  return digest.String();
}

// The length a published archive's name "<key>-<length>.jsa" records, or
// false when `name` is no such name.
bool ParsePublishedLength(const std::string& name, const std::string& key,
                          uint64_t* length) {
  const std::string prefix = key + "-";
  if (!strel_util::starts_with(name, prefix) ||
      !strel_util::ends_with(name, kArchiveSuffix)) {
    return false;
  }
  const std::string digits =
      name.substr(prefix.size(),
                  name.size() - prefix.size() - (sizeof(kArchiveSuffix) - 1));
  if (digits.empty() || digits.size() > 19) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *length = value;
  return true;
}

// Publishes a complete dump under its length, replacing earlier archives of
// the same key. An incomplete dump stays: its JVM may still be writing, and
// the next dump replaces it anyway.
void PublishDump(const std::string& dir, const std::string& key,
                 std::vector<std::string>* names) {
  const std::string dump = strel_util::JoinPath(dir, key + kDumpSuffix);
  uint64_t size = 0;
  if (!InspectClassArchive(dump, /*sync=*/true, &size)) return;
  const std::string published =
      key + "-" + std::to_string(size) + kArchiveSuffix;
  for (const std::string& name : *names) {
    uint64_t length;
    if (name != published && ParsePublishedLength(name, key, &length)) {
      strel_util::UnlinkPath(strel_util::JoinPath(dir, name));
    }
  }
  if (RenameClassArchive(dump, strel_util::JoinPath(dir, published))) {
    debug_log("Published the class-data archive %s", published.c_str());
    names->assign({published});
  }
}

// The published archive of `key` that is whole, or "". Archives that are
// cut, foreign or of another key are removed, so a new dump can take their
// place.
std::string FindUsableArchive(const std::string& dir, const std::string& key,
                              const std::vector<std::string>& names) {
  std::string usable;
  for (const std::string& name : names) {
    const std::string path = strel_util::JoinPath(dir, name);
    if (name == key + kDumpSuffix) continue;
    uint64_t recorded = 0;
    uint64_t size = 0;
    if (usable.empty() && ParsePublishedLength(name, key, &recorded) &&
        InspectClassArchive(path, /*sync=*/false, &size) && size == recorded) {
      usable = path;
      continue;
    }
    debug_log("Removing the class-data file %s", path.c_str());
    strel_util::UnlinkPath(path);
  }
  return usable;
}

}  // namespace

bool IsClassSharingJvmFlag(const std::string& arg) {
  return strel_util::starts_with(arg, kUseArchiveFlag) ||
         strel_util::starts_with(arg, kDumpArchiveFlag) ||
         arg == kVerifyArchiveFlag;
}

std::vector<std::string> ClassSharingJvmFlags(
    const ClassSharingRequest& request) {
  if (request.jvm_version.empty() ||
      !CheckJavaVersionIsAtLeast(request.jvm_version, "13") ||
      UserSteersClassSharing(request.user_jvm_args)) {
    return {};
  }
  const std::string java_home =
      strel_util::Dirname(strel_util::Dirname(request.jvm_path));
  if (!strel_util::CanReadFile(
          strel_util::JoinPath(java_home, "lib/server/classes.jsa"))) {
    debug_log("No class-data sharing: %s has no default class archive",
              java_home.c_str());
    return {};
  }
  const std::string dir =
      strel_util::JoinPath(request.output_base, kClassDataDirectory);
  std::string why;
  if (!strel_util::MakeDirectories(dir, 0700) ||
      !strel_util::CheckTrustedPath(dir, /*allow_root_owner=*/false, &why,
                                    GroupScans())) {
    debug_log(
        "No class-data sharing: '%s' is not usable: %s", dir.c_str(),
        why.empty() ? strel_util::GetLastErrorString().c_str() : why.c_str());
    return {};
  }
  const std::string key = ArchiveKey(request, java_home);
  std::vector<std::string> names;
  ListClassDataNames(dir, &names);
  PublishDump(dir, key, &names);
  const std::string archive = FindUsableArchive(dir, key, names);
  if (!archive.empty()) return {kUseArchiveFlag + archive, kVerifyArchiveFlag};
  if (!request.may_dump) return {};
  return {kDumpArchiveFlag + strel_util::JoinPath(dir, key + kDumpSuffix)};
}

}  // namespace strel
