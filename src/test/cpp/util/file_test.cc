// The file layer: path strings, the read limits and the replacing write,
// directory creation with its ownership and mode rules, the recursive lister,
// renames, the install-file timestamps and the close-on-exec pipe. Everything
// runs against the real file system in a fresh temporary directory; cases
// that need another user or a broken process state run in a forked child.
#include "src/main/cpp/util/file.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file_posix.h"
#include "src/test/cpp/util/util_test_util.h"

namespace strel_util {
namespace {

using strel_test::ChildOutcome;
using strel_test::ReadWholeFile;
using strel_test::RunInChild;
using strel_test::ScopedTempDir;
using strel_test::WriteWholeFile;
using Paths = std::vector<std::string>;

// The umask can only be read by setting it, so it is set to 022 for a moment and put back at once.
// It belongs to the whole process: a file created by another thread between the two calls would
// get the temporary mask.
mode_t CurrentUmask() {
  const mode_t mask = umask(022);
  umask(mask);
  return mask;
}

// Follows links, and keeps the setuid, setgid and sticky bits along with the nine permission bits.
// A failed stat gives 0, the same as a file with no permissions, so comparing with a nonzero mode
// also shows that the path exists.
mode_t PermissionsOf(const std::string& path) {
  struct stat buf;
  return stat(path.c_str(), &buf) == 0 ? buf.st_mode & 07777 : 0;
}

// Looks at the seam only: a slash is added when neither side has one, and a single one is dropped
// when both do. So "a/" and "/b" give "a/b", while "a//" and "//b" have four slashes at the seam
// and keep three. An empty first part returns the second unchanged, but an empty second part still
// leaves "a" with a slash.
TEST(PathTest, JoinPathAddsOrRemovesOneSlash) {
  struct Case {
    std::string first, second, joined;
  };
  const std::vector<Case> cases = {
      {"", "b", "b"},     {"a", "b", "a/b"},  {"a/", "/b", "a/b"},
      {"a", "/b", "a/b"}, {"a/", "b", "a/b"}, {"a//", "//b", "a///b"},
      {"a", "", "a/"},    {"a/", "", "a/"},   {"", "", ""},
      {"/", "b", "/b"},   {"/", "/b", "/b"},  {"", "/b", "/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.joined, JoinPath(c.first, c.second))
        << "'" << c.first << "' + '" << c.second << "'";
  }
}

// The slash at the split belongs to neither half, except where it is the root itself. "a//b"
// splits at its second slash, leaving "a/" and "b"; "/abc" would leave an empty directory and
// gives "/" instead. Dirname and Basename must agree with the two halves of SplitPath.
TEST(PathTest, SplitPathAtTheLastSlash) {
  struct Case {
    std::string path, dir, base;
  };
  const std::vector<Case> cases = {
      {"/", "/", ""},      {"abc", "", "abc"},  {"/abc", "/", "abc"},
      {"/a/b", "/a", "b"}, {"a/b/", "a/b", ""}, {"", "", ""},
      {"a//b", "a/", "b"}, {"//", "/", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::make_pair(c.dir, c.base), SplitPath(c.path)) << c.path;
    EXPECT_EQ(c.dir, Dirname(c.path)) << c.path;
    EXPECT_EQ(c.base, Basename(c.path)) << c.path;
  }
}

// These predicates judge the text alone and never ask the file system: "//" is not the root
// directory here, although the kernel would resolve it to the same place.
TEST(PathTest, PathPredicates) {
  EXPECT_TRUE(IsAbsolute("/a"));
  EXPECT_FALSE(IsAbsolute("a/b"));
  EXPECT_FALSE(IsAbsolute(""));
  EXPECT_TRUE(IsRootDirectory("/"));
  EXPECT_FALSE(IsRootDirectory("//"));
  EXPECT_FALSE(IsRootDirectory(""));
  EXPECT_TRUE(IsDevNull("/dev/null"));
  // IsDevNull takes a C string and has to accept null. The two near misses below, one character
  // too long and one too short, rule out a comparison of prefixes.
  EXPECT_FALSE(IsDevNull(nullptr));
  EXPECT_FALSE(IsDevNull(""));
  EXPECT_FALSE(IsDevNull("/dev/null2"));
  EXPECT_FALSE(IsDevNull("/dev/nul"));
}

// An account made for one test, with a group of its own name and no home,
// removed with its group when the test ends.
class ThrowawayAccount {
 public:
  // The process id in the name keeps test programs that run at the same time apart. A failed
  // useradd, for example without the tool or the rights, leaves both flags false; the tests then
  // skip themselves on added().
  explicit ThrowawayAccount(const std::string& prefix)
      : name_(prefix + std::to_string(getpid())) {
    if (system(
            ("useradd -M -U -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1")
                .c_str()) != 0) {
      return;
    }
    // Set before the lookup, so that an account which was created but cannot be looked up is still
    // removed by the destructor.
    made_ = true;
    // getpwnam returns a pointer to storage that a later lookup may overwrite, so the two ids are
    // copied out right away.
    const struct passwd* account = getpwnam(name_.c_str());
    if (account == nullptr) return;
    uid_ = account->pw_uid;
    gid_ = account->pw_gid;
    added_ = true;
  }
  // The destructor deletes a system account, so a copy would delete it a second time and report a
  // failure.
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;
  ~ThrowawayAccount() {
    if (!made_) return;
    // userdel may already remove the group of the same name, which makes groupdel fail, so the
    // status of both is ignored. What counts is the end of the command: it gives 0 only when
    // neither the account nor the group can be found any more. A leftover is reported as a failure
    // of the running test.
    EXPECT_EQ(
        0, system(("userdel " + name_ + " >/dev/null 2>&1; groupdel " + name_ +
                   " >/dev/null 2>&1; ! getent passwd " + name_ +
                   " >/dev/null && ! getent group " + name_ + " >/dev/null")
                      .c_str()));
  }

  // Check this before using uid() or gid(): until the lookup has succeeded both return 0, which is
  // root.
  bool added() const { return added_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  const std::string name_;
  bool made_ = false;   // useradd succeeded: removed at the end
  bool added_ = false;  // and the account can be looked up
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Googletest builds a new fixture for each test, so no test sees another one's files. An empty
// path means that the temporary directory could not be made; the fatal assertion in SetUp then
// keeps the test body from running.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  std::string Path(const std::string& name) const { return tmp_.Join(name); }
  ScopedTempDir tmp_;
};

// The limit bounds every request, so the descriptor is left just after it.
TEST_F(FileTest, ReadFromStopsAtTheLimitWithoutReadingFurther) {
  std::string data;
  // The 26-letter pattern does not fit evenly into 4096 bytes (4096 = 157 * 26 + 14), so a block
  // of that size that was dropped, repeated or swapped would change the text.
  for (int i = 0; i < 10000; ++i)
    data.push_back(static_cast<char>('a' + i % 26));
  WriteWholeFile(Path("f"), data);
  struct Case {
    int max_size;
    size_t expected;
  };
  // Zero and negative limits mean no limit, and a limit beyond the end of the file gives what is
  // there. 5000 lies past one 4096-byte block without being a multiple of it.
  const std::vector<Case> cases = {
      {10, 10},   {4096, 4096}, {5000, 5000},
      {0, 10000}, {-1, 10000},  {20000, 10000},
  };
  for (const Case& c : cases) {
    const int fd = open(Path("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Old content must be replaced, not appended to.
    std::string content = "stale";
    EXPECT_TRUE(ReadFrom(fd, &content, c.max_size)) << c.max_size;
    EXPECT_EQ(data.substr(0, c.expected), content) << c.max_size;
    // The file offset shows how much was really consumed. Reading a full block and cutting the
    // string to 10 bytes would return the right text but leave the offset at 4096.
    EXPECT_EQ(static_cast<off_t>(c.expected), lseek(fd, 0, SEEK_CUR))
        << c.max_size;
    close(fd);
  }
}

// The 20000 bytes come in pieces, and one read may return fewer bytes than asked for. A short read
// must therefore not be taken for the end; that is only reached when no writer is left.
TEST_F(FileTest, ReadFromPipeCollectsEveryChunk) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t writer = fork();
  if (writer == 0) {
    close(fds[0]);
    const std::string chunk(1000, 'x');
    for (int i = 0; i < 20; ++i) {
      if (write(fds[1], chunk.data(), chunk.size()) < 0) _exit(1);
    }
    // Leaves without running the exit handlers or flushing the stdio buffers that fork copied from
    // the test process.
    _exit(0);
  }
  // The parent must give up its own copy of the write end. While it is open the pipe never reports
  // its end, and ReadFrom below would wait forever.
  close(fds[1]);
  std::string content;
  EXPECT_TRUE(ReadFrom(fds[0], &content, 0));
  EXPECT_EQ(std::string(20000, 'x'), content);
  close(fds[0]);
  waitpid(writer, nullptr, 0);
}

// The string form, the buffer form and the lower-level ReadFromHandle are checked in turn on the
// same invalid descriptor.
TEST_F(FileTest, ReadFromFailsOnABadDescriptor) {
  std::string content;
  EXPECT_FALSE(ReadFrom(-1, &content, 0));
  char buffer[4];
  EXPECT_FALSE(ReadFrom(-1, buffer, sizeof(buffer)));
  // Starts as success, so the error value checked below must have been written by the call.
  int status = READ_OK;
  EXPECT_EQ(-1, ReadFromHandle(-1, buffer, sizeof(buffer), &status));
  EXPECT_EQ(READ_OTHER_ERROR, status);
}

// The write end stays open and nothing is written, so a non-blocking read fails with "try again".
// With the write end closed the same read would return 0 for the end of the data, which is a
// different result.
TEST_F(FileTest, ReadFromHandleReportsTryAgain) {
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_NONBLOCK));
  char buffer[4];
  int status = READ_OK;
  EXPECT_EQ(-1, ReadFromHandle(fds[0], buffer, sizeof(buffer), &status));
  EXPECT_EQ(READ_AGAIN, status);
  close(fds[0]);
  close(fds[1]);
}

// The buffer form succeeds when the file is shorter than the buffer and adds no terminator, so a
// caller that wants a C string has to provide the zero byte itself.
TEST_F(FileTest, ReadFileBufferFormFillsWhatTheFileHas) {
  WriteWholeFile(Path("f"), std::string(5000, 'q') + "tail");
  char big[6000];
  memset(big, '-', sizeof(big));
  EXPECT_TRUE(ReadFile(Path("f"), big, sizeof(big)));
  // The file has 5000 + 4 = 5004 bytes. The 5005th byte must still be the '-' from the fill, which
  // shows that nothing was written behind the data.
  EXPECT_EQ(std::string(5000, 'q') + "tail-", std::string(big, 5005));
  char small[3] = {0, 0, 0};
  EXPECT_TRUE(ReadFile(Path("f"), small, 2));
  EXPECT_EQ(std::string("qq\0", 3), std::string(small, 3));
  // A size of 0 succeeds here too. It cannot mean "no limit" as it does for the string form of
  // ReadFrom, since the file is far larger than the three bytes of this array.
  EXPECT_TRUE(ReadFile(Path("f"), small, 0));
  EXPECT_FALSE(ReadFile(Path("missing"), small, 2));
}

// A file that cannot be opened leaves the string alone, so a caller may put a default in it
// beforehand. Reaching the limit is not an error: of the 35 digits the first 32 are returned with
// true.
TEST_F(FileTest, ReadFileOfMissingFileLeavesContentUntouched) {
  std::string content = "untouched";
  EXPECT_FALSE(ReadFile(Path("missing"), &content));
  EXPECT_EQ("untouched", content);
  WriteWholeFile(Path("pid"), "12345678901234567890123456789012345");
  EXPECT_TRUE(ReadFile(Path("pid"), &content, 32));
  EXPECT_EQ("12345678901234567890123456789012", content);
}

// The name must end up as a new file of its own. lstat looks at the name itself, so a surviving
// symbolic link would fail the S_ISREG check, and a link count of 1 shows that the hard link no
// longer shares the target's inode. The old target keeps its text in both cases.
TEST_F(FileTest, WriteFileReplacesLinksInsteadOfWritingThrough) {
  WriteWholeFile(Path("target"), "original");
  ASSERT_EQ(0, symlink(Path("target").c_str(), Path("symlink").c_str()));
  ASSERT_EQ(0, link(Path("target").c_str(), Path("hardlink").c_str()));
  for (const char* name : {"symlink", "hardlink"}) {
    EXPECT_TRUE(WriteFile(std::string("new ") + name, Path(name), 0600))
        << name;
    struct stat buf;
    ASSERT_EQ(0, lstat(Path(name).c_str(), &buf)) << name;
    EXPECT_TRUE(S_ISREG(buf.st_mode)) << name;
    EXPECT_EQ(1u, buf.st_nlink) << name;
    EXPECT_EQ(std::string("new ") + name, ReadWholeFile(Path(name))) << name;
  }
  EXPECT_EQ("original", ReadWholeFile(Path("target")));
}

// The requested mode is cut by the umask as for any new file: 0777 without 027 gives 0750. The old
// mask is put back right after the call, so it affects nothing else in the process.
TEST_F(FileTest, WriteFileAppliesPermissionsUnderTheUmask) {
  const mode_t old_mask = umask(027);
  EXPECT_TRUE(WriteFile("x", 1, Path("f"), 0777));
  umask(old_mask);
  EXPECT_EQ(0750u, PermissionsOf(Path("f")));
  EXPECT_EQ("x", ReadWholeFile(Path("f")));
  // Empty content must still create the file; PathExists below tells that apart from a write that
  // was skipped.
  EXPECT_TRUE(WriteFile(std::string(), Path("empty"), 0644));
  EXPECT_EQ("", ReadWholeFile(Path("empty")));
  EXPECT_TRUE(PathExists(Path("empty")));
  // The parent directories are not created on the way.
  EXPECT_FALSE(WriteFile("x", Path("no/such/dir/f"), 0644));
}

// Runs in children because it writes to the real standard streams and, in the second part,
// replaces descriptor 1 and a signal setting.
TEST_F(FileTest, WriteToStdOutErrReportsABrokenPipe) {
  const ChildOutcome ok = RunInChild([] {
    return WriteToStdOutErr("out", 3, true) == WRITE_OK &&
                   WriteToStdOutErr("err", 3, false) == WRITE_OK
               ? 0
               : 1;
  });
  EXPECT_EQ(0, ok.exit_code);
  EXPECT_EQ("out", ok.out);
  EXPECT_EQ("err", ok.err);

  // The exit code carries the result of the write itself; 90 and 91 stand for a setup step that
  // failed.
  const ChildOutcome broken = RunInChild([] {
    int fds[2];
    if (pipe(fds) != 0) return 90;
    // With the only read end closed, a write to the pipe has no reader and fails.
    close(fds[0]);
    // By default such a write kills the process with SIGPIPE, and there would be no return value
    // to look at.
    signal(SIGPIPE, SIG_IGN);
    if (dup2(fds[1], 1) < 0) return 91;
    // Without a buffer the data goes to the pipe during the call, so the error shows up there and
    // not at a later flush.
    setvbuf(stdout, nullptr, _IONBF, 0);
    return WriteToStdOutErr("data", 4, true);
  });
  EXPECT_EQ(WRITE_BROKEN_PIPE, broken.exit_code);
}

// CanAccess with three false flags asks only whether the path exists. The file checks refuse a
// directory even though its read and execute bits are set, and a link counts as what it points to:
// "dirlink" behaves as the directory, "dangling" as a missing path.
TEST_F(FileTest, QueriesFollowLinksAsDocumented) {
  WriteWholeFile(Path("file"), "x");
  WriteWholeFile(Path("exe"), "#!/bin/sh\n");
  ASSERT_EQ(0, chmod(Path("exe").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Path("dir").c_str(), 0755));
  ASSERT_EQ(0, symlink(Path("dir").c_str(), Path("dirlink").c_str()));
  ASSERT_EQ(0, symlink(Path("gone").c_str(), Path("dangling").c_str()));
  struct Case {
    const char* name;
    bool exists, is_dir, readable_file, executable_file, usable_dir;
  };
  const std::vector<Case> cases = {
      {"file", true, false, true, false, false},
      {"exe", true, false, true, true, false},
      {"dir", true, true, false, false, true},
      {"dirlink", true, true, false, false, true},
      {"dangling", false, false, false, false, false},
      {"missing", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    const std::string path = Path(c.name);
    EXPECT_EQ(c.exists, PathExists(path)) << c.name;
    EXPECT_EQ(c.exists, CanAccess(path, false, false, false)) << c.name;
    EXPECT_EQ(c.is_dir, IsDirectory(path)) << c.name;
    EXPECT_EQ(c.readable_file, CanReadFile(path)) << c.name;
    EXPECT_EQ(c.executable_file, CanExecuteFile(path)) << c.name;
    EXPECT_EQ(c.usable_dir, CanAccessDirectory(path)) << c.name;
  }
}

TEST_F(FileTest, MakeCanonicalResolvesLinksAndDots) {
  ASSERT_EQ(0, mkdir(Path("real").c_str(), 0755));
  ASSERT_EQ(0, symlink(Path("real").c_str(), Path("link").c_str()));
  // The temporary directory may itself be reached through a link, so the expected path is built
  // from its resolved form.
  const std::string canonical_tmp = MakeCanonical(tmp_.path().c_str());
  ASSERT_FALSE(canonical_tmp.empty());
  // Resolved step by step, the link leads to "real", ".." goes from there back to the temporary
  // directory, and the link leads to "real" again.
  EXPECT_EQ(canonical_tmp + "/real",
            MakeCanonical((Path("link") + "/../link/./").c_str()));
  // A path that does not exist has no canonical form and gives the empty string.
  EXPECT_EQ("", MakeCanonical(Path("missing").c_str()));
}

TEST_F(FileTest, UnlinkChangeDirectoryAndSymlinks) {
  WriteWholeFile(Path("f"), "x");
  EXPECT_TRUE(UnlinkPath(Path("f")));
  EXPECT_FALSE(UnlinkPath(Path("f")));
  // The errno of the failed unlink must still be there when UnlinkPath returns.
  EXPECT_EQ(ENOENT, errno);

  // 4095 characters is the longest target a Linux symbolic link holds, so a smaller buffer would
  // cut it. Reading the short link into the same string afterwards shows that nothing of the long
  // one remains, and the failed read leaves the string as it was.
  const std::string target(4095, 'x');
  ASSERT_EQ(0, symlink(target.c_str(), Path("long").c_str()));
  ASSERT_EQ(0, symlink("rel/target", Path("short").c_str()));
  std::string read_target = "old";
  EXPECT_TRUE(ReadDirectorySymlink(Path("long"), &read_target));
  EXPECT_EQ(target, read_target);
  EXPECT_TRUE(ReadDirectorySymlink(Path("short"), &read_target));
  EXPECT_EQ("rel/target", read_target);
  EXPECT_FALSE(ReadDirectorySymlink(Path("missing"), &read_target));
  EXPECT_EQ("rel/target", read_target);

  // The working directory belongs to the whole process, so it is changed in a child. getcwd
  // reports a path without links, hence the comparison with the canonical form.
  const ChildOutcome outcome = RunInChild([this] {
    if (!ChangeDirectory(tmp_.path())) return 1;
    if (ChangeDirectory(Path("missing"))) return 2;
    return GetCwd() == MakeCanonical(tmp_.path().c_str()) ? 0 : 3;
  });
  EXPECT_EQ(0, outcome.exit_code);
}

// The results follow the rules of rename for directories: a missing or empty target is replaced, a
// directory with content is reported by a result of its own, and a regular file in the way is an
// ordinary error. A missing source is one too.
TEST_F(FileTest, RenameDirectoryResults) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare_target;
    int result;
  };
  const std::vector<Case> cases = {
      {"missing target", [](const std::string&) {}, RENAME_OK},
      {"empty directory", [](const std::string& t) { mkdir(t.c_str(), 0755); },
       RENAME_OK},
      {"non-empty directory",
       [](const std::string& t) {
         mkdir(t.c_str(), 0755);
         WriteWholeFile(t + "/f", "x");
       },
       RENAME_NOT_EMPTY},
      {"regular file", [](const std::string& t) { WriteWholeFile(t, "x"); },
       RENAME_OTHER_ERROR},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Both names of a case use the same number. The increment is in the next line, so the source
    // name must be built first.
    const std::string source = Path("src" + std::to_string(n));
    const std::string target = Path("dst" + std::to_string(n++));
    ASSERT_EQ(0, mkdir(source.c_str(), 0755));
    WriteWholeFile(source + "/payload", "p");
    c.prepare_target(target);
    EXPECT_EQ(c.result, RenameDirectory(source, target)) << c.name;
    // The payload must arrive exactly when the rename succeeds. In the non-empty case the target
    // holds only "f", so this also shows that the two directories were not merged.
    EXPECT_EQ(c.result == RENAME_OK, PathExists(target + "/payload")) << c.name;
  }
  EXPECT_EQ(RENAME_OTHER_ERROR, RenameDirectory(Path("none"), Path("x")));
}

// SyncFile ends the process when it fails, so the failing call needs a child. Its "return 0" is
// reached only if SyncFile came back, which the exit code check would show.
TEST_F(FileTest, SyncFileSyncsFilesAndDirectoriesAndDiesOnMissing) {
  WriteWholeFile(Path("f"), "x");
  SyncFile(Path("f"));
  SyncFile(tmp_.path());
  const std::string missing = Path("missing");
  const ChildOutcome outcome = RunInChild([&missing] {
    SyncFile(missing);
    return 0;
  });
  EXPECT_EQ(kLocalEnvironmentalError, outcome.exit_code);
  EXPECT_EQ("Error: failed to open '" + missing +
                "' for syncing: (error: 2): " + strerror(ENOENT) + "\n",
            outcome.err);
}

// A working directory deeper than the 4096-byte buffer makes getcwd fail.
TEST_F(FileTest, GetCwdDiesWhenThePathDoesNotFit) {
  const std::string base = tmp_.path();
  const ChildOutcome outcome = RunInChild([&base] {
    if (chdir(base.c_str()) != 0) return 1;
    const std::string name(200, 'd');
    // 25 levels of 200 characters and a slash make 5025 bytes, more than the buffer. The levels
    // are entered one by one with relative names, because a single path of that length would be
    // refused by the kernel.
    for (int i = 0; i < 25; ++i) {
      if (mkdir(name.c_str(), 0755) != 0 || chdir(name.c_str()) != 0) return 2;
    }
    GetCwd();
    return 0;
  });
  EXPECT_EQ(kInternalError, outcome.exit_code);
  EXPECT_EQ(std::string("Error: getcwd() failed: (error: 34): ") +
                strerror(ERANGE) + "\n",
            outcome.err);
}

// The non-dying forms report what their dying wrappers end with, so a
// caller that cleans up first still prints the same line. A FIFO opens (a
// writer is held) but cannot be synced, which reaches the second report.
TEST_F(FileTest, SyncPathReportsWhatSyncFileEndsWith) {
  WriteWholeFile(Path("f"), "x");
  const std::string fifo = Path("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Opening a FIFO for reading normally waits for a writer. Opening it for both on Linux does not
  // wait and then counts as that writer, so the opens in SyncPath and SyncFile return at once.
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_LE(0, writer);
  struct Case {
    const char* name;
    std::string path;
    std::string report;  // "" for success
  };
  const std::vector<Case> cases = {
      {"file", Path("f"), ""},
      {"directory", tmp_.path(), ""},
      {"missing", Path("missing"),
       "Error: failed to open '" + Path("missing") +
           "' for syncing: (error: 2): " + strerror(ENOENT)},
      {"fifo", fifo,
       "Error: failed to sync '" + fifo +
           "': (error: 22): " + strerror(EINVAL)},
  };
  for (const Case& c : cases) {
    std::string report = "untouched";
    // On success the report must keep its preset text; it is written only on failure.
    EXPECT_EQ(c.report.empty(), SyncPath(c.path, &report)) << c.name;
    EXPECT_EQ(c.report.empty() ? "untouched" : c.report, report) << c.name;
    // The same path goes through SyncFile in a child. It has to end with the local environmental
    // error and print exactly the report with a newline added, or return and print nothing.
    const ChildOutcome outcome = RunInChild([&c] {
      SyncFile(c.path);
      return 0;
    });
    EXPECT_EQ(c.report.empty() ? kSuccess : kLocalEnvironmentalError,
              outcome.exit_code)
        << c.name;
    EXPECT_EQ(c.report.empty() ? "" : c.report + "\n", outcome.err) << c.name;
  }
  close(writer);
}

// A working directory that was removed, or is too deep for the buffer,
// cannot be read; TryGetCwd says so with errno and leaves *cwd alone.
TEST_F(FileTest, TryGetCwdFailsWithErrnoWhereGetCwdDies) {
  const std::string base = tmp_.path();
  struct Case {
    const char* name;
    std::function<bool()> enter;  // false when the setting cannot be made
    int error;
  };
  const std::vector<Case> cases = {
      {"removed",
       [&base] {
         // The process enters the directory and then removes it, so its working directory no
         // longer has a path and getcwd fails with ENOENT. As it is gone again afterwards, the
         // second child can repeat all three steps.
         const std::string gone = base + "/gone";
         return mkdir(gone.c_str(), 0755) == 0 && chdir(gone.c_str()) == 0 &&
                rmdir(gone.c_str()) == 0;
       },
       ENOENT},
      {"too deep",
       [&base] {
         if (chdir(base.c_str()) != 0) return false;
         const std::string name(200, 'e');
         // 25 levels of 201 bytes make 5025, too long for the buffer. The directories stay on disk
         // after the first child has ended.
         for (int i = 0; i < 25; ++i) {
           // The first child made the chain; the second walks it again.
           if ((mkdir(name.c_str(), 0755) != 0 && errno != EEXIST) ||
               chdir(name.c_str()) != 0) {
             return false;
           }
         }
         return true;
       },
       ERANGE},
  };
  for (const Case& c : cases) {
    // The exit codes tell the steps apart: 1 the setting could not be made, 2 the call succeeded,
    // 3 it changed the string, 4 errno is not the expected one.
    const ChildOutcome tried = RunInChild([&c] {
      if (!c.enter()) return 1;
      std::string cwd = "untouched";
      // Cleared so that the value checked below comes from TryGetCwd and not from a step of the
      // setup.
      errno = 0;
      if (TryGetCwd(&cwd)) return 2;
      if (cwd != "untouched") return 3;
      return errno == c.error ? 0 : 4;
    });
    EXPECT_EQ(0, tried.exit_code) << c.name;
    // A second child enters the same setting and calls the form that dies. Its message must carry
    // the same errno, as a number and as text.
    const ChildOutcome died = RunInChild([&c] {
      if (!c.enter()) return 1;
      GetCwd();
      return 0;
    });
    EXPECT_EQ(kInternalError, died.exit_code) << c.name;
    EXPECT_EQ("Error: getcwd() failed: (error: " + std::to_string(c.error) +
                  "): " + strerror(c.error) + "\n",
              died.err)
        << c.name;
  }
  // The counterpart: in an ordinary directory the call succeeds and gives the resolved path.
  const ChildOutcome readable = RunInChild([&base] {
    std::string cwd;
    if (chdir(base.c_str()) != 0 || !TryGetCwd(&cwd)) return 1;
    return cwd == MakeCanonical(base.c_str()) ? 0 : 2;
  });
  EXPECT_EQ(0, readable.exit_code);
}

// A fresh directory is made new or not at all: whatever already has the
// name, even a dangling link someone planted to steer the directory
// elsewhere, is refused and left as it was.
TEST_F(FileTest, CreateFreshDirectoryMakesOnlyNewDirectories) {
  // The place where the planted link points. It is never created here, so if it exists at the end
  // the directory was made through the link.
  const std::string steered = Path("steered");
  ASSERT_EQ(0, mkdir(Path("existing").c_str(), 0700));
  WriteWholeFile(Path("file"), "x");
  ASSERT_EQ(0, symlink(steered.c_str(), Path("planted").c_str()));
  struct Case {
    const char* name;
    std::string path;
    int error;  // 0 for success
  };
  const std::vector<Case> cases = {
      {"new", Path("new"), 0},
      {"existing directory", Path("existing"), EEXIST},
      {"file", Path("file"), EEXIST},
      {"dangling link", Path("planted"), EEXIST},
      {"missing parent", Path("none/new"), ENOENT},
  };
  // Success is checked for one row only; the others must fail with the listed errno. The missing
  // parent gives ENOENT because only the last part of the path is created.
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.error == 0, CreateFreshDirectory(c.path, 0750)) << c.name;
    if (c.error != 0) {
      EXPECT_EQ(c.error, errno) << c.name;
    }
  }
  // The new directory gets the requested mode cut by the umask, while the one that was already
  // there keeps its 0700.
  EXPECT_EQ(0750 & ~CurrentUmask(), PermissionsOf(Path("new")));
  EXPECT_EQ(0700u, PermissionsOf(Path("existing")));
  EXPECT_FALSE(PathExists(steered));
}

// Adds nothing to the fixture; it gives the directory tests a suite name of their own, since
// googletest wants one fixture class per suite.
class MakeDirectoriesTest : public FileTest {};

TEST_F(MakeDirectoriesTest, RefusesRootEmptyAndNonDirectories) {
  WriteWholeFile(Path("file"), "x");
  struct Case {
    std::string path;
    int error;
  };
  // A file is refused both as the leaf and as a parent. The relative name has an empty Dirname,
  // and like the empty path in the first row it is refused with EACCES, so the test leaves nothing
  // in the working directory.
  const std::vector<Case> cases = {
      {"", EACCES},
      {"/", EACCES},
      {Path("file"), ENOTDIR},
      {Path("file") + "/sub", ENOTDIR},
      {"missing_relative_dir_for_quarn_test", EACCES},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_FALSE(MakeDirectories(c.path, 0755)) << "'" << c.path << "'";
    EXPECT_EQ(c.error, errno) << "'" << c.path << "'";
  }
}

// The missing parents get the same mode as the leaf. The umask is fixed at 022 so that the exact
// result, 0750, does not depend on who runs the test.
TEST_F(MakeDirectoriesTest, CreatesMissingParentsWithTheMode) {
  const mode_t old_mask = umask(022);
  const std::string leaf = Path("a/b/c");
  EXPECT_TRUE(MakeDirectories(leaf, 0750));
  umask(old_mask);
  for (const std::string& dir : {Path("a"), Path("a/b"), leaf}) {
    EXPECT_TRUE(IsDirectory(dir)) << dir;
    EXPECT_EQ(0750u, PermissionsOf(dir)) << dir;
  }
  // The directories now exist, and neither that nor the trailing slash is an error.
  EXPECT_TRUE(MakeDirectories(leaf + "/", 0750));
}

TEST_F(MakeDirectoriesTest, BringsAnExistingOwnDirectoryToTheMode) {
  ASSERT_EQ(0, mkdir(Path("d").c_str(), 0700));
  // mkdir's mode is cut by the umask, so the wide mode has to be set separately.
  ASSERT_EQ(0, chmod(Path("d").c_str(), 0777));
  const mode_t mask = CurrentUmask();
  EXPECT_TRUE(MakeDirectories(Path("d"), 0775));
  // An existing directory ends up with the mode a new one would get: with a umask of 022, 0775
  // becomes 0755, so the 0777 set above is narrowed.
  EXPECT_EQ(0775u & ~mask, PermissionsOf(Path("d")));
}

// Only the child-most directory must be owned by the caller.
TEST_F(MakeDirectoriesTest, ChecksOwnershipOfTheChildmostDirectoryOnly) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  ASSERT_EQ(0, mkdir(Path("theirs").c_str(), 0777));
  ASSERT_EQ(0, chmod(Path("theirs").c_str(), 0777));
  ASSERT_EQ(0, chown(Path("theirs").c_str(), strel_test::kNobodyUid,
                     strel_test::kNobodyGid));
  errno = 0;
  EXPECT_FALSE(MakeDirectories(Path("theirs"), 0755));
  EXPECT_EQ(EACCES, errno);
  // Root would be able to change this mode, so the unchanged 0777 shows that the owner is checked
  // before the mode is touched.
  EXPECT_EQ(0777u, PermissionsOf(Path("theirs")));
  // Here the foreign directory is only a parent. The new leaf belongs to the caller, and that is
  // enough.
  EXPECT_TRUE(MakeDirectories(Path("theirs/mine"), 0755));
  EXPECT_TRUE(IsDirectory(Path("theirs/mine")));
}

// Seen from another user: a directory it does not own is refused.
TEST_F(MakeDirectoriesTest, AnotherUserIsRefusedOurDirectory) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  // The other user has to be able to pass through the temporary directory; otherwise the calls
  // below would fail for a reason that has nothing to do with ownership.
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0777));
  ASSERT_EQ(0, mkdir(Path("ours").c_str(), 0777));
  ASSERT_EQ(0, chmod(Path("ours").c_str(), 0777));
  const std::string ours = Path("ours");
  const ChildOutcome outcome = RunInChild([&ours] {
    if (!strel_test::DropToNobody()) return 1;
    if (MakeDirectories(ours, 0755) || errno != EACCES) return 2;
    // The parent is open to everyone, so nobody can create a directory in it, and that one is its
    // own. The check of the owner follows in the test process.
    return MakeDirectories(ours + "/nobodys", 0755) ? 0 : 3;
  });
  EXPECT_EQ(0, outcome.exit_code);
  struct stat buf;
  ASSERT_EQ(0, stat((ours + "/nobodys").c_str(), &buf));
  EXPECT_EQ(strel_test::kNobodyUid, buf.st_uid);
}

// One entry to judge: a file or directory with the given owner, group and
// mode, reached directly or through a link owned by `link_uid`.
struct TrustCase {
  // Also the file name on disk, so it must be unique among the cases made in one directory.
  std::string name;
  bool directory;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool through_link;
  // Used only when through_link is set.
  uid_t link_uid;
  bool trusted;
  std::string why;  // a part of the reason given when not trusted
};

// Makes "name.target" and, for a linked case, a link "name" that points to it. It needs root to
// give files away. The assertions return from this function only, so the caller goes on with its
// next step even when one fails.
void MakeTrustCase(const std::string& dir, const TrustCase& c) {
  const std::string target = dir + "/" + c.name + ".target";
  if (c.directory) {
    ASSERT_EQ(0, mkdir(target.c_str(), 0700)) << c.name;
  } else {
    WriteWholeFile(target, "x");
  }
  ASSERT_EQ(0, chown(target.c_str(), c.uid, c.gid)) << c.name;
  // Comes after chown, which may clear special mode bits, and sets the exact mode whatever the
  // umask is.
  ASSERT_EQ(0, chmod(target.c_str(), c.mode)) << c.name;
  if (c.through_link) {
    const std::string link = dir + "/" + c.name;
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str())) << c.name;
    // lchown changes the link itself; chown would follow it and change the owner of the target.
    ASSERT_EQ(0, lchown(link.c_str(), c.link_uid, c.gid)) << c.name;
  }
}

// The path to be judged: the link where the case has one, otherwise the target itself.
std::string TrustCasePath(const std::string& dir, const TrustCase& c) {
  return dir + "/" + c.name + (c.through_link ? "" : ".target");
}

// Compares each verdict, and for a refused path also looks for the expected part of the reason.
// Some tests call this in a child that runs as another user; the failures are then recorded in the
// child and must be passed on through its exit code.
void ExpectTrustCases(const std::string& dir,
                      const std::vector<TrustCase>& cases,
                      bool allow_root_owner) {
  for (const TrustCase& c : cases) {
    std::string why;
    EXPECT_EQ(c.trusted,
              CheckTrustedPath(TrustCasePath(dir, c), allow_root_owner, &why))
        << c.name << ": " << why;
    if (!c.trusted) {
      EXPECT_NE(std::string::npos, why.find(c.why)) << c.name << ": " << why;
    }
  }
}

TEST_F(FileTest, CheckTrustedPathRefusesWhatOthersOwnOrCanWrite) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "files of another user need root";
  }
  const uid_t me = geteuid();
  const gid_t my_group = getegid();
  const uid_t other = strel_test::kNobodyUid;
  const gid_t other_group = strel_test::kNobodyGid;
  // A linked case is judged twice, first by the owner of the link and then by its target, so a
  // foreign link is refused even when it leads to a directory of our own. The reasons name the
  // numeric ids, with 65534 for the other user and its group.
  const std::vector<TrustCase> cases = {
      {"own_file", false, me, my_group, 0644, false, me, true, ""},
      {"own_dir", true, me, my_group, 0700, false, me, true, ""},
      // Root's primary group "root" is named as root is and lists nobody.
      {"own_group_writable", true, me, my_group, 0775, false, me, true, ""},
      {"foreign_group_writable", true, me, other_group, 0775, false, me, false,
       "group 65534, mode 0775"},
      {"other_writable_dir", true, me, my_group, 0757, false, me, false,
       "mode 0757"},
      {"other_writable_file", false, me, my_group, 0666, false, me, false,
       "mode 0666"},
      {"foreign_owner", true, other, other_group, 0755, false, me, false,
       "owned by uid 65534"},
      {"foreign_file", false, other, other_group, 0644, false, me, false,
       "owned by uid 65534"},
      {"own_link_to_own_dir", true, me, my_group, 0700, true, me, true, ""},
      {"foreign_link_to_own_dir", true, me, my_group, 0700, true, other, false,
       "symbolic link owned by uid 65534"},
      {"foreign_link_to_own_file", false, me, my_group, 0600, true, other,
       false, "symbolic link owned by uid 65534"},
      {"own_link_to_open_dir", true, me, my_group, 0777, true, me, false,
       "its target is owned by uid 0, group 0, mode 0777"},
      {"own_link_to_foreign_file", false, other, other_group, 0644, true, me,
       false, "its target is owned by uid 65534"},
  };
  for (const TrustCase& c : cases) MakeTrustCase(tmp_.path(), c);
  ExpectTrustCases(tmp_.path(), cases, false);

  std::string why;
  EXPECT_FALSE(CheckTrustedPath(Path("missing"), false, &why));
  EXPECT_EQ("does not exist", why);
  ASSERT_EQ(0, symlink(Path("gone").c_str(), Path("dangling").c_str()));
  // The link exists but its target does not, which gets a reason different from that of a missing
  // path.
  EXPECT_FALSE(CheckTrustedPath(Path("dangling"), false, &why));
  EXPECT_NE(std::string::npos, why.find("target cannot be read")) << why;
  // A caller that does not want the reason may pass null.
  EXPECT_FALSE(CheckTrustedPath(Path("dangling"), false, nullptr));
}

// The way to a path is judged as the path is: a directory above it that
// another user owns or anyone may write lets them swap what lies below,
// unless it is a root-owned sticky directory; a link on the way is only as
// good as its owner and its target's directories.
TEST_F(FileTest, CheckTrustedAncestryJudgesEveryStepOnTheWay) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "files of another user need root";
  }
  // The reasons below name full paths. A link in the temporary directory's own path would bring
  // other names into them.
  const std::string root = MakeCanonical(tmp_.path().c_str());
  // The leaf belongs to root and has mode 0755 in all of these, so the verdict on a path through
  // the directory depends on the directory alone. The mode is set last, with chmod, because the
  // umask must not cut it and the sticky bit has to be set as well.
  auto make_dir = [&](const std::string& name, uid_t uid, mode_t mode) {
    const std::string dir = JoinPath(root, name);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700)) << name;
    ASSERT_EQ(0, mkdir(JoinPath(dir, "leaf").c_str(), 0755)) << name;
    ASSERT_EQ(0,
              chown(dir.c_str(), uid, uid == 0 ? 0 : strel_test::kNobodyGid));
    ASSERT_EQ(0, chmod(dir.c_str(), mode)) << name;
  };
  make_dir("ours", 0, 0755);
  make_dir("theirs", strel_test::kNobodyUid, 0755);
  make_dir("open", 0, 0777);
  make_dir("sticky", 0, 01777);
  // Two opposite pairs: here a link of the other user leads to a directory of root's, and below a
  // link of root's leads to a directory of the other user. Both must be refused, for different
  // reasons.
  ASSERT_EQ(0, symlink(JoinPath(root, "ours").c_str(),
                       JoinPath(root, "their_link").c_str()));
  ASSERT_EQ(0, lchown(JoinPath(root, "their_link").c_str(),
                      strel_test::kNobodyUid, strel_test::kNobodyGid));
  ASSERT_EQ(0, symlink(JoinPath(root, "theirs").c_str(),
                       JoinPath(root, "our_link").c_str()));
  // A relative target starts at the directory that holds the link, so this one leads to "theirs"
  // beside it.
  ASSERT_EQ(0, symlink("theirs", JoinPath(root, "relative_link").c_str()));
  // "ours/leaf" and two steps up come back to this directory, where "loop" is the link itself.
  // Following it never ends, and the walk has to stop with ELOOP.
  ASSERT_EQ(0, symlink("ours/leaf/../../loop", JoinPath(root, "loop").c_str()));
  struct Row {
    std::string path;
    bool trusted;
    std::string why;
  };
  // The complete reason is compared, not a part of it, and it must stay empty for an accepted
  // path. "theirs/../ours/leaf" shows that ".." may not be shortened in the text beforehand: that
  // would drop the foreign directory from the walk.
  const std::vector<Row> rows = {
      {"ours/leaf", true, ""},
      {"sticky/leaf", true, ""},
      {"theirs/leaf", false,
       "'" + root + "/theirs' is owned by uid 65534, group 65534, mode 0755"},
      {"open/leaf", false,
       "'" + root + "/open' is owned by uid 0, group 0, mode 0777"},
      // The sticky directory may be on the way, not be the place itself.
      {"sticky", false,
       "'" + root + "/sticky' owned by uid 0, group 0, mode 1777"},
      {"their_link/leaf", false,
       "'" + root + "/their_link' is a symbolic link owned by uid 65534"},
      {"our_link/leaf", false,
       "'" + root + "/theirs' is owned by uid 65534, group 65534, mode 0755"},
      {"missing/leaf", false, "'" + root + "/missing/leaf' does not exist"},
      // ".." goes back to the directory the walk came through.
      {"ours/leaf/../leaf", true, ""},
      {"theirs/../ours/leaf", false,
       "'" + root + "/theirs' is owned by uid 65534, group 65534, mode 0755"},
      {"relative_link/leaf", false,
       "'" + root + "/theirs' is owned by uid 65534, group 65534, mode 0755"},
      {"loop/leaf", false,
       "'" + root + "/loop/leaf' cannot be resolved: " + strerror(ELOOP)},
      {"our_link", false,
       "'" + root + "/our_link' leads to '" + root +
           "/theirs', which is owned by uid 65534, group 65534, mode 0755"},
  };
  for (const Row& row : rows) {
    std::string why;
    EXPECT_EQ(row.trusted, CheckTrustedAncestry(JoinPath(root, row.path), &why))
        << row.path << ": " << why;
    EXPECT_EQ(row.why, why) << row.path;
  }
}

// Seen from an ordinary user: root may own a shared tree only when the
// caller allows it, and nobody's primary group "nogroup", which other
// accounts share, may not write.
TEST_F(FileTest, CheckTrustedPathForAnOrdinaryUser) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  // The child runs as nobody and must be able to reach the entries.
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  const uid_t nobody = strel_test::kNobodyUid;
  const gid_t nogroup = strel_test::kNobodyGid;
  // Judged with root allowed as owner. That covers root as the owner of a file or link, but not a
  // mode that lets others write, and for this user group 0 is not a group of its own.
  const std::vector<TrustCase> with_root = {
      {"root_dir", true, 0, 0, 0755, false, 0, true, ""},
      {"root_file_via_root_link", false, 0, 0, 0644, true, 0, true, ""},
      {"root_open_dir", true, 0, 0, 01777, false, 0, false, "mode 1777"},
      {"root_group_writable", true, 0, 0, 0775, false, 0, false,
       "group 0, mode 0775"},
      {"shared_primary_group", true, nobody, nogroup, 0775, false, nobody,
       false, "group 65534, mode 0775"},
      {"own_root_group", true, nobody, 0, 0775, false, nobody, false,
       "group 0, mode 0775"},
  };
  // Judged with root not allowed as owner, which also refuses a link of root's that leads to the
  // user's own directory.
  const std::vector<TrustCase> without_root = {
      {"root_dir_refused", true, 0, 0, 0755, false, 0, false, "owned by uid 0"},
      {"own_dir_via_root_link", true, nobody, nogroup, 0700, true, 0, false,
       "symbolic link owned by uid 0"},
      {"own_dir", true, nobody, nogroup, 0700, false, nobody, true, ""},
  };
  for (const auto& c : with_root) MakeTrustCase(tmp_.path(), c);
  for (const auto& c : without_root) MakeTrustCase(tmp_.path(), c);
  const std::string dir = tmp_.path();
  const ChildOutcome outcome = RunInChild([&] {
    if (!strel_test::DropToNobody()) return 1;
    ExpectTrustCases(dir, with_root, true);
    ExpectTrustCases(dir, without_root, false);
    // A failure recorded in the child is lost when it ends, so it is turned into exit code 2. The
    // text of the failure reaches the test through the captured output.
    return ::testing::Test::HasFailure() ? 2 : 0;
  });
  EXPECT_EQ(0, outcome.exit_code) << outcome.out << outcome.err;
}

// A throwaway account with a group of its own name: its group may write
// while it lists nobody else, and no longer once another member is added.
TEST_F(FileTest, CheckTrustedPathAcceptsOnlyAGroupOfTheUsersOwn) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "adding an account needs root";
  }
  const ThrowawayAccount account("qtrust");
  if (!account.added()) {
    GTEST_SKIP() << "cannot add an account here";
  }
  const std::string& name = account.name();
  const uid_t uid = account.uid();
  const gid_t gid = account.gid();
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  // The rows build on each other: an account or member added for one row stays for the following
  // ones. The row that must be accepted therefore comes first.
  struct Row {
    const char* label;
    const char* add_member;  // another account put in the group, or null
    bool trusted;
  } rows[] = {
      {"own_group", nullptr, true},
      {"own_group_as_another_accounts_primary", "", false},
      {"own_group_with_another_member", "nobody", false},
  };
  // A second account whose primary group is the first one's, without being
  // listed as a member: it can write group-writable files all the same.
  const std::string second = name + "b";
  // Removed before the first account, whose group it has as its primary.
  struct SecondRemover {
    std::string name;
    ~SecondRemover() {
      // An empty name means that no second account was made yet.
      if (name.empty()) return;
      EXPECT_EQ(0, system(("userdel " + name + " >/dev/null 2>&1; ! getent " +
                           "passwd " + name + " >/dev/null")
                              .c_str()));
    }
  } second_remover{""};
  for (const Row& row : rows) {
    // An empty name stands for the case without a listed member: a second account is created with
    // the first one's group as its primary group, and with no group of its own.
    if (row.add_member != nullptr && *row.add_member == '\0') {
      ASSERT_EQ(0, system(("useradd -M -N -g " + name +
                           " -s /usr/sbin/nologin " + second + " >/dev/null")
                              .c_str()))
          << row.label;
      // Set right after the account exists, so that it is removed even if the next assertion ends
      // the test.
      second_remover.name = second;
      ASSERT_EQ(
          0, system(("getent group " + name + " | grep -qv " + second).c_str()))
          << "the second account is not a listed member";
    } else if (row.add_member != nullptr) {
      ASSERT_EQ(0, system(("gpasswd -a " + std::string(row.add_member) + " " +
                           name + " >/dev/null")
                              .c_str()))
          << row.label;
    }
    // The label is also the name of the directory, so each row judges a new one with the same
    // owner, group and mode. Only the accounts differ between the rows.
    const TrustCase c = {
        row.label, true,        uid,
        gid,       0775,        false,
        uid,       row.trusted, "group " + std::to_string(gid) + ", mode 0775"};
    MakeTrustCase(tmp_.path(), c);
    const std::string dir = tmp_.path();
    const ChildOutcome outcome = RunInChild([&] {
      // The order matters: the groups can be changed only while the process is still root, so
      // setuid comes last. Clearing the extra groups leaves the account with its own group alone.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        return 1;
      }
      ExpectTrustCases(dir, {c}, false);
      return ::testing::Test::HasFailure() ? 2 : 0;
    });
    EXPECT_EQ(0, outcome.exit_code) << row.label << outcome.out << outcome.err;
  }
}

// An access ACL lets others write what the mode bits call the owner's: the
// group bits then only show the mask. Each row is a real ACL set with
// setfacl on a directory of root's; nobody, in a child, shows whether the
// ACL really lets it write, and the trust check must agree, for the
// directory itself and for a directory below it.
TEST_F(FileTest, AccessAclThatLetsOthersWriteIsNotTrusted) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "files of another user need root";
  }
  if (system("command -v setfacl >/dev/null") != 0) {
    GTEST_SKIP() << "setfacl is missing (tools/install-deps --test)";
  }
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  struct Row {
    const char* name;
    const char* acl;  // setfacl -m argument
    bool nobody_writes;
    std::string why;  // the reason's tail, "" when trusted
  };
  // Setting a named entry also widens the mask, which the group bits then show: 0755 reads as 0775
  // although the owning group gained nothing. In the masked row "m::r-x" cuts rwx down to r-x, so
  // nobody cannot write. A default ACL is only handed on to entries created later and gives no
  // access to the directory itself.
  const std::vector<Row> rows = {
      {"named_user", "u:nobody:rwx", true,
       "mode 0775, and its access ACL lets uid 65534 write"},
      {"named_user_masked", "u:nobody:rwx,m::r-x", false, ""},
      {"named_user_read_only", "u:nobody:r-x", false, ""},
      {"named_group_shared", "g:nogroup:rwx", true,
       "mode 0775, and its access ACL lets group 65534, which other "
       "accounts have, write"},
      {"named_user_is_me", "u:root:rwx", false, ""},
      {"default_acl_only", "d:u:nobody:rwx", false, ""},
  };
  for (const Row& row : rows) {
    const std::string dir = Path(row.name);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << row.name;
    // Made before the ACL is set, so it does not inherit the default ACL of the last row.
    ASSERT_EQ(0, mkdir(JoinPath(dir, "leaf").c_str(), 0755)) << row.name;
    ASSERT_EQ(0, chmod(dir.c_str(), 0755)) << row.name;
    ASSERT_EQ(0, system(("setfacl -m " + std::string(row.acl) + " " + dir +
                         " 2>/dev/null")
                            .c_str()))
        << row.name << ": this file system takes no ACL";
    const std::string planted = JoinPath(dir, "planted");
    // The kernel's own answer, taken before the check: 0 when nobody could create a file, 1 when
    // it could not, 2 when the change of user failed. The last matches neither expected value.
    const ChildOutcome attempt = RunInChild([&] {
      if (!strel_test::DropToNobody()) return 2;
      const int fd = open(planted.c_str(), O_CREAT | O_WRONLY, 0644);
      return fd >= 0 ? 0 : 1;
    });
    EXPECT_EQ(row.nobody_writes ? 0 : 1, attempt.exit_code) << row.name;
    unlink(planted.c_str());

    std::string why;
    const bool trusted = row.why.empty();
    EXPECT_EQ(trusted, CheckTrustedPath(dir, true, &why))
        << row.name << ": " << why;
    if (!trusted) {
      EXPECT_EQ("owned by uid 0, group 0, " + row.why, why) << row.name;
    }
    // The leaf has no ACL itself, so a refusal here comes from its parent. The reason is the same
    // as above with the parent's path in front.
    EXPECT_EQ(trusted, CheckTrustedAncestry(JoinPath(dir, "leaf"), &why))
        << row.name << ": " << why;
    if (!trusted) {
      EXPECT_EQ("'" + dir + "' is owned by uid 0, group 0, " + row.why, why)
          << row.name;
    }
  }
}

// The parser is bounded by what the kernel hands back; the kernel itself
// refuses a malformed ACL, so only the well-formed shapes are reachable.
TEST_F(FileTest, ReadAclWritersReportsEntriesAfterTheMask) {
  if (system("command -v setfacl >/dev/null") != 0) {
    GTEST_SKIP() << "setfacl is missing (tools/install-deps --test)";
  }
  const std::string dir = Path("acl");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  struct stat buf;
  ASSERT_EQ(0, stat(dir.c_str(), &buf));
  // A directory with plain mode bits only has its own status, distinct from an ACL that was read
  // and lets nobody else write.
  EXPECT_EQ(AclWriters::kNoAcl, ReadAclWriters(dir, buf).status);
  // Uid 1 may only read and must not be listed. The owning group has no id in the ACL, so its id
  // has to come from the stat result, which is why st_gid is expected in the list of groups.
  ASSERT_EQ(0, system(("setfacl -m u:65534:rwx,u:1:r,g:65534:rw,g::rwx " + dir +
                       " 2>/dev/null")
                          .c_str()));
  // The stat result is passed in along with the path, and setfacl changes the mode bits, so it is
  // taken again after each change.
  ASSERT_EQ(0, stat(dir.c_str(), &buf));
  AclWriters writers = ReadAclWriters(dir, buf);
  ASSERT_EQ(AclWriters::kRead, writers.status);
  EXPECT_EQ(std::vector<uid_t>{65534}, writers.users);
  EXPECT_EQ((std::vector<gid_t>{buf.st_gid, 65534}), writers.groups);
  // The entries still say rwx and rw, but the new mask takes the write right from all of them.
  // Both lists become empty while the status still says that an ACL was read.
  ASSERT_EQ(0, system(("setfacl -m m::r-x " + dir).c_str()));
  ASSERT_EQ(0, stat(dir.c_str(), &buf));
  writers = ReadAclWriters(dir, buf);
  EXPECT_EQ(AclWriters::kRead, writers.status);
  EXPECT_TRUE(writers.users.empty());
  EXPECT_TRUE(writers.groups.empty());
}

// The account files cannot show every holder of a group: a process of
// another user that holds it (a member removed while logged in, a group
// granted at login or joined with a group password) writes a group-writable
// file all the same. While one runs the file is refused; once it ends the
// user's own group is trusted again.
TEST_F(FileTest, GroupHeldByAnotherUsersProcessIsNotTrusted) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "adding an account needs root";
  }
  const ThrowawayAccount account("qtrg");
  if (!account.added()) {
    GTEST_SKIP() << "cannot add an account here";
  }
  const uid_t uid = account.uid();
  const gid_t gid = account.gid();
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  // A workspace and rc file made under umask 002 with a per-user group.
  const std::string workspace = Path("ws");
  const std::string rc = JoinPath(workspace, ".quarnrc");
  ASSERT_EQ(0, mkdir(workspace.c_str(), 0775));
  // The modes are set explicitly, since the umask of the test run could remove the group's write
  // bit that this test depends on.
  ASSERT_EQ(0, chmod(workspace.c_str(), 0775));
  WriteWholeFile(rc, "startup --batch\n");
  ASSERT_EQ(0, chmod(rc.c_str(), 0664));
  ASSERT_EQ(0, chown(workspace.c_str(), uid, gid));
  ASSERT_EQ(0, chown(rc.c_str(), uid, gid));
  // Judges the file as the account itself, in a child. The child cannot write to the caller's
  // string, so it prints the reason, which is then taken from its captured output. 0 means
  // accepted, 1 refused and 3 that the change of user failed.
  auto judge = [&](std::string* why) {
    const ChildOutcome outcome = RunInChild([&] {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        return 3;
      }
      std::string reason;
      // The way to the file is judged only if the file passes, so the reason comes from the first
      // check that fails.
      const bool trusted = CheckTrustedPath(rc, false, &reason) &&
                           CheckTrustedAncestry(rc, &reason);
      printf("%s", reason.c_str());
      return trusted ? 0 : 1;
    });
    *why = outcome.out;
    return outcome.exit_code;
  };
  std::string why;
  // The baseline: the account's own group is accepted while no other process holds it. Without
  // this the refusal below could have another cause.
  EXPECT_EQ(0, judge(&why)) << why;

  // nobody, holding the group, opens the file for writing and stays.
  int report[2];
  int hold[2];
  ASSERT_EQ(0, pipe(report));
  ASSERT_EQ(0, pipe(hold));
  const pid_t holder = fork();
  ASSERT_NE(-1, holder);
  if (holder == 0) {
    close(report[0]);
    // The holder must close its copy of this write end, or its own read below would never see the
    // end of the pipe.
    close(hold[1]);
    const gid_t groups[] = {gid};
    char wrote = 'n';
    // The account's group is held only as a supplementary group, which the account files do not
    // show. setuid comes last because it gives up the right to change groups.
    if (setgroups(1, groups) == 0 && setgid(strel_test::kNobodyGid) == 0 &&
        setuid(strel_test::kNobodyUid) == 0) {
      const int fd = open(rc.c_str(), O_WRONLY | O_APPEND);
      if (fd >= 0 && write(fd, "#\n", 2) == 2) wrote = 'y';
    }
    // Sent after the ids have been changed and the write was tried, so the test does not judge the
    // file before the holder is in place.
    if (write(report[1], &wrote, 1) != 1) _exit(1);
    char ignored;
    // Waits here, still holding the group, until the test closes the other end of the pipe.
    while (read(hold[0], &ignored, 1) > 0) {
    }
    _exit(0);
  }
  // With the test's copy closed, a holder that dies early makes the read below return 0 instead of
  // waiting forever.
  close(report[1]);
  close(hold[0]);
  char wrote = 0;
  EXPECT_EQ(1, read(report[0], &wrote, 1));
  close(report[0]);
  EXPECT_EQ('y', wrote) << "nobody could not write through the group";
  EXPECT_EQ(1, judge(&why));
  // The reason names the process and its user, so the reader can tell who holds the group. The
  // mode is that of the file, which is judged before the directories above it.
  EXPECT_EQ("owned by uid " + std::to_string(uid) + ", group " +
                std::to_string(gid) + ", mode 0664, and group " +
                std::to_string(gid) + " is held by process " +
                std::to_string(holder) + " of uid 65534",
            why);
  close(hold[1]);
  int status = 0;
  // The holder must have ended and been reaped before the file is judged again; otherwise the
  // check could still find the process.
  ASSERT_EQ(holder, waitpid(holder, &status, 0));
  EXPECT_EQ(0, judge(&why)) << why;
}

// Some ACLs grant nobody but root, or grant less than they seem to: named
// entries for root, which can write anyway; more entries than a small
// buffer holds; a named user listed twice, where the kernel applies the
// first. Each row is a raw ACL on a tmpfs (which takes ACLs of any size)
// of a directory of nobody's, judged by nobody; where a row names a
// writer, that uid really tries to write there first.
TEST_F(FileTest, AclEntriesAreJudgedAsTheKernelAppliesThem) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "files of another user need root";
  }
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  const std::string fs = Path("fs");
  ASSERT_EQ(0, mkdir(fs.c_str(), 0755));
  if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  }
  // Unmounts on every way out, including a failed assertion. As a local object it is destroyed
  // before the fixture and its temporary directory, and the lazy unmount does not fail when
  // something still uses the mount.
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{fs};
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  auto user = [](uint32_t id, uint16_t perm) { return Entry{0x02, perm, id}; };
  auto group = [](uint32_t id, uint16_t perm) { return Entry{0x08, perm, id}; };
  // 1100 entries of 8 bytes make 8800 bytes, enough to outgrow a small fixed buffer. Their ids are
  // all different and their permission is read only, so none of them is a writer.
  std::vector<Entry> readers;
  for (uint32_t i = 0; i < 1100; ++i) readers.push_back(user(200000 + i, 4));
  auto with = [&readers](std::vector<Entry> tail) {
    std::vector<Entry> all = readers;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // Different from the directory's owner, 65534, who could write without any ACL.
  constexpr uid_t kWriter = 65533;
  struct Row {
    const char* name;
    std::vector<Entry> named;  // the named users and groups
    bool writer_writes;        // whether kWriter really can write
    std::string why;           // "" when trusted
  };
  const std::string writer_why =
      "owned by uid 65534, group 65534, mode 0775, and its access ACL lets "
      "uid 65533 write";
  // The two "twice" rows hold the same entries in opposite order and get opposite verdicts, so the
  // check may neither combine the entries of one user nor let the last one win.
  const std::vector<Row> rows = {
      {"root_user", {user(0, 7)}, false, ""},
      {"root_group", {group(0, 7)}, false, ""},
      {"many_readers", with({user(0, 7)}), false, ""},
      {"many_readers_then_a_writer", with({user(kWriter, 7)}), true,
       writer_why},
      {"twice_first_reads", {user(kWriter, 4), user(kWriter, 7)}, false, ""},
      {"twice_first_writes",
       {user(kWriter, 7), user(kWriter, 4)},
       true,
       writer_why},
  };
  for (const Row& row : rows) {
    const std::string dir = JoinPath(fs, row.name);
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << row.name;
    ASSERT_EQ(
        0, chown(dir.c_str(), strel_test::kNobodyUid, strel_test::kNobodyGid));
    // The row supplies only the named entries. The fixed ones around them are the same for all
    // rows, so the verdicts differ only through the named ones.
    std::vector<Entry> entries = {{0x01, 7, 0xffffffff}};
    entries.insert(entries.end(), row.named.begin(), row.named.end());
    for (const Entry& e : std::vector<Entry>{{0x04, 5, 0xffffffff},
                                             {0x10, 7, 0xffffffff},
                                             {0x20, 5, 0xffffffff}}) {
      entries.push_back(e);
    }
    // The kernel takes entries in the order of their kinds; entries of one
    // kind keep the row's order.
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    // The length is given because the text contains zero bytes; without it the string would end
    // after the first byte.
    std::string acl("\x02\0\0\0", 4);
    for (const Entry& e : entries) {
      // Each entry is written as 2 + 2 + 4 bytes with the low byte first, independent of the
      // host's byte order and of the layout of Entry. The id 65533, for example, becomes fd ff 00
      // 00.
      const unsigned char bytes[8] = {static_cast<unsigned char>(e.tag),
                                      static_cast<unsigned char>(e.tag >> 8),
                                      static_cast<unsigned char>(e.perm),
                                      static_cast<unsigned char>(e.perm >> 8),
                                      static_cast<unsigned char>(e.id),
                                      static_cast<unsigned char>(e.id >> 8),
                                      static_cast<unsigned char>(e.id >> 16),
                                      static_cast<unsigned char>(e.id >> 24)};
      acl.append(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    }
    // Sets the whole ACL in one call, from raw bytes, so the order of doubled entries reaches the
    // kernel as the row has it.
    ASSERT_EQ(0, setxattr(dir.c_str(), "system.posix_acl_access", acl.data(),
                          acl.size(), 0))
        << row.name << ": " << strerror(errno);
    const std::string planted = JoinPath(dir, "planted");
    const ChildOutcome attempt = RunInChild([&] {
      // The group is changed as well, so that the writer gains access through its user entry and
      // not through a group it still holds.
      if (setgroups(0, nullptr) != 0 || setgid(kWriter) != 0 ||
          setuid(kWriter) != 0) {
        return 2;
      }
      return mkdir(planted.c_str(), 0755) == 0 ? 0 : 1;
    });
    EXPECT_EQ(row.writer_writes ? 0 : 1, attempt.exit_code) << row.name;
    rmdir(planted.c_str());
    // Judged by the directory's owner with root not allowed as owner. The rows that name root must
    // be accepted all the same, since an ACL entry gives root nothing it lacks.
    const ChildOutcome judged = RunInChild([&] {
      if (!strel_test::DropToNobody()) return 3;
      std::string why;
      const bool trusted = CheckTrustedPath(dir, false, &why);
      printf("%s", why.c_str());
      return trusted ? 0 : 1;
    });
    EXPECT_EQ(row.why.empty() ? 0 : 1, judged.exit_code)
        << row.name << ": " << judged.out << judged.err;
    EXPECT_EQ(row.why, judged.out) << row.name;
  }
}

// Records what a directory listing reports, sorted for comparison.
class RecordingConsumer : public DirectoryEntryConsumer {
 public:
  void Consume(const std::string& name, bool is_directory) override {
    entries.emplace_back(name, is_directory);
  }
  std::vector<std::pair<std::string, bool>> Sorted() const {
    auto sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  std::vector<std::pair<std::string, bool>> entries;
};

TEST_F(FileTest, ForEachDirectoryEntryFlagsOnlyRealDirectories) {
  WriteWholeFile(Path("file"), "x");
  ASSERT_EQ(0, mkdir(Path("dir").c_str(), 0755));
  ASSERT_EQ(0, symlink(Path("dir").c_str(), Path("dirlink").c_str()));
  ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0600));
  RecordingConsumer consumer;
  ForEachDirectoryEntry(tmp_.path(), &consumer);
  // The names are full paths, and "." and ".." do not appear. A link to a directory is not flagged
  // as one; this flag decides whether a walker goes down into the entry.
  const std::vector<std::pair<std::string, bool>> expected = {
      {Path("dir"), true},
      {Path("dirlink"), false},
      {Path("fifo"), false},
      {Path("file"), false}};
  EXPECT_EQ(expected, consumer.Sorted());
  RecordingConsumer none;
  // A missing directory is not an error here: the consumer is just never called.
  ForEachDirectoryEntry(Path("missing"), &none);
  EXPECT_TRUE(none.entries.empty());
}

TEST_F(FileTest, GetAllFilesUnderListsEverythingButDirectories) {
  ASSERT_TRUE(MakeDirectories(Path("root/a/b"), 0755));
  ASSERT_TRUE(MakeDirectories(Path("root/empty"), 0755));
  ASSERT_TRUE(MakeDirectories(Path("elsewhere"), 0755));
  WriteWholeFile(Path("elsewhere/not_listed"), "x");
  WriteWholeFile(Path("root/top"), "x");
  WriteWholeFile(Path("root/a/mid"), "x");
  WriteWholeFile(Path("root/a/b/deep"), "x");
  ASSERT_EQ(0,
            symlink(Path("elsewhere").c_str(), Path("root/a/dirlink").c_str()));
  ASSERT_EQ(0, symlink("gone", Path("root/dangling").c_str()));
  // The list is added to, not cleared, so this entry has to survive the call. It sorts last
  // because the other paths begin with a slash.
  Paths files = {"kept"};
  GetAllFilesUnder(Path("root"), &files);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(
      Paths({Path("root/a/b/deep"), Path("root/a/dirlink"), Path("root/a/mid"),
             Path("root/dangling"), Path("root/top"), "kept"}),
      files);

  Paths none;
  GetAllFilesUnder(Path("missing"), &none);
  EXPECT_EQ(Paths(), none);
}

// An unreadable subdirectory is left out without ending the walk or reporting an error. Root could
// read it anyway, so the listing is made by a child running as nobody, which prints the paths it
// found.
TEST_F(FileTest, GetAllFilesUnderSkipsWhatItCannotRead) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  ASSERT_TRUE(MakeDirectories(Path("root/locked"), 0755));
  WriteWholeFile(Path("root/visible"), "x");
  WriteWholeFile(Path("root/locked/secret"), "x");
  ASSERT_EQ(0, chmod(Path("root/locked").c_str(), 0700));
  const std::string root = Path("root");
  const ChildOutcome outcome = RunInChild([&root] {
    if (!strel_test::DropToNobody()) return 1;
    Paths files;
    GetAllFilesUnder(root, &files);
    for (const std::string& f : files) printf("%s\n", f.c_str());
    return 0;
  });
  EXPECT_EQ(0, outcome.exit_code);
  EXPECT_EQ(Path("root/visible") + "\n", outcome.out);
}

// A substitute lister shows the walk order: depth first, in listing order.
void FakeLister(const std::string& path, DirectoryEntryConsumer* consumer) {
  if (path == "r") {
    consumer->Consume("r/1", false);
    consumer->Consume("r/d", true);
    consumer->Consume("r/2", false);
  } else if (path == "r/d") {
    consumer->Consume("r/d/x", false);
    consumer->Consume("r/d/e", true);
    consumer->Consume("r/d/y", false);
  }
}

// A directory is entered as soon as it is reported, before the rest of its parent's listing, so
// the files of "r/d" come between "r/1" and "r/2". The lister reports nothing for "r/d/e", so that
// directory adds no entry.
TEST(DirectoryTreeWalkerTest, WalksDepthFirstInListingOrder) {
  Paths files;
  _GetAllFilesUnder("r", &files, &FakeLister);
  EXPECT_EQ(Paths({"r/1", "r/d/x", "r/d/y", "r/2"}), files);
}

// Follows links, and gives 0 when the file cannot be read, which is far from the times compared
// here.
time_t MtimeOf(const std::string& path) {
  struct stat buf;
  return stat(path.c_str(), &buf) == 0 ? buf.st_mtime : 0;
}

TEST_F(FileTest, FileMtimeMarksTheDistantFuture) {
  // Written before the mark is taken: a file written a second boundary
  // after it would already lie beyond it.
  WriteWholeFile(Path("f"), "x");
  PosixFileMtime mtime;
  const time_t now = PosixFileMtime::GetNow();
  const time_t year = 31536000;
  // The mark was taken when the object was built, just before "now" was read, so it can be
  // slightly older but not newer. Two seconds of slack cover a change of second in between; the
  // bounds for the distant time use the same slack.
  EXPECT_LE(now - 2, mtime.near_future());
  EXPECT_GE(now, mtime.near_future());
  EXPECT_LE(now + 10 * year - 2, mtime.distant_future().modtime);
  EXPECT_GE(now + 10 * year, mtime.distant_future().actime);

  // Preset to the opposite of the expected answer, so the call has to write it.
  bool in_future = true;
  EXPECT_TRUE(mtime.GetIfInDistantFuture(Path("f"), &in_future));
  EXPECT_FALSE(in_future);

  EXPECT_TRUE(mtime.SetToDistantFuture(Path("f")));
  EXPECT_EQ(mtime.distant_future().modtime, MtimeOf(Path("f")));
  EXPECT_TRUE(mtime.GetIfInDistantFuture(Path("f"), &in_future));
  EXPECT_TRUE(in_future);

  // Tests the border with exact numbers: a stamp equal to the mark is not in the future, and one
  // second more is. The comparison is therefore strict.
  struct utimbuf at_mark = {mtime.near_future(), mtime.near_future()};
  ASSERT_TRUE(PosixFileMtime::Set(Path("f"), at_mark));
  EXPECT_TRUE(mtime.GetIfInDistantFuture(Path("f"), &in_future));
  EXPECT_FALSE(in_future) << "exactly at the mark is not beyond it";
  struct utimbuf past_mark = {mtime.near_future() + 1, mtime.near_future() + 1};
  ASSERT_TRUE(PosixFileMtime::Set(Path("f"), past_mark));
  EXPECT_TRUE(mtime.GetIfInDistantFuture(Path("f"), &in_future));
  EXPECT_TRUE(in_future);

  EXPECT_TRUE(mtime.SetToNow(Path("f")));
  EXPECT_GE(MtimeOf(Path("f")), now);
  EXPECT_LT(MtimeOf(Path("f")), now + 60);
  // The mark is the present of the checking run, which comes later.
  PosixFileMtime later;
  EXPECT_TRUE(later.GetIfInDistantFuture(Path("f"), &in_future));
  EXPECT_FALSE(in_future);

  // For a missing file all three calls must report failure; the answer itself has no meaning then.
  EXPECT_FALSE(mtime.GetIfInDistantFuture(Path("missing"), &in_future));
  EXPECT_FALSE(mtime.SetToNow(Path("missing")));
  EXPECT_FALSE(mtime.SetToDistantFuture(Path("missing")));
}

// The stamp is read through links, as extracted files are checked.
TEST_F(FileTest, CreateFileMtimeGivesAWorkingService) {
  std::unique_ptr<IFileMtime> mtime = CreateFileMtime();
  WriteWholeFile(Path("f"), "x");
  ASSERT_EQ(0, symlink(Path("f").c_str(), Path("link").c_str()));
  // The stamp is set through the link and then read from the file itself, so it must have reached
  // the target and not the link.
  ASSERT_TRUE(mtime->SetToDistantFuture(Path("link")));
  bool in_future = false;
  EXPECT_TRUE(mtime->GetIfInDistantFuture(Path("f"), &in_future));
  EXPECT_TRUE(in_future);
}

TEST(PipeTest, SendAndReceiveBytes) {
  std::unique_ptr<IPipe> pipe = CreatePipe();
  EXPECT_TRUE(pipe->Send("xyz", 3));
  // Sending nothing succeeds, while a negative length is refused; neither puts a byte into the
  // pipe, as the reads below show.
  EXPECT_TRUE(pipe->Send("", 0));
  EXPECT_FALSE(pipe->Send("x", -1));
  char buffer[8] = {};
  int error = -1;
  // A negative size is refused before anything is taken from the pipe. The error argument may be
  // null, here and on success.
  EXPECT_EQ(-1, pipe->Receive(buffer, -1, &error));
  EXPECT_EQ(READ_OTHER_ERROR, error);
  EXPECT_EQ(-1, pipe->Receive(buffer, -1, nullptr));
  // Takes two of the three bytes and leaves the last for the next call. That one returns 1
  // although it asks for 8: Receive gives what is there and does not wait for a full buffer.
  EXPECT_EQ(2, pipe->Receive(buffer, 2, &error));
  EXPECT_EQ(READ_OK, error);
  EXPECT_EQ("xy", std::string(buffer, 2));
  EXPECT_EQ(1, pipe->Receive(buffer, sizeof(buffer), nullptr));
  EXPECT_EQ('z', buffer[0]);
}

// Both ends are closed in a program the client starts.
TEST(PipeTest, DescriptorsAreCloseOnExec) {
  std::unique_ptr<IPipe> pipe = CreatePipe();
  // The descriptors are not part of the IPipe interface, so the test relies on CreatePipe
  // returning a PosixPipe here.
  const PosixPipe* posix = static_cast<const PosixPipe*>(pipe.get());
  for (int fd : {posix->recv_socket(), posix->send_socket()}) {
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
    // Checks the effect as well as the flag. The started program looks for the descriptor in its
    // own /proc/self/fd: exit code 1 means it is closed, 0 that it is still open, and 127 that the
    // program could not be started.
    const pid_t child = fork();
    if (child == 0) {
      execl("/usr/bin/test", "test", "-e", fd_path.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status)) << fd_path << " is open after exec";
  }
}

TEST(PipeTest, DestructorClosesBothEnds) {
  // The numbers are kept beyond the life of the pipe. fcntl fails on a closed descriptor, but the
  // system reuses numbers, so nothing may open a file between the end of the block and the two
  // checks.
  int recv_fd;
  int send_fd;
  {
    std::unique_ptr<IPipe> pipe = CreatePipe();
    const PosixPipe* posix = static_cast<const PosixPipe*>(pipe.get());
    recv_fd = posix->recv_socket();
    send_fd = posix->send_socket();
  }
  EXPECT_EQ(-1, fcntl(recv_fd, F_GETFD));
  EXPECT_EQ(-1, fcntl(send_fd, F_GETFD));
}

}  // namespace
}  // namespace strel_util
