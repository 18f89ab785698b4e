// The client's host services on Linux: output root and user identity, the
// output root's security checks, the standard streams, file-system warnings
// and the directory link. Whatever changes process state (descriptors, user)
// runs for real in a forked child.
#include "src/main/cpp/strel_host.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/strings.h"
#include "src/test/cpp/util/util_test_util.h"

namespace strel {
namespace {

using strel_test::ChildOutcome;
using strel_test::RunInChild;
using strel_test::ScopedTempDir;

// A uid with no password database entry.
constexpr uid_t kUnknownUid = 54321;

// The mask keeps the set-uid, set-gid and sticky bits as well as the nine rwx bits, so a sticky
// directory reads as 01777 and not 0777. stat follows links, so a link gives its target's mode. A
// path that cannot be examined gives 0, which matches no mode expected in these tests and so fails
// the comparison.
mode_t PermissionsOf(const std::string& path) {
  struct stat buf;
  return stat(path.c_str(), &buf) == 0 ? buf.st_mode & 07777 : 0;
}

// With XDG_CACHE_HOME unset, three children step down the fallbacks: $HOME, then the home in the
// password database, then /tmp for a uid that has neither.
TEST(OutputRootTest, UnderHomeOrTmp) {
  const ChildOutcome with_home = RunInChild([] {
    setenv("HOME", "/some/home", 1);
    unsetenv("XDG_CACHE_HOME");
    return GetOutputRoot() == "/some/home/.cache/quarn" ? 0 : 1;
  });
  EXPECT_EQ(0, with_home.exit_code);

  // The home of the password database entry when HOME is empty.
  const ChildOutcome from_passwd = RunInChild([] {
    setenv("HOME", "", 1);
    unsetenv("XDG_CACHE_HOME");
    const struct passwd* entry = getpwuid(getuid());
    // Code 2 means there was no entry to compare with, as opposed to 1, a wrong path.
    if (entry == nullptr) return 2;
    return GetOutputRoot() == std::string(entry->pw_dir) + "/.cache/quarn" ? 0
                                                                           : 1;
  });
  EXPECT_EQ(0, from_passwd.exit_code);

  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  // The groups and the gid have to be given up before setuid: once the process has left uid 0 it
  // may no longer change them.
  const ChildOutcome no_home = RunInChild([] {
    unsetenv("HOME");
    unsetenv("XDG_CACHE_HOME");
    // No group of root's is left behind in a process of another uid.
    if (setgroups(0, nullptr) != 0 || setgid(kUnknownUid) != 0 ||
        setuid(kUnknownUid) != 0) {
      return 2;
    }
    // Printed instead of compared in the child, so that a failure in the parent shows the path
    // that was really chosen.
    printf("%s", GetOutputRoot().c_str());
    return 0;
  });
  EXPECT_EQ(0, no_home.exit_code);
  // The last fallback is /tmp itself, without the .cache/quarn tail that the home directories get.
  EXPECT_EQ("/tmp", no_home.out);
}

// An absolute XDG_CACHE_HOME takes the place of ~/.cache; a relative one
// is no cache directory at all and is ignored.
TEST(OutputRootTest, XdgCacheHomeWhenAbsolute) {
  struct Row {
    const char* xdg;  // null: unset
    const char* expected;
  } rows[] = {
      {"/x/cache", "/x/cache/quarn"},
      {"relative/cache", "/some/home/.cache/quarn"},
      {"", "/some/home/.cache/quarn"},
      {nullptr, "/some/home/.cache/quarn"},
  };
  // HOME is the same in each row, so the result depends on XDG_CACHE_HOME alone. Set but empty has
  // to behave like unset, hence a row for each.
  for (const Row& row : rows) {
    const ChildOutcome outcome = RunInChild([&row] {
      setenv("HOME", "/some/home", 1);
      if (row.xdg == nullptr) {
        unsetenv("XDG_CACHE_HOME");
      } else {
        setenv("XDG_CACHE_HOME", row.xdg, 1);
      }
      printf("%s", GetOutputRoot().c_str());
      return 0;
    });
    EXPECT_EQ(row.expected, outcome.out) << (row.xdg ? row.xdg : "unset");
  }
}

// Root run with another user's HOME (sudo keeping HOME, a cron job) or
// cache directory: the default root is not built where that user could
// swap it, but under root's own home from the password database.
TEST(OutputRootTest, AnotherUsersHomeOrCacheIsNotUsed) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "files of another user need root";
  }
  ScopedTempDir tmp;
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
  const std::string theirs = tmp.Join("theirs");
  const std::string ours = tmp.Join("ours");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0755));
  ASSERT_EQ(0, mkdir(ours.c_str(), 0755));
  // Both directories are made alike and only this one is given away, so the owner is the one
  // difference that GetOutputRoot can react to.
  ASSERT_EQ(
      0, chown(theirs.c_str(), strel_test::kNobodyUid, strel_test::kNobodyGid));
  const struct passwd* entry = getpwuid(0);
  ASSERT_NE(nullptr, entry);
  const std::string root_default = std::string(entry->pw_dir) + "/.cache/quarn";
  struct Row {
    std::string home, xdg, expected;
    bool warns;
  };
  // What counts is the directory that would really be used. A foreign HOME does no harm once
  // XDG_CACHE_HOME names root's own directory (last row), while a foreign XDG_CACHE_HOME sends the
  // root to the password database's home, not back to $HOME (second row).
  const std::vector<Row> rows = {
      {theirs, "", root_default, true},
      {ours, theirs, root_default, true},
      {ours, "", ours + "/.cache/quarn", false},
      {theirs, ours, ours + "/quarn", false},
  };
  for (const Row& row : rows) {
    const ChildOutcome outcome = RunInChild([&row] {
      setenv("HOME", row.home.c_str(), 1);
      setenv("XDG_CACHE_HOME", row.xdg.c_str(), 1);
      printf("%s", GetOutputRoot().c_str());
      return 0;
    });
    const std::string label = row.home + " " + row.xdg;
    EXPECT_EQ(row.expected, outcome.out) << label;
    // find() == 0 asks whether the error output begins with the warning, and comparing that with
    // row.warns also makes the quiet rows fail if it appears there. The text spells out uid 65534,
    // so kNobodyUid must have that value.
    EXPECT_EQ(row.warns, outcome.err.find("WARNING: '" + theirs +
                                          "' belongs to uid 65534") == 0)
        << label << ": " << outcome.err;
  }
}

TEST(IdentityTest, SelfPathProcessIdAndClocks) {
  const std::string self = GetSelfPath();
  EXPECT_TRUE(strel_util::IsAbsolute(self));
  // This ties the test to the name of its own executable: renaming the build target means changing
  // it here too.
  EXPECT_TRUE(strel_util::ends_with(self, "/strel_host_test")) << self;
  EXPECT_EQ(std::to_string(getpid()), GetProcessIdAsString());

  const uint64_t start = GetMillisecondsMonotonic();
  // Equal readings are fine, since both calls can fall within the same millisecond.
  EXPECT_LE(start, GetMillisecondsMonotonic());
  // Processor time grows with work; spin until it visibly does (bounded).
  const uint64_t cpu_start = GetMillisecondsSinceProcessStart();
  // volatile keeps the compiler from dropping the additions, whose result nothing reads.
  volatile uint64_t sink = 0;
  // The loop ends after 5 ms of processor time or 30 seconds of monotonic time, whichever comes
  // first. If the processor clock stood still, the expectation below would fail instead of the
  // test hanging.
  while (GetMillisecondsSinceProcessStart() < cpu_start + 5 &&
         GetMillisecondsMonotonic() < start + 30000) {
    for (int i = 0; i < 100000; ++i) sink = sink + i;
  }
  EXPECT_GE(GetMillisecondsSinceProcessStart(), cpu_start + 5);
}

TEST(IdentityTest, UserNameFromUserOrPasswordDatabase) {
  // Each step has its own exit code: 1 for a wrong name with USER set, 2 with USER empty, 3 with
  // USER unset, and 4 when there is no password entry to compare with.
  const ChildOutcome outcome = RunInChild([] {
    setenv("USER", "alice", 1);
    if (GetUserName() != "alice") return 1;
    const struct passwd* entry = getpwuid(getuid());
    if (entry == nullptr) return 4;
    // Copied into a string because getpwuid returns static storage, which a later lookup may
    // overwrite.
    const std::string login = entry->pw_name;
    setenv("USER", "", 1);
    if (GetUserName() != login) return 2;
    unsetenv("USER");
    return GetUserName() == login ? 0 : 3;
  });
  EXPECT_EQ(0, outcome.exit_code);

  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  const ChildOutcome unknown = RunInChild([] {
    unsetenv("USER");
    // No group of root's is left behind in a process of another uid.
    if (setgroups(0, nullptr) != 0 || setgid(kUnknownUid) != 0 ||
        setuid(kUnknownUid) != 0) {
      return 2;
    }
    // The result is ignored because the call is expected to end the process itself; coming back
    // from it would show as exit code 0.
    GetUserName();
    return 0;
  });
  EXPECT_EQ(36, unknown.exit_code);
  // Only the start is compared, as the error that follows depends on the system's password lookup.
  EXPECT_TRUE(strel_util::starts_with(
      unknown.err,
      "Error: $USER is not set, and unable to look up name of current user: "
      "(error: "))
      << unknown.err;
}

TEST(HashedBaseDirTest, RootJoinedWithTheMd5OfTheBytes) {
  // The workspace path is hashed exactly as given, so the same path with a trailing slash gets
  // another directory. A trailing slash on the root, in contrast, does not double the separator:
  // "/out/" still gives "/out/<hash>".
  EXPECT_EQ("/out/ffe5628e572b07d34829d92bc0bea793",
            GetHashedBaseDir("/out", "/home/user/ws"));
  EXPECT_EQ("/out/b53e03264703ac57a3a2b596d68710db",
            GetHashedBaseDir("/out/", "/home/user/ws/"));
  EXPECT_EQ("/out/d41d8cd98f00b204e9800998ecf8427e",
            GetHashedBaseDir("/out", ""));
  EXPECT_EQ(GetHashedBaseDir("/o", std::string("a\0b", 3)),
            GetHashedBaseDir("/o", std::string("a\0b", 3)));
  // The explicit length 3 keeps the bytes a, NUL and b. A hash that stopped at the NUL would see
  // just "a" and make these two equal.
  EXPECT_NE(GetHashedBaseDir("/o", std::string("a\0b", 3)),
            GetHashedBaseDir("/o", "a"));
}

TEST(EnvironmentTest, GetSetUnsetAndPlainPathComparison) {
  SetEnv("QUARN_TEST_VARIABLE", "one");
  EXPECT_EQ("one", GetEnv("QUARN_TEST_VARIABLE"));
  SetEnv("QUARN_TEST_VARIABLE", "two");
  EXPECT_EQ("two", GetEnv("QUARN_TEST_VARIABLE"));
  UnsetEnv("QUARN_TEST_VARIABLE");
  EXPECT_EQ("", GetEnv("QUARN_TEST_VARIABLE"));
  // GetEnv gives "" for an unset variable and for an empty one, so getenv is asked whether the
  // variable is really gone.
  EXPECT_EQ(nullptr, getenv("QUARN_TEST_VARIABLE"));

  // The comparison does not normalize: a doubled or trailing slash makes two spellings of one
  // directory count as different.
  EXPECT_TRUE(CompareAbsolutePaths("/a/b", "/a/b"));
  EXPECT_FALSE(CompareAbsolutePaths("/a//b", "/a/b"));
  EXPECT_FALSE(CompareAbsolutePaths("/a/b/", "/a/b"));
}

// GoogleTest builds a new fixture object for each test, so each starts with an empty directory of
// its own and names such as "open" and "private" can be used again.
class SecureOutputRootTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a temporary directory.
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  std::string Path(const std::string& name) const { return tmp_.Join(name); }

  // Runs CreateSecureOutputRoot in a child; returns how it ended.
  static ChildOutcome Create(const std::string& path) {
    return RunInChild([&path] {
      // A refusal ends the process inside this call, so exit code 0 means that the root was
      // accepted.
      CreateSecureOutputRoot(path);
      return 0;
    });
  }
  ScopedTempDir tmp_;
};

TEST_F(SecureOutputRootTest, CreatesOrFixesOwnDirectories) {
  // Neither a nor a/b exists yet, so the missing parents have to be made as well.
  const ChildOutcome created = Create(Path("a/b/root"));
  EXPECT_EQ(0, created.exit_code) << created.err;
  EXPECT_EQ(0755u, PermissionsOf(Path("a/b/root")));

  ASSERT_EQ(0, mkdir(Path("open").c_str(), 0777));
  // mkdir's mode is cut by the umask, chmod's is not. With a umask of 022 the directory would
  // start at 0755 and leave nothing to fix.
  ASSERT_EQ(0, chmod(Path("open").c_str(), 0777));
  const ChildOutcome fixed = Create(Path("open"));
  EXPECT_EQ(0, fixed.exit_code) << fixed.err;
  EXPECT_EQ(0755u, PermissionsOf(Path("open")));

  ASSERT_EQ(0, mkdir(Path("private").c_str(), 0700));
  EXPECT_EQ(0, Create(Path("private")).exit_code);

  ASSERT_EQ(0, symlink(Path("private").c_str(), Path("link").c_str()));
  const ChildOutcome through_link = Create(Path("link"));
  EXPECT_EQ(0, through_link.exit_code) << through_link.err;
  EXPECT_EQ("", through_link.err);
}

// Only group and other write are ever taken away, and through a link it is
// the target that is judged and tightened; the link itself is left alone.
TEST_F(SecureOutputRootTest, NeverAddsAPermissionBit) {
  struct Case {
    std::string name;
    mode_t before, after;
    bool through_link;
  };
  // In each row, after is before without the bits 022: 0770 becomes 0750, 0703 becomes 0701 and
  // 01777 becomes 01755. 0500 stays as it is, although its owner cannot write there.
  const std::vector<Case> cases = {
      {"private", 0700, 0700, false},
      {"group_read", 0750, 0750, false},
      {"read_only", 0500, 0500, false},
      {"open", 0777, 0755, false},
      {"group_write", 0770, 0750, false},
      {"other_write", 0703, 0701, false},
      {"sticky_open", 01777, 01755, false},
      {"linked_private", 0700, 0700, true},
      {"linked_open", 0777, 0755, true},
  };
  for (const Case& c : cases) {
    // The real directory takes the ".dir" name so that the plain name is free for the link in the
    // linked rows.
    const std::string dir = Path(c.name + ".dir");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700)) << c.name;
    ASSERT_EQ(0, chmod(dir.c_str(), c.before)) << c.name;
    std::string root = dir;
    if (c.through_link) {
      root = Path(c.name);
      ASSERT_EQ(0, symlink(dir.c_str(), root.c_str())) << c.name;
    }
    const ChildOutcome outcome = Create(root);
    EXPECT_EQ(0, outcome.exit_code) << c.name << ": " << outcome.err;
    EXPECT_EQ(c.after, PermissionsOf(dir)) << c.name;
  }
}

TEST_F(SecureOutputRootTest, RefusesFilesAndForeignDirectories) {
  strel_test::WriteWholeFile(Path("file"), "x");
  const ChildOutcome file = Create(Path("file"));
  EXPECT_EQ(36, file.exit_code);
  EXPECT_EQ("'" + Path("file") + "' is not a directory\n", file.err);

  // Owned by root, seen by nobody.
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "acting as another user needs root";
  }
  // The child running as nobody needs search permission on the temporary directory, or it could
  // not reach the directory that it is meant to judge.
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  ASSERT_EQ(0, mkdir(Path("roots").c_str(), 0777));
  ASSERT_EQ(0, chmod(Path("roots").c_str(), 0777));
  const std::string roots = Path("roots");
  const ChildOutcome foreign = RunInChild([&roots] {
    // Code 1 marks a failed change of user, so it cannot be taken for the refusal's 36.
    if (!strel_test::DropToNobody()) return 1;
    CreateSecureOutputRoot(roots);
    return 0;
  });
  EXPECT_EQ(36, foreign.exit_code);
  EXPECT_EQ("Error: output user root '" + roots +
                "' cannot be trusted: owned by uid 0 (root), group 0, mode "
                "0777; another user made it, so it is not yours to use. "
                "Choose a directory of your own with "
                "--output_user_root=<directory>.\n",
            foreign.err);
  EXPECT_EQ(0777u, PermissionsOf(roots));

  // The user's own link to root's directory: judged by the target.
  const std::string link = Path("link_to_roots");
  ASSERT_EQ(0, symlink(roots.c_str(), link.c_str()));
  // lchown changes the link itself. chown would follow it and give the target to nobody, and then
  // there would be no foreign directory left to refuse.
  ASSERT_EQ(
      0, lchown(link.c_str(), strel_test::kNobodyUid, strel_test::kNobodyGid));
  const ChildOutcome linked = RunInChild([&link] {
    if (!strel_test::DropToNobody()) return 1;
    CreateSecureOutputRoot(link);
    return 0;
  });
  EXPECT_EQ(36, linked.exit_code);
  EXPECT_EQ(
      "'" + link + "' is not owned by me: it links to a directory of uid 0\n",
      linked.err);
  EXPECT_EQ(0777u, PermissionsOf(roots));
}

// A root below a directory another user owns (even one it cannot write)
// or anyone may write is refused, and nothing is created there first; a
// root-owned sticky directory on the way is fine.
TEST_F(SecureOutputRootTest, RefusesAWayOthersControl) {
  if (!strel_test::RunningAsRoot()) {
    GTEST_SKIP() << "files of another user need root";
  }
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0755));
  struct Row {
    std::string dir;
    uid_t owner;
    mode_t mode;
    bool root_exists;
    std::string why;  // "" when accepted
  };
  // Each row describes the parent directory; the root to create is "_quarn_me" below it. In
  // theirs_existing that root already exists and belongs to root, yet it is refused because of its
  // parent. The sticky row has the mode usual for /tmp, where others may add entries but not
  // rename or remove those of root.
  const std::vector<Row> rows = {
      {"theirs", strel_test::kNobodyUid, 0755, false,
       "is owned by uid 65534, group 65534, mode 0755"},
      {"theirs_existing", strel_test::kNobodyUid, 0755, true,
       "is owned by uid 65534, group 65534, mode 0755"},
      {"open", 0, 0777, false, "is owned by uid 0, group 0, mode 0777"},
      {"sticky", 0, 01777, false, ""},
  };
  for (const Row& row : rows) {
    const std::string dir = Path(row.dir);
    const std::string root = strel_util::JoinPath(dir, "_quarn_me");
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755)) << row.dir;
    if (row.root_exists) {
      ASSERT_EQ(0, mkdir(root.c_str(), 0755)) << row.dir;
    }
    // The uid doubles as the group, which is why the expected messages pair uid 65534 with group
    // 65534 and uid 0 with group 0.
    ASSERT_EQ(0, chown(dir.c_str(), row.owner, row.owner)) << row.dir;
    ASSERT_EQ(0, chmod(dir.c_str(), row.mode)) << row.dir;
    const ChildOutcome outcome = Create(root);
    if (row.why.empty()) {
      EXPECT_EQ(0, outcome.exit_code) << row.dir << ": " << outcome.err;
      continue;
    }
    EXPECT_EQ(strel_util::kLocalEnvironmentalError, outcome.exit_code)
        << row.dir;
    EXPECT_EQ("Error: output user root '" + root + "' cannot be trusted: '" +
                  dir + "' " + row.why +
                  "; it and every directory above it must be owned by you or "
                  "root and writable by nobody else. Choose another with "
                  "--output_user_root=<directory>.\n",
              outcome.err)
        << row.dir;
    // A refusal neither creates a missing root nor removes one that was there.
    EXPECT_EQ(row.root_exists, strel_util::PathExists(root)) << row.dir;
  }
}

// Descriptors 0, 1 and 2, each closed in its own child, come back on
// /dev/null with the right access mode.
TEST(StdStreamsTest, ReopensClosedDescriptorsOnDevNull) {
  for (int fd = 0; fd <= 2; ++fd) {
    // The outcome travels as an exit code because the closed descriptor may be the very one that a
    // message would go to: 1 for still closed, 2 for a wrong access mode, 3 for an unreadable
    // link, 4 for another target.
    const ChildOutcome outcome = RunInChild([fd] {
      close(fd);
      SetupStdStreams();
      const int flags = fcntl(fd, F_GETFL);
      if (flags == -1) return 1;
      const int wanted = fd == 0 ? O_RDONLY : O_WRONLY;
      // F_GETFL returns other status flags along with the access mode, and O_RDONLY is 0 on Linux,
      // so the mode has to be masked out and compared instead of tested as a bit.
      if ((flags & O_ACCMODE) != wanted) return 2;
      // readlink adds no terminator; the zeroed array and the byte held back from its size supply
      // one.
      char target[64] = {};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      if (readlink(link.c_str(), target, sizeof(target) - 1) < 0) return 3;
      return std::string(target) == "/dev/null" ? 0 : 4;
    });
    EXPECT_EQ(0, outcome.exit_code) << "descriptor " << fd;
  }
}

// With unbuffered streams, text written just before _exit is not lost.
TEST(StdStreamsTest, MakesStdoutAndStderrUnbuffered) {
  const ChildOutcome outcome = RunInChild([] {
    SetupStdStreams();
    fputs("out", stdout);
    fputs("err", stderr);
    // _exit skips the flush that exit would do, so text still in a stdio buffer would be lost. The
    // return after it is not reached and just gives the lambda its int result.
    _exit(0);
    return 0;
  });
  EXPECT_EQ("out", outcome.out);
  EXPECT_EQ("err", outcome.err);
}

TEST(FilesystemTypeTest, WarnsOnlyWhenTheQueryFails) {
  ScopedTempDir tmp;
  const std::string dir = tmp.path();
  const ChildOutcome local = RunInChild([&dir] {
    WarnFilesystemType(dir);
    return 0;
  });
  EXPECT_EQ("", local.err);
  const std::string missing = tmp.Join("missing");
  const ChildOutcome failed = RunInChild([&missing] {
    WarnFilesystemType(missing);
    // The 7 shows that the function came back: a failed query warns but does not end the client.
    return 7;
  });
  EXPECT_EQ(7, failed.exit_code);
  EXPECT_EQ("WARNING: couldn't get file system type information for '" +
                missing + "': " + strerror(ENOENT) + "\n",
            failed.err);
}

TEST(PlatformHooksTest, SymlinkDirectoriesCreatesALink) {
  ScopedTempDir tmp;
  ASSERT_EQ(0, mkdir(tmp.Join("target").c_str(), 0755));
  EXPECT_TRUE(SymlinkDirectories(tmp.Join("target"), tmp.Join("link")));
  std::string target;
  EXPECT_TRUE(strel_util::ReadDirectorySymlink(tmp.Join("link"), &target));
  EXPECT_EQ(tmp.Join("target"), target);
  // An existing link is not replaced, even by one to the same target, and in the next case a
  // missing parent directory is not made.
  EXPECT_FALSE(SymlinkDirectories(tmp.Join("target"), tmp.Join("link")));
  EXPECT_FALSE(SymlinkDirectories("x", tmp.Join("missing/link")));
}

}  // namespace
}  // namespace strel
