// Tests of the install base: reading the install key, extracting archives
// written by python3's zipfile (behind a preamble, as the client binary
// carries them), verifying an existing install base on later runs (stamps
// of old extractions, modifications, files other users own or can write),
// refusing entry names that would escape the install directory, failed
// extractions on a full file system and damaged archives leaving nothing
// behind, the rename race between clients, and the output base's "install"
// link.
#include "src/main/cpp/strel_install.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_server.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/test/cpp/install_test_util.h"
#include "src/test/quote.h"

namespace strel {
namespace {

using install_test::ReadWholeFile;
using install_test::ScopedGlobals;
using install_test::TempDir;
using install_test::TestInstallKey;
using install_test::WriteArchive;
using install_test::ZipEntry;
using quarn_test::Quote;

constexpr time_t kDay = 24 * 60 * 60;
constexpr time_t kYear = 365 * kDay;
constexpr uid_t kNobody = 65534;

std::vector<ZipEntry> DefaultEntries() {
  return {
      {"A-server.jar", "the server jar"},
      {"install_base_key", std::string(TestInstallKey()) + "\n"},
      {"lib/", "", true},
      {"lib/libnative.so", "native code"},
      {"lib/deep/data.txt", "some data"},
      {"empty/", "", true},
      {"lib/empty_too/", "", true},
  };
}

std::vector<std::string> NamesOf(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const ZipEntry& entry : entries) names.push_back(entry.name);
  return names;
}

// The entries of `dir`, sorted; empty when it cannot be listed.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A disk that records every operation in order and passes it on to the real
// one; a rename fails instead, once each, with the errors queued.
class RecordingDisk : public InstallDisk {
 public:
  enum class Op { kMakeDirectories, kWrite, kStamp, kSync, kRename };
  struct Call {
    Op op;
    std::string path;
  };

  explicit RecordingDisk(InstallDisk* real) : real_(real) {}

  bool MakeDirectories(const std::string& path, unsigned int mode) override {
    calls.push_back({Op::kMakeDirectories, path});
    return real_->MakeDirectories(path, mode);
  }
  bool WriteFile(const std::string& path, const void* data, size_t size,
                 unsigned int mode) override {
    calls.push_back({Op::kWrite, path});
    return real_->WriteFile(path, data, size, mode);
  }
  bool StampDistantFuture(const std::string& path) override {
    calls.push_back({Op::kStamp, path});
    return real_->StampDistantFuture(path);
  }
  bool Sync(const std::string& path, std::string* error) override {
    calls.push_back({Op::kSync, path});
    return real_->Sync(path, error);
  }
  int Rename(const std::string& from, const std::string& to) override {
    calls.push_back({Op::kRename, from});
    if (!rename_errors.empty()) {
      errno = rename_errors.front();
      rename_errors.erase(rename_errors.begin());
      return strel_util::RENAME_OTHER_ERROR;
    }
    return real_->Rename(from, to);
  }

  std::vector<Call> calls;
  std::vector<int> rename_errors;

 private:
  InstallDisk* real_;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    umask(022);
    options()->output_base = tmp_.Join("output");
    ASSERT_EQ(0, mkdir(options()->output_base.c_str(), 0755));
  }

  StartupOptions* options() { return scoped_.options(); }

  // Writes an archive of `entries` under `root` and reads its key as the
  // driver does, leaving the install base as options()->install_base.
  void PrepareInstall(const std::string& root,
                      const std::vector<ZipEntry>& entries) {
    mkdir(root.c_str(), 0755);
    archive_ = root + "/quarn";
    ASSERT_TRUE(WriteArchive(archive_, entries));
    globals->extracted_binaries.clear();
    globals->install_md5.clear();
    options()->install_base = GetInstallBase(root + "/install", archive_);
  }

  std::string EmbeddedPath(const std::string& name) {
    return GetEmbeddedBinariesRoot(options()->install_base) + "/" + name;
  }

  TempDir tmp_;
  ScopedGlobals scoped_;
  std::string archive_;
};

// The key names the install base, and every entry, directories included, is
// listed in archive order (the first one is the server jar).
TEST_F(InstallTest, GetInstallBaseReadsKeyAndEveryEntryName) {
  PrepareInstall(tmp_.path(), DefaultEntries());
  EXPECT_EQ(tmp_.Join("install/") + TestInstallKey(), options()->install_base);
  EXPECT_EQ(TestInstallKey(), globals->install_md5);
  EXPECT_EQ(NamesOf(DefaultEntries()), globals->extracted_binaries);
  EXPECT_EQ("A-server.jar", globals->ServerJarPath());
}

// White space around the key is stripped; anything but 32 characters after
// stripping, no key at all, or no archive at all ends the client with 36.
// The key becomes a directory name below the install root, so only one
// plain component will do, whatever its length.
TEST_F(InstallTest, InstallKeyIsCheckedStrictly) {
  struct Row {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string message;  // empty: accepted
  };
  const std::string key = TestInstallKey();
  const std::string mismatch =
      "\nFailed to extract install_base_key: file size mismatch (should be "
      "32, is ";
  const auto refused = [](const std::string& shown) {
    return "\nFailed to extract install_base_key: the key \"" + shown +
           "\" is not one path component of letters, digits, '.', '_' and "
           "'-'";
  };
  const auto key_entry = [](const std::string& content) {
    return std::vector<ZipEntry>{{"install_base_key", content}};
  };
  const std::vector<Row> rows = {
      {"newline", key_entry(key + "\n"), ""},
      {"surrounding blanks", key_entry(" \t" + key + " \r\n"), ""},
      {"31 characters", key_entry(key.substr(1) + "\n"), mismatch + "31)"},
      {"33 characters", key_entry(key + "x\n"), mismatch + "33)"},
      {"no key",
       {{"A-server.jar", "jar"}},
       "\nFailed to find install_base_key's in zip file"},
      {"climbs out", key_entry("../../../../../../../../../../ab"),
       refused("../../../../../../../../../../ab")},
      {"slash inside", key_entry(key.substr(0, 16) + "/" + key.substr(17)),
       refused("0123456789abcdef/123456789abcdef")},
      {"newline inside", key_entry(key.substr(0, 16) + "\n" + key.substr(17)),
       refused("0123456789abcdef\\x0a123456789abcdef")},
      {"NUL inside",
       key_entry(key.substr(0, 16) + std::string(1, '\0') + key.substr(17)),
       refused("0123456789abcdef\\x00123456789abcdef")},
      {"escape character", key_entry(key.substr(0, 31) + "\x1b"),
       refused("0123456789abcdef0123456789abcde\\x1b")},
      {"blank inside", key_entry(key.substr(0, 16) + " " + key.substr(17)),
       refused("0123456789abcdef 123456789abcdef")},
      {"not ASCII", key_entry("\xc3\xa9" + key.substr(2)),
       refused("\\xc3\\xa923456789abcdef0123456789abcdef")},
      {"dot dot", key_entry(".."), refused("..")},
      {"dot", key_entry("."), refused(".")},
      {"only white space", key_entry(" \t\n"), refused("")},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root = tmp_.Join("row" + std::to_string(index++));
    if (row.message.empty()) {
      PrepareInstall(root, row.entries);
      EXPECT_EQ(key, globals->install_md5);
    } else {
      EXPECT_EXIT(
          PrepareInstall(root, row.entries),
          ::testing::ExitedWithCode(strel_util::kLocalEnvironmentalError),
          Quote(row.message));
    }
  }
}

TEST(IsSafeInstallKeyTest, AcceptsOnePlainComponentOnly) {
  struct Row {
    std::string key;
    bool safe;
  };
  const Row rows[] = {
      {"0123456789abcdef0123456789abcdef", true},
      {"Key-with_dots.v2", true},
      {"...", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"a\\b", false},
      {"a b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"\xc3\xa9", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.safe, IsSafeInstallKey(row.key)) << row.key;
  }
}

// An executable without its install data (stripped, or cut short) says
// only that, and what to do, in one line: the zip reader's account of the
// missing end record is noise to a user. An executable that cannot be
// opened at all keeps the reader's reason and the old message.
TEST_F(InstallTest, ExecutableWithoutInstallDataIsRefused) {
  const std::string complete = tmp_.Join("complete");
  ASSERT_TRUE(WriteArchive(complete, DefaultEntries()));
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(complete, &bytes));
  struct Row {
    const char* name;
    std::string content;  // of the executable; none: it does not exist
    bool exists;
    bool stripped;  // else the file is missing
  };
  const std::vector<Row> rows = {
      {"no archive", "just some bytes, no central directory", true, true},
      {"cut short", bytes.substr(0, bytes.size() - 30), true, true},
      {"missing", "", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = tmp_.Join(std::string("quarn ") + row.name);
    if (row.exists) std::ofstream(path, std::ios::binary) << row.content;
    const std::string expected =
        row.stripped
            ? "The Quarn executable '" + path +
                  "' looks stripped or truncated: its install data is "
                  "missing or cut short. Please reinstall it.\n"
            : "open(): No such file or directory\n\nFailed to open Quarn as "
              "a zip file: (error: 2): No such file or directory\n";
    EXPECT_EXIT(GetInstallBase(tmp_.Join("install"), path),
                ::testing::ExitedWithCode(strel_util::kLocalEnvironmentalError),
                "^" + Quote(expected) + "$");
  }
}

// A fresh install base holds every file with mode 0755 and a modification
// time in the distant future; directory entries exist as directories; only
// the install base itself is left beside it (no temporary directory).
TEST_F(InstallTest, ExtractDataUnpacksEveryFileIntoPlace) {
  PrepareInstall(tmp_.path(), DefaultEntries());
  testing::internal::CaptureStderr();
  ExtractData(archive_);
  EXPECT_EQ("Extracting Quarn installation...\n",
            testing::internal::GetCapturedStderr());

  const time_t near_future = time(nullptr) + 9 * kYear;
  for (const ZipEntry& entry : DefaultEntries()) {
    SCOPED_TRACE(entry.name);
    struct stat info;
    ASSERT_EQ(0, stat(EmbeddedPath(entry.name).c_str(), &info));
    if (entry.is_dir) {
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      continue;
    }
    EXPECT_EQ(0755u, info.st_mode & 07777);
    EXPECT_GT(info.st_mtime, near_future);
    std::string content;
    ASSERT_TRUE(ReadWholeFile(EmbeddedPath(entry.name), &content));
    EXPECT_EQ(entry.content, content);
  }
  EXPECT_EQ(std::vector<std::string>({TestInstallKey()}),
            ListDir(tmp_.Join("install")));

  // The next run only verifies: nothing is printed or timed.
  globals->extract_data_time = 0;
  testing::internal::CaptureStderr();
  ExtractData(archive_);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(0u, globals->extract_data_time);
}

// Nothing is published before it is durable: every file (written, then
// stamped) and every directory, the temporary directory itself included, is
// synced after its last change and before the one rename that makes it the
// install base.
TEST_F(InstallTest, EverythingIsSyncedBeforeTheRenamePublishesIt) {
  std::vector<ZipEntry> entries = DefaultEntries();
  entries.push_back({"a/b/c/deep.txt", "deep"});
  entries.push_back({"a/b/side.txt", "side"});
  PrepareInstall(tmp_.path(), entries);
  const std::string install_base = options()->install_base;
  const std::string temporary = TemporaryInstallDir(install_base, "4242");
  ASSERT_EQ(
      0, system(("mkdir -p '" + temporary + "/_embedded_binaries'").c_str()));
  std::unique_ptr<InstallDisk> real = CreateInstallDisk();
  RecordingDisk disk(real.get());
  ExtractionFailure failure;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ActuallyExtractData(archive_, GetEmbeddedBinariesRoot(temporary),
                                  &disk, &failure))
      << failure.message;
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(WriteVersionAndSync(temporary, "9.8.7", &disk, &failure))
      << failure.message;
  RenameIntoPlace(temporary, install_base, &disk);

  ASSERT_FALSE(disk.calls.empty());
  const size_t rename_at = disk.calls.size() - 1;
  ASSERT_EQ(RecordingDisk::Op::kRename, disk.calls[rename_at].op);
  ASSERT_EQ(temporary, disk.calls[rename_at].path);
  EXPECT_EQ("9.8.7", ReadInstallVersion(install_base));

  // Every path of the published install base, as it was named before the
  // rename.
  std::vector<std::pair<std::string, bool>> published = {{temporary, true}};
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(install_base)) {
    published.push_back(
        {temporary + entry.path().string().substr(install_base.size()),
         entry.is_directory()});
  }
  ASSERT_GT(published.size(), entries.size());
  for (const auto& [path, is_directory] : published) {
    SCOPED_TRACE(path);
    // A directory changes whenever something is made below it; a file when
    // it is written or stamped.
    size_t last_change = 0;
    bool changed = false;
    for (size_t i = 0; i < rename_at; ++i) {
      const RecordingDisk::Call& call = disk.calls[i];
      const bool below = call.path.compare(0, path.size() + 1, path + "/") == 0;
      const bool affects =
          is_directory
              ? (below || call.path == path) &&
                    (call.op == RecordingDisk::Op::kWrite ||
                     call.op == RecordingDisk::Op::kMakeDirectories)
              : call.path == path && call.op != RecordingDisk::Op::kSync;
      if (affects) {
        last_change = i;
        changed = true;
      }
    }
    if (!is_directory) {
      EXPECT_TRUE(changed) << "a file not written through the disk";
    }
    bool synced = false;
    for (size_t i = last_change; i < rename_at; ++i) {
      synced = synced || (disk.calls[i].op == RecordingDisk::Op::kSync &&
                          disk.calls[i].path == path);
    }
    EXPECT_TRUE(synced) << "published without a sync after its last change";
  }
  // Every extracted file was stamped before its sync.
  for (const ZipEntry& entry : entries) {
    if (entry.is_dir) continue;
    const std::string path =
        GetEmbeddedBinariesRoot(temporary) + "/" + entry.name;
    size_t stamp = 0, sync = 0;
    for (size_t i = 0; i < disk.calls.size(); ++i) {
      if (disk.calls[i].path != path) continue;
      if (disk.calls[i].op == RecordingDisk::Op::kStamp) stamp = i;
      if (disk.calls[i].op == RecordingDisk::Op::kSync) sync = i;
    }
    EXPECT_GT(stamp, 0u) << entry.name;
    EXPECT_GT(sync, stamp) << entry.name;
  }
}

// Archives made by other writers, behind a real executable as the shipped
// client carries them: Info-ZIP's zip (with its own directory entries) and
// the project's packer tool. An empty directory, known only by its entry,
// is made and found again by the next run.
TEST_F(InstallTest, ArchivesOfOtherWritersAreExtracted) {
  const std::string staging = tmp_.Join("staging");
  ASSERT_EQ(0, system(("mkdir -p '" + staging + "/lib/sub' '" + staging +
                       "/empty' && cd '" + staging +
                       "' && printf jar > A-server.jar && printf '" +
                       TestInstallKey() +
                       "\\n' > install_base_key && printf so > lib/libx.so "
                       "&& printf data > lib/sub/data")
                          .c_str()));
  const std::string zipper = std::string(QUARN_BINARY_DIR) + "/zip/zipper";
  struct Row {
    const char* name;
    std::string command;  // writes the executable "$OUT"
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {"Info-ZIP zip",
       "cd '" + staging +
           "' && zip -q -r \"$OUT.zip\" A-server.jar install_base_key lib "
           "empty && cat /bin/true \"$OUT.zip\" > \"$OUT\"",
       {"A-server.jar", "install_base_key", "lib/", "lib/libx.so", "lib/sub/",
        "lib/sub/data", "empty/"}},
      {"zipper",
       "cd '" + staging + "' && '" + zipper +
           "' c --prefix=/bin/true \"$OUT\" A-server.jar "
           "install_base_key lib/ lib/libx.so lib/sub/data empty/",
       {"A-server.jar", "install_base_key", "lib/", "lib/libx.so",
        "lib/sub/data", "empty/"}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.command.find(zipper) != std::string::npos &&
        access(zipper.c_str(), X_OK) != 0) {
      ADD_FAILURE() << "build the zipper target first: " << zipper;
      continue;
    }
    const std::string root = tmp_.Join("tool" + std::to_string(index++));
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    archive_ = root + "/quarn";
    ASSERT_EQ(0, system(("OUT='" + archive_ + "'; " + row.command).c_str()));
    globals->extracted_binaries.clear();
    globals->install_md5.clear();
    options()->install_base = GetInstallBase(root + "/install", archive_);
    EXPECT_EQ(row.names, globals->extracted_binaries);
    testing::internal::CaptureStderr();
    ExtractData(archive_);
    testing::internal::GetCapturedStderr();
    for (const char* file : {"A-server.jar", "lib/libx.so", "lib/sub/data"}) {
      std::string extracted, original;
      ASSERT_TRUE(ReadWholeFile(EmbeddedPath(file), &extracted)) << file;
      ASSERT_TRUE(ReadWholeFile(staging + "/" + file, &original));
      EXPECT_EQ(original, extracted) << file;
    }
    EXPECT_TRUE(std::filesystem::is_directory(EmbeddedPath("empty")));
    ExtractData(archive_);  // and verifies on the next run
  }
}

// Sets both times of `path` to `when`.
void Stamp(const std::string& path, time_t when) {
  const struct utimbuf times = {when, when};
  ASSERT_EQ(0, utime(path.c_str(), &times)) << path;
}

// The stamp an extraction `age` seconds ago gave its files.
time_t StampOfExtraction(time_t age) {
  return time(nullptr) - age + 10 * kYear;
}

// "owned by uid U, group G, mode M" of what this process creates.
std::string OwnOwnerAndMode(const char* mode) {
  return "owned by uid " + std::to_string(geteuid()) + ", group " +
         std::to_string(getegid()) + ", mode " + mode;
}

// Any touched or deleted extracted file makes the next run refuse the
// installation, naming the file and the install base; a file added by hand
// is not noticed. Stamps of extractions long ago still verify as long as
// they lie ahead. Anything another user owns or can write is refused with
// its owner and mode, since it could have been replaced by that user.
TEST_F(InstallTest, VerificationCatchesTouchedAndDeletedFiles) {
  const std::string modified =
      "Error: corrupt installation: file '%s' modified.  Please remove '%s' "
      "and try again.";
  const std::string missing =
      "Error: corrupt installation: file '%s' missing. Please remove '%s' "
      "and try again.";
  const auto untrusted = [](const std::string& why) {
    return "Error: untrusted installation: '%s' is " + why +
           ", but what the client runs must belong to you or to root and be "
           "writable by nobody else. Please remove '%s' and try again.";
  };
  const std::string nobody = "owned by uid 65534, group 65534, mode ";
  struct Row {
    const char* name;
    const char* file;  // below the embedded binaries; "": the install base
    std::function<void(const std::string& path)> damage;
    std::string message_format;  // empty: verification passes
    bool names_directory;        // the message names the file's directory
  };
  const std::vector<Row> rows = {
      {"touched", "lib/libnative.so",
       [](const std::string& path) { utime(path.c_str(), nullptr); }, modified,
       false},
      {"touched jar", "A-server.jar",
       [](const std::string& path) { utime(path.c_str(), nullptr); }, modified,
       false},
      {"written to", "lib/deep/data.txt",
       [](const std::string& path) {
         std::ofstream(path, std::ios::app) << "more";
       },
       modified, false},
      {"deleted", "lib/deep/data.txt",
       [](const std::string& path) { unlink(path.c_str()); }, missing, false},
      {"empty directory deleted", "empty/",
       [](const std::string& path) { rmdir(path.c_str()); }, missing, false},
      {"replaced by a dangling link", "install_base_key",
       [](const std::string& path) {
         unlink(path.c_str());
         symlink("/nonexistent/quarn/target", path.c_str());
       },
       missing, false},
      {"added", "lib/added_by_hand",
       [](const std::string& path) { std::ofstream(path) << "x"; }, "", false},
      {"stamped by an extraction 13 months ago", "A-server.jar",
       [](const std::string& path) {
         Stamp(path, StampOfExtraction(395 * kDay));
       },
       "", false},
      {"stamped by an extraction 8 years ago", "A-server.jar",
       [](const std::string& path) {
         Stamp(path, StampOfExtraction(8 * kYear));
       },
       "", false},
      {"stamp run out ten years and a day after extraction", "A-server.jar",
       [](const std::string& path) {
         Stamp(path, StampOfExtraction(10 * kYear + kDay));
       },
       modified, false},
      {"file owned by another user", "A-server.jar",
       [](const std::string& path) {
         ASSERT_EQ(0, chown(path.c_str(), kNobody, kNobody));
       },
       untrusted(nobody + "0755"), false},
      {"file writable by others", "lib/libnative.so",
       [](const std::string& path) { ASSERT_EQ(0, chmod(path.c_str(), 0757)); },
       untrusted(OwnOwnerAndMode("0757")), false},
      {"directory writable by others", "lib/deep/data.txt",
       [](const std::string& path) {
         ASSERT_EQ(0, chmod(strel_util::Dirname(path).c_str(), 01777));
       },
       untrusted(OwnOwnerAndMode("1777")), true},
      {"directory writable by another group", "lib/libnative.so",
       [](const std::string& path) {
         const std::string dir = strel_util::Dirname(path);
         ASSERT_EQ(0, chown(dir.c_str(), -1, kNobody));
         ASSERT_EQ(0, chmod(dir.c_str(), 0775));
       },
       untrusted("owned by uid " + std::to_string(geteuid()) +
                 ", group 65534, mode 0775"),
       true},
      {"directory writable by the user's own group", "lib/libnative.so",
       [](const std::string& path) {
         ASSERT_EQ(0, chmod(strel_util::Dirname(path).c_str(), 0775));
       },
       "", false},
      {"directory entry owned by another user", "empty/",
       [](const std::string& path) {
         ASSERT_EQ(0, chown(path.c_str(), kNobody, kNobody));
       },
       untrusted(nobody + "0755"), true},
      {"file replaced by another user's link", "A-server.jar",
       [](const std::string& path) {
         const std::string copy = path + ".copy";
         ASSERT_EQ(0, rename(path.c_str(), copy.c_str()));
         ASSERT_EQ(0, symlink(copy.c_str(), path.c_str()));
         ASSERT_EQ(0, lchown(path.c_str(), kNobody, kNobody));
       },
       untrusted("is a symbolic link owned by uid 65534"), false},
      {"directory replaced by another user's link", "lib/deep/data.txt",
       [](const std::string& path) {
         const std::string dir = strel_util::Dirname(path);
         ASSERT_EQ(0, rename(dir.c_str(), (dir + ".real").c_str()));
         ASSERT_EQ(0, symlink((dir + ".real").c_str(), dir.c_str()));
         ASSERT_EQ(0, lchown(dir.c_str(), kNobody, kNobody));
       },
       untrusted("is a symbolic link owned by uid 65534"), true},
      {"install base owned by another user", "",
       [](const std::string& path) {
         ASSERT_EQ(0, chown(path.c_str(), kNobody, kNobody));
       },
       // Not the user's to remove: the message names another way out.
       "Error: untrusted installation: '%s' is " + nobody +
           "0755, but what the client runs must belong to you or to root "
           "and be writable by nobody else. It is not yours to remove; "
           "choose another with --install_base=<directory> or "
           "--output_user_root=<directory>.",
       false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrepareInstall(tmp_.Join("row" + std::to_string(index++)),
                   DefaultEntries());
    testing::internal::CaptureStderr();
    ExtractData(archive_);
    testing::internal::GetCapturedStderr();
    const std::string path =
        *row.file == '\0' ? options()->install_base : EmbeddedPath(row.file);
    row.damage(path);
    if (row.message_format.empty()) {
      ExtractData(archive_);
      continue;
    }
    // "empty/" is named as the path of its entry in the missing and
    // untrusted messages: with its slash, and as a directory without it.
    std::string named = path;
    if (row.names_directory) {
      named = strel_util::Dirname(path.back() == '/' ? path + "x" : path);
    }
    char message[4096];
    snprintf(message, sizeof(message), row.message_format.c_str(),
             named.c_str(), options()->install_base.c_str());
    EXPECT_EXIT(ExtractData(archive_),
                ::testing::ExitedWithCode(strel_util::kLocalEnvironmentalError),
                Quote(message));
  }
}

// --install_base given with a trailing slash still extracts beside it,
// not into itself (which could never be renamed into place).
TEST_F(InstallTest, InstallBaseWithTrailingSlashIsExtracted) {
  EXPECT_EQ("/x/ib.tmp.12", TemporaryInstallDir("/x/ib/", "12"));
  EXPECT_EQ("/x/ib.tmp.12", TemporaryInstallDir("/x/ib", "12"));
  PrepareInstall(tmp_.path(), DefaultEntries());
  options()->install_base = tmp_.Join("given/ib/");
  testing::internal::CaptureStderr();
  ExtractData(archive_);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::vector<std::string>({"ib"}), ListDir(tmp_.Join("given")));
  std::string content;
  EXPECT_TRUE(ReadWholeFile(EmbeddedPath("A-server.jar"), &content));
  ExtractData(archive_);
}

TEST_F(InstallTest, InstallBaseThatIsAFileIsRefused) {
  PrepareInstall(tmp_.path(), DefaultEntries());
  ASSERT_EQ(0, mkdir(tmp_.Join("install").c_str(), 0755));
  std::ofstream(options()->install_base) << "not a directory";
  EXPECT_EXIT(
      ExtractData(archive_),
      ::testing::ExitedWithCode(strel_util::kLocalEnvironmentalError),
      Quote("Error: Install base directory '" + options()->install_base +
            "' could not be created. It exists but is not a "
            "directory."));
}

// An archive whose entry name is absolute or climbs out with ".." is refused
// as a whole: the client ends with 36, nothing lands outside the temporary
// extraction directory, and no install base is published.
TEST_F(InstallTest, EntryNamesThatEscapeAreRefused) {
  struct Row {
    const char* name;
    std::string
        entry;  // relative to .../install/<key>.tmp.<pid>/_embedded_binaries
    bool is_dir;
  };
  // Three levels up from the embedded-binaries root is the row's own
  // directory, so a faulty extraction would still write inside the test's
  // temporary directory, where the check below finds it.
  const std::vector<Row> rows = {
      {"climbs out", "../../../escape", false},
      {"climbs out below a directory", "lib/../../../../escape", false},
      {"absolute", "", false},  // filled in below with the row's directory
      {"bare dot-dot", "..", false},
      {"directory entry climbing out", "../../../escape_dir/", true},
  };
  int index = 0;
  for (Row row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root = tmp_.Join("row" + std::to_string(index++));
    if (row.entry.empty()) row.entry = root + "/escape";
    std::vector<ZipEntry> entries = DefaultEntries();
    entries.insert(entries.begin() + 2,
                   ZipEntry{row.entry, "evil", row.is_dir});
    PrepareInstall(root, entries);
    EXPECT_EXIT(ExtractData(archive_),
                ::testing::ExitedWithCode(strel_util::kLocalEnvironmentalError),
                Quote("\nFailed to write zipped file \"" + row.entry + "\""));

    EXPECT_FALSE(std::filesystem::exists(options()->install_base));
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string path = it->path().string();
      const bool in_temporary =
          path.rfind(options()->install_base + ".tmp.", 0) == 0;
      EXPECT_TRUE(in_temporary || path == archive_ || path == root + "/install")
          << "written outside the install directory: " << path;
    }
  }
}

// A tmpfs of the given options mounted on a fresh directory for one test,
// so that extraction meets a really full file system. Needs root (or the
// capability to mount); mounted() is false otherwise.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& dir, const char* options) : dir_(dir) {
    if (mkdir(dir.c_str(), 0755) != 0) return;
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
    if (!mounted_) error_ = strerror(errno);
  }
  ~ScopedTmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Text that deflates badly, so that an archive entry of it is big inside
// the archive too.
std::string Incompressible(size_t size) {
  std::string text(size, '\0');
  unsigned int state = 12345;
  for (char& c : text) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 16);
  }
  return text;
}

// An extraction that fails on a full file system ends the client with the
// real cause (not an errno left over from an earlier call) and removes its
// temporary directory before it ends: nothing is left on the file system.
TEST_F(InstallTest, FailedExtractionOnFullDiskLeavesNothing) {
  struct Row {
    const char* name;
    const char* mount_options;
    std::vector<ZipEntry> extra;
    int exit_code;
    std::string message;  // a regular expression
  };
  std::vector<ZipEntry> many_dirs;
  for (int i = 0; i < 40; ++i) {
    many_dirs.push_back({"d" + std::to_string(i) + "/", "", true});
  }
  const std::vector<Row> rows = {
      {"no room for the data",
       "size=256k",
       {{"big.bin", Incompressible(1 << 20)}},
       strel_util::kLocalEnvironmentalError,
       Quote("\nFailed to write zipped file \"") + ".*/big\\.bin" +
           Quote("\": (error: 28): No space left on device")},
      {"no inode for a directory", "size=4m,nr_inodes=16", many_dirs,
       strel_util::kInternalError,
       Quote("Error: couldn't create '") + ".*" +
           Quote("': (error: 28): No space left on device")},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root = tmp_.Join("row" + std::to_string(index++));
    std::vector<ZipEntry> entries = DefaultEntries();
    entries.insert(entries.end(), row.extra.begin(), row.extra.end());
    PrepareInstall(root, entries);
    ScopedTmpfs disk(root + "/disk", row.mount_options);
    if (!disk.mounted()) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
    }
    options()->install_base = root + "/disk/ib";
    EXPECT_EXIT(ExtractData(archive_), ::testing::ExitedWithCode(row.exit_code),
                row.message);
    EXPECT_EQ(std::vector<std::string>(), ListDir(root + "/disk"));
  }
}

// A damaged entry inside the archive (a few bytes flipped in its
// compressed data, so that it still inflates) stops the extraction with
// the entry named; no install base is published and nothing is left.
TEST_F(InstallTest, DamagedEntryIsNotInstalled) {
  std::vector<ZipEntry> entries = DefaultEntries();
  const std::string victim = "lib/damaged.jar";
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) {
    text += "line " + std::to_string(i * 7919 % 10007) + " of the jar\n";
  }
  entries.push_back({victim, text});
  PrepareInstall(tmp_.path(), entries);
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(archive_, &bytes));
  // The local header: signature, then the sizes at 18 and 22, the name
  // length at 26 and the extra length at 28; the data follows the name.
  size_t at = std::string::npos;
  for (size_t p = bytes.find("PK\x03\x04"); p != std::string::npos;
       p = bytes.find("PK\x03\x04", p + 1)) {
    if (bytes.compare(p + 30, victim.size(), victim) == 0) at = p;
  }
  ASSERT_NE(std::string::npos, at);
  const auto u16 = [&](size_t p) {
    return static_cast<size_t>(static_cast<unsigned char>(bytes[p])) |
           static_cast<size_t>(static_cast<unsigned char>(bytes[p + 1])) << 8;
  };
  const size_t data = at + 30 + u16(at + 26) + u16(at + 28);
  const size_t compressed = u16(at + 18) | u16(at + 20) << 16;
  ASSERT_GT(compressed, 1000u);
  for (size_t i = 0; i < 16; ++i) bytes[data + compressed / 2 + i] ^= 0x01;
  std::ofstream(archive_, std::ios::binary | std::ios::trunc) << bytes;

  EXPECT_EXIT(ExtractData(archive_),
              ::testing::ExitedWithCode(strel_util::kLocalEnvironmentalError),
              Quote("\nFailed to extract Quarn as a zip file: ") + ".*" +
                  Quote(victim));
  EXPECT_EQ(std::vector<std::string>(), ListDir(tmp_.Join("install")));
}

// A pid that no process has now: a child that has exited and been reaped.
pid_t DeadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Temporary directories of clients that died while extracting are removed
// by the next extraction; those of live clients, of other keys, of other
// users, and anything that is not such a directory stay.
TEST_F(InstallTest, ExtractionRemovesTemporaryDirsOfDeadClients) {
  PrepareInstall(tmp_.path(), DefaultEntries());
  const std::string base = options()->install_base;
  const std::string dead = std::to_string(DeadPid());
  const std::string elsewhere = tmp_.Join("elsewhere");
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
  struct Row {
    const char* name;
    std::string path;
    std::function<void(const std::string&)> make;
    bool kept;
  };
  const auto make_partial = [](const std::string& path) {
    ASSERT_EQ(0, system(("mkdir -p '" + path +
                         "/_embedded_binaries/lib' && echo partial > '" + path +
                         "/_embedded_binaries/lib/half.jar'")
                            .c_str()));
  };
  const std::vector<Row> rows = {
      {"dead client", base + ".tmp." + dead, make_partial, false},
      {"this pid, once a dead client's",
       base + ".tmp." + std::to_string(getpid()), make_partial, false},
      {"live client", base + ".tmp." + std::to_string(getppid()), make_partial,
       true},
      {"another key", base + "x.tmp." + dead, make_partial, true},
      {"not a pid", base + ".tmp.12x", make_partial, true},
      {"another user's", base + ".tmp." + std::to_string(DeadPid()),
       [&](const std::string& path) {
         make_partial(path);
         ASSERT_EQ(0, chown(path.c_str(), kNobody, kNobody));
       },
       true},
      {"a link to a directory", base + ".tmp." + std::to_string(DeadPid()),
       [&](const std::string& path) {
         ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str()));
       },
       true},
  };
  for (const Row& row : rows) row.make(row.path);
  std::ofstream(elsewhere + "/precious") << "x";

  testing::internal::CaptureStderr();
  ExtractData(archive_);
  EXPECT_EQ("Extracting Quarn installation...\n",
            testing::internal::GetCapturedStderr());
  for (const Row& row : rows) {
    struct stat info;
    EXPECT_EQ(row.kept, lstat(row.path.c_str(), &info) == 0) << row.name;
  }
  EXPECT_TRUE(std::filesystem::exists(elsewhere + "/precious"));
  EXPECT_FALSE(std::filesystem::exists(EmbeddedPath("lib/half.jar")));
  ExtractData(archive_);  // the install base in place verifies
}

TEST(IsSafeEntryNameTest, RefusesAbsoluteAndClimbingNames) {
  struct Row {
    const char* name;
    bool safe;
  };
  const Row rows[] = {
      {"a", true},        {"a/b/c.so", true}, {"dir/", true},
      {"..a/b..", true},  {"a/./b", true},    {"", false},
      {"/a", false},      {"..", false},      {"../a", false},
      {"a/..", false},    {"a/../b", false},  {"a/../../b", false},
      {"a//../b", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.safe, IsSafeEntryName(row.name)) << row.name;
  }
}

// When another client already renamed its copy into place, this client's
// copy is removed and the winner's is kept untouched.
TEST_F(InstallTest, RenameRaceLoserRemovesItsOwnCopy) {
  const std::string install_base = tmp_.Join("install/key");
  const std::string temporary = install_base + ".tmp.12345";
  ASSERT_EQ(
      0, system(("mkdir -p '" + install_base + "/_embedded_binaries' '" +
                 temporary + "/_embedded_binaries/sub' && echo winner > '" +
                 install_base + "/_embedded_binaries/jar' && echo loser > '" +
                 temporary + "/_embedded_binaries/sub/jar'")
                    .c_str()));
  RenameIntoPlace(temporary, install_base, CreateInstallDisk().get());
  EXPECT_EQ(std::vector<std::string>({"key"}), ListDir(tmp_.Join("install")));
  std::string content;
  ASSERT_TRUE(
      ReadWholeFile(install_base + "/_embedded_binaries/jar", &content));
  EXPECT_EQ("winner\n", content);
  EXPECT_EQ(std::vector<std::string>({"jar"}),
            ListDir(install_base + "/_embedded_binaries"));
}

// The reasons a later rename may pass (something busy for the moment) are
// retried; every other one stays, and waiting for it would only hide it.
TEST(RenameErrorTest, OnlyPassingReasonsAreRetried) {
  struct Row {
    int error;
    bool passing;
  };
  const Row rows[] = {
      {EBUSY, true},    {EAGAIN, true},  {EINTR, true},   {ETXTBSY, true},
      {ENOTDIR, false}, {EISDIR, false}, {EACCES, false}, {EPERM, false},
      {EXDEV, false},   {ENOSPC, false}, {EROFS, false},  {ENOENT, false},
      {ELOOP, false},   {EINVAL, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.passing, IsPassingRenameError(row.error))
        << strerror(row.error);
  }
}

// Runs RenameIntoPlace in a child with its standard error captured; returns
// the child's wait status and fills *err.
int RenameInChild(const std::string& temporary, const std::string& install_base,
                  InstallDisk* disk, std::string* err) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(err_pipe[0]);
    dup2(err_pipe[1], 2);
    RenameIntoPlace(temporary, install_base, disk);
    _exit(0);
  }
  close(err_pipe[1]);
  char buffer[256];
  ssize_t n;
  while ((n = read(err_pipe[0], buffer, sizeof(buffer))) > 0) {
    err->append(buffer, n);
  }
  close(err_pipe[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

// A rename that no retry mends (a file or a dangling link in the way gives
// ENOTDIR) fails at once, naming both paths and the reason, and leaves no
// temporary directory; a busy target is retried a second later, with a
// progress line that says why and which attempt it was.
TEST_F(InstallTest, RenameFailsAtOnceUnlessAnotherAttemptMayPass) {
  const std::string install_base = tmp_.Join("install/key");
  const std::string temporary = install_base + ".tmp.777";
  auto make_temporary = [&] {
    return system(("mkdir -p '" + temporary +
                   "/_embedded_binaries' && echo jar > '" + temporary +
                   "/_embedded_binaries/jar'")
                      .c_str()) == 0;
  };
  struct Row {
    const char* what;
    std::function<bool()> plant;
  };
  const Row rows[] = {
      {"a file in the way",
       [&] { return bool(std::ofstream(install_base) << "in the way"); }},
      {"a dangling link in the way",
       [&] { return symlink("/nonexistent", install_base.c_str()) == 0; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    unlink(install_base.c_str());
    ASSERT_TRUE(make_temporary());
    ASSERT_TRUE(row.plant());
    std::unique_ptr<InstallDisk> disk = CreateInstallDisk();
    std::string err;
    const time_t start = time(nullptr);
    const int status = RenameInChild(temporary, install_base, disk.get(), &err);
    EXPECT_LE(time(nullptr) - start, 5) << "it was retried";
    EXPECT_TRUE(WIFEXITED(status) &&
                WEXITSTATUS(status) == strel_util::kLocalEnvironmentalError)
        << status << " " << err;
    EXPECT_EQ(std::string::npos, err.find("trying again")) << err;
    EXPECT_NE(std::string::npos,
              err.find("install base directory '" + temporary +
                       "' could not be renamed to '" + install_base +
                       "': (error: " + std::to_string(ENOTDIR) +
                       "): " + strerror(ENOTDIR)))
        << err;
    EXPECT_EQ(std::vector<std::string>({"key"}), ListDir(tmp_.Join("install")));
  }
  unlink(install_base.c_str());

  ASSERT_TRUE(make_temporary());
  std::unique_ptr<InstallDisk> real = CreateInstallDisk();
  RecordingDisk busy_once(real.get());
  busy_once.rename_errors = {EBUSY};
  std::string err;
  const int status = RenameInChild(temporary, install_base, &busy_once, &err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
  EXPECT_EQ("install base directory '" + temporary +
                "' could not be renamed into place yet (" + strerror(EBUSY) +
                "); trying again in a second (attempt 1 of 120)\r",
            err);
  EXPECT_EQ(std::vector<std::string>({"key"}), ListDir(tmp_.Join("install")));
  EXPECT_EQ(std::vector<std::string>({"jar"}),
            ListDir(install_base + "/_embedded_binaries"));
}

// Several clients extracting the same new key at once all succeed and leave
// exactly one install base, with no temporary copy beside it.
TEST_F(InstallTest, ConcurrentClientsShareOneInstallBase) {
  std::vector<ZipEntry> entries = DefaultEntries();
  // Enough data that the extractions overlap.
  for (int i = 0; i < 50; ++i) {
    entries.push_back({"bulk/file" + std::to_string(i),
                       std::string(20000, static_cast<char>('a' + i % 26))});
  }
  PrepareInstall(tmp_.path(), entries);

  int start[2];
  ASSERT_EQ(0, pipe(start));
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char byte;
      if (read(start[0], &byte, 1) < 0) _exit(99);
      freopen("/dev/null", "w", stderr);
      ExtractData(archive_);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);  // releases every child at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child status " << status;
  }
  EXPECT_EQ(std::vector<std::string>({TestInstallKey()}),
            ListDir(tmp_.Join("install")));
  testing::internal::CaptureStderr();
  ExtractData(archive_);  // verifies the surviving copy
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// A connection object whose state the test sets, recording shutdowns.
class RecordingServer : public StrelServer {
 public:
  explicit RecordingServer(bool connected) { connected_ = connected; }
  bool Connect() override { return false; }
  void Disconnect() override { connected_ = false; }
  unsigned int Communicate() override { return 0; }
  void KillRunningServer() override {
    ++kills;
    connected_ = false;
  }
  void Cancel() override {}
  int kills = 0;
};

// The "install" link is (re)made to name this install base; a server of
// another install is shut down and the reason becomes NEW_VERSION; an
// unchanged link touches nothing.
TEST_F(InstallTest, EnsureCorrectRunningVersionMaintainsInstallLink) {
  enum Link { kNone, kOther, kSame, kRegularFile };
  struct Row {
    const char* name;
    Link link;
    bool connected;
    int kills;
    RestartReason reason;
    bool refreshed;
  };
  const std::vector<Row> rows = {
      {"first run", kNone, false, 0, NO_RESTART, true},
      {"other install, server running", kOther, true, 1, NEW_VERSION, true},
      {"other install, no server", kOther, false, 0, NO_RESTART, true},
      {"same install, server running", kSame, true, 0, NO_RESTART, false},
      {"file in the link's place", kRegularFile, false, 0, NO_RESTART, true},
  };
  const std::string link = options()->output_base + "/install";
  const time_t old_time = 1000000000;
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    options()->install_base = tmp_.Join("ib" + std::to_string(index++));
    ASSERT_EQ(0, mkdir(options()->install_base.c_str(), 0755));
    const struct utimbuf old_times = {old_time, old_time};
    ASSERT_EQ(0, utime(options()->install_base.c_str(), &old_times));
    unlink(link.c_str());
    switch (row.link) {
      case kNone:
        break;
      case kOther:
        ASSERT_EQ(0, symlink(tmp_.Join("other").c_str(), link.c_str()));
        break;
      case kSame:
        ASSERT_EQ(0, symlink(options()->install_base.c_str(), link.c_str()));
        break;
      case kRegularFile:
        std::ofstream(link) << "x";
        break;
    }
    globals->restart_reason = NO_RESTART;
    RecordingServer server(row.connected);

    EnsureCorrectRunningVersion(&server);

    EXPECT_EQ(row.kills, server.kills);
    EXPECT_EQ(row.reason, globals->restart_reason);
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof(target));
    ASSERT_GT(length, 0);
    EXPECT_EQ(options()->install_base, std::string(target, length));
    struct stat info;
    ASSERT_EQ(0, stat(options()->install_base.c_str(), &info));
    EXPECT_EQ(row.refreshed, info.st_mtime != old_time);
  }
}

// Install bases that no output base links to are removed once their
// directory has not changed for 30 days; a linked one, a recent one, this
// client's own, an extraction still running and another user's are kept,
// whatever the times of the files inside them.
TEST_F(InstallTest, UnusedOldInstallBasesAreRemoved) {
  const std::string root = tmp_.Join("root");
  const std::string install_root = root + "/install";
  const time_t now = time(nullptr);
  struct Row {
    const char* name;
    time_t age;
    bool linked;
    bool kept;
  };
  const Row rows[] = {
      {"old_unlinked", 40 * kDay, false, false},
      {"old_linked", 40 * kDay, true, true},
      {"new_unlinked", 29 * kDay, false, true},
      {"own", 40 * kDay, false, true},
      {"old_extracting.tmp.123", 40 * kDay, false, true},
      // Left by a removal that was cut short: the sweep takes it.
      {"old_unlinked.tmp.999999999", 40 * kDay, false, false},
      {"nobodys", 40 * kDay, false, true},
  };
  for (const Row& row : rows) {
    const std::string base = install_root + "/" + row.name;
    ASSERT_EQ(0, system(("mkdir -p '" + base +
                         "/_embedded_binaries/lib' && echo x > '" + base +
                         "/_embedded_binaries/lib/jar'")
                            .c_str()));
    if (std::string(row.name) == "nobodys") {
      ASSERT_EQ(0, chown(base.c_str(), kNobody, kNobody));
    }
    if (row.linked) {
      const std::string output_base = root + "/ob_" + row.name;
      ASSERT_EQ(0, mkdir(output_base.c_str(), 0755));
      ASSERT_EQ(0, symlink(base.c_str(), (output_base + "/install").c_str()));
    }
    // The files inside carry distant-future times, as extraction leaves
    // them; only the directory's own time tells.
    const struct utimbuf future = {now + 10 * kYear, now + 10 * kYear};
    ASSERT_EQ(0,
              utime((base + "/_embedded_binaries/lib/jar").c_str(), &future));
    const struct utimbuf then = {now - row.age, now - row.age};
    ASSERT_EQ(0, utime(base.c_str(), &then));
  }
  const std::vector<InstallBaseEntry> found =
      FindInstallBases(root, /*measure=*/true);
  std::vector<std::string> names;
  for (const InstallBaseEntry& entry : found) {
    names.push_back(entry.key);
    EXPECT_TRUE(entry.size_known) << entry.key;
    EXPECT_GE(entry.size_bytes, 3u * 4096) << entry.key;
    EXPECT_EQ(entry.key == "old_linked" ? 1 : 0, entry.links) << entry.key;
  }
  EXPECT_EQ(std::vector<std::string>(
                {"new_unlinked", "old_linked", "old_unlinked", "own"}),
            names);

  RemoveUnusedInstallBases(root, install_root + "/own");
  for (const Row& row : rows) {
    struct stat info;
    EXPECT_EQ(row.kept,
              lstat((install_root + "/" + row.name).c_str(), &info) == 0)
        << row.name;
  }
  // The one in use, which may be used from outside the root without a
  // link, is kept fresh.
  struct stat own;
  ASSERT_EQ(0, stat((install_root + "/own").c_str(), &own));
  EXPECT_GE(own.st_mtime, now - 60);
}

}  // namespace
}  // namespace strel
