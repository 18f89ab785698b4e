// Tests of the install base: reading the install key, extracting archives
// written by python3's zipfile (behind a preamble, as the client binary
// carries them), verifying an existing install base on later runs, refusing
// entry names that would escape the install directory, the rename race
// between clients, and the output base's "install" link.
#include "src/main/cpp/strel_install.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_server.h"
#include "src/test/cpp/install_test_util.h"

namespace strel {
namespace {

using install_test::ReadWholeFile;
using install_test::ScopedGlobals;
using install_test::TempDir;
using install_test::TestInstallKey;
using install_test::WriteArchive;
using install_test::ZipEntry;

constexpr time_t kNineYears = 9 * 365 * 24 * 60 * 60;

// Escapes `text` for the POSIX extended regular expressions of death tests.
std::string Quote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::vector<ZipEntry> DefaultEntries() {
  return {
      {"A-server.jar", "the server jar"},
      {"install_base_key", std::string(TestInstallKey()) + "\n"},
      {"lib/", "", true},
      {"lib/libnative.so", "native code"},
      {"lib/deep/data.txt", "some data"},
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
TEST_F(InstallTest, InstallKeyIsCheckedStrictly) {
  struct Row {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* message;  // null: accepted
  };
  const std::string key = TestInstallKey();
  const std::vector<Row> rows = {
      {"newline", {{"install_base_key", key + "\n"}}, nullptr},
      {"surrounding blanks",
       {{"install_base_key", " \t" + key + " \r\n"}},
       nullptr},
      {"31 characters",
       {{"install_base_key", key.substr(1) + "\n"}},
       "\nFailed to extract install_base_key: file size mismatch (should be "
       "32, is 31)"},
      {"33 characters",
       {{"install_base_key", key + "x\n"}},
       "\nFailed to extract install_base_key: file size mismatch (should be "
       "32, is 33)"},
      {"no key",
       {{"A-server.jar", "jar"}},
       "\nFailed to find install_base_key's in zip file"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root = tmp_.Join("row" + std::to_string(index++));
    if (row.message == nullptr) {
      PrepareInstall(root, row.entries);
      EXPECT_EQ(key, globals->install_md5);
    } else {
      EXPECT_EXIT(PrepareInstall(root, row.entries),
                  ::testing::ExitedWithCode(36), Quote(row.message));
    }
  }
}

TEST_F(InstallTest, NonArchiveExecutableIsRefused) {
  const std::string path = tmp_.Join("not_a_zip");
  std::ofstream(path) << "just some bytes, no central directory";
  EXPECT_EXIT(GetInstallBase(tmp_.Join("install"), path),
              ::testing::ExitedWithCode(36),
              Quote("\nFailed to open Quarn as a zip file: "));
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

  const time_t near_future = time(nullptr) + kNineYears;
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

// Archives made by other writers, behind a real executable as the shipped
// client carries them: Info-ZIP's zip (with its own directory entries) and
// the project's packer tool.
TEST_F(InstallTest, ArchivesOfOtherWritersAreExtracted) {
  const std::string staging = tmp_.Join("staging");
  ASSERT_EQ(0, system(("mkdir -p '" + staging + "/lib/sub' && cd '" + staging +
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
           "' && zip -q -r \"$OUT.zip\" A-server.jar install_base_key lib && "
           "cat /bin/true \"$OUT.zip\" > \"$OUT\"",
       {"A-server.jar", "install_base_key", "lib/", "lib/libx.so", "lib/sub/",
        "lib/sub/data"}},
      {"zipper",
       "cd '" + staging + "' && '" + zipper +
           "' c --prefix=/bin/true \"$OUT\" A-server.jar "
           "install_base_key lib/ lib/libx.so lib/sub/data",
       {"A-server.jar", "install_base_key", "lib/", "lib/libx.so",
        "lib/sub/data"}},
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
    ExtractData(archive_);  // and verifies on the next run
  }
}

// Any touched or deleted extracted file makes the next run refuse the
// installation, naming the file and the install base; a file added by hand
// is not noticed.
TEST_F(InstallTest, VerificationCatchesTouchedAndDeletedFiles) {
  struct Row {
    const char* name;
    const char* file;
    void (*damage)(const std::string& path);
    const char* message_format;  // null: verification passes
  };
  const std::vector<Row> rows = {
      {"touched", "lib/libnative.so",
       [](const std::string& path) { utime(path.c_str(), nullptr); },
       "Error: corrupt installation: file '%s' modified.  Please remove '%s' "
       "and try again."},
      {"touched jar", "A-server.jar",
       [](const std::string& path) { utime(path.c_str(), nullptr); },
       "Error: corrupt installation: file '%s' modified.  Please remove '%s' "
       "and try again."},
      {"deleted", "lib/deep/data.txt",
       [](const std::string& path) { unlink(path.c_str()); },
       "Error: corrupt installation: file '%s' missing. Please remove '%s' "
       "and try again."},
      {"replaced by a dangling link", "install_base_key",
       [](const std::string& path) {
         unlink(path.c_str());
         symlink("/nonexistent/quarn/target", path.c_str());
       },
       "Error: corrupt installation: file '%s' missing. Please remove '%s' "
       "and try again."},
      {"added", "lib/added_by_hand",
       [](const std::string& path) { std::ofstream(path) << "x"; }, nullptr},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PrepareInstall(tmp_.Join("row" + std::to_string(index++)),
                   DefaultEntries());
    testing::internal::CaptureStderr();
    ExtractData(archive_);
    testing::internal::GetCapturedStderr();
    const std::string path = EmbeddedPath(row.file);
    row.damage(path);
    if (row.message_format == nullptr) {
      ExtractData(archive_);
      continue;
    }
    char message[4096];
    snprintf(message, sizeof(message), row.message_format, path.c_str(),
             options()->install_base.c_str());
    EXPECT_EXIT(ExtractData(archive_), ::testing::ExitedWithCode(36),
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
      ExtractData(archive_), ::testing::ExitedWithCode(36),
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
    EXPECT_EXIT(ExtractData(archive_), ::testing::ExitedWithCode(36),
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
  RenameIntoPlace(temporary, install_base);
  EXPECT_EQ(std::vector<std::string>({"key"}), ListDir(tmp_.Join("install")));
  std::string content;
  ASSERT_TRUE(
      ReadWholeFile(install_base + "/_embedded_binaries/jar", &content));
  EXPECT_EQ("winner\n", content);
  EXPECT_EQ(std::vector<std::string>({"jar"}),
            ListDir(install_base + "/_embedded_binaries"));
}

// A rename that fails for another reason is retried a second later, with a
// progress line naming the temporary directory and the attempts so far.
TEST_F(InstallTest, RenameIsRetriedAfterOtherErrors) {
  const std::string install_base = tmp_.Join("install/key");
  const std::string temporary = install_base + ".tmp.777";
  ASSERT_EQ(0, system(("mkdir -p '" + temporary +
                       "/_embedded_binaries' && echo jar > '" + temporary +
                       "/_embedded_binaries/jar'")
                          .c_str()));
  // A file in the way: renaming a directory onto it fails with ENOTDIR.
  std::ofstream(install_base) << "in the way";
  int err_pipe[2];
  ASSERT_EQ(0, pipe(err_pipe));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(err_pipe[0]);
    dup2(err_pipe[1], 2);
    RenameIntoPlace(temporary, install_base);
    _exit(0);
  }
  close(err_pipe[1]);
  const std::string expected =
      "install base directory '" + temporary +
      "' could not be renamed into placeafter 1 second(s), trying again\r";
  std::string seen;
  char buffer[256];
  ssize_t n;
  while (seen.size() < expected.size() &&
         (n = read(err_pipe[0], buffer, sizeof(buffer))) > 0) {
    seen.append(buffer, n);
  }
  EXPECT_EQ(expected, seen.substr(0, expected.size()));
  unlink(install_base.c_str());  // out of the way before the next attempt
  while (read(err_pipe[0], buffer, sizeof(buffer)) > 0) {
  }
  close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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

}  // namespace
}  // namespace strel
