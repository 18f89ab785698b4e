// Tests of the workspace layout: finding the workspace root from a working
// directory, the candidate rc-file locations, %workspace%/ expansion and
// MakeAbsolute, all on real directories made for each test; and that what
// another user owns or can write is neither the workspace nor an rc file
// candidate unless the user lists it. The other user is nobody, given
// ownership with chown (the tests run as root).
#include "src/main/cpp/workspace_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/cpp/options_test_util.h"

namespace strel {
namespace {

using options_test::ScopedEnv;
using options_test::ScopedTempDir;
using options_test::TestWorkspaceLayout;

// Serves as both uid and gid. The warning text expected below spells the number out, so the two
// must change together.
constexpr uid_t kNobody = 65534;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave the helper and the test would run on.
#define SKIP_UNLESS_ROOT()                                     \
  if (geteuid() != 0) {                                        \
    GTEST_SKIP() << "giving files to another user needs root"; \
  }

// Changes the one entry named, not what is inside it. A failed ASSERT_EQ returns from this helper
// alone: the test is marked failed but continues.
void GiveToNobody(const std::string& path) {
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
}

TEST(WorkspaceLayoutTest, IsTrustedOrListedJudgesTheWayAndTheList) {
  SKIP_UNLESS_ROOT();
  ScopedTempDir tmp;
  tmp.MakeDir("mine/sub");
  GiveToNobody(tmp.MakeDir("theirs"));
  // Made after "theirs" was given away and never given away itself, so the only thing against
  // "theirs/sub" is the directory above it.
  tmp.MakeDir("theirs/sub");
  const std::string sticky = tmp.MakeDir("sticky");
  // The mode of /tmp: everyone may create entries, but the sticky bit keeps others from renaming
  // or removing those they do not own. That is why "sticky/mine" passes while "sticky" itself does
  // not.
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  tmp.MakeDir("sticky/mine");
  const std::string their_file = tmp.WriteFile("mine/their.rc", "");
  GiveToNobody(their_file);
  // Not given to nobody, but writable by everyone: the mode alone is enough to refuse it.
  tmp.WriteFile("mine/open.rc", "", 0666);
  tmp.MakeDir("theirs2");
  GiveToNobody(tmp.Join("theirs2"));
  ASSERT_EQ(
      symlink(tmp.Join("theirs").c_str(), tmp.Join("link_to_theirs").c_str()),
      0);

  struct Row {
    const char* path;    // relative to tmp
    const char* listed;  // QUARN_TRUSTED_DIRS, "%" standing for tmp
    bool trusted;
  };
  // A listed directory covers everything below it, whoever owns it: "%/mine" admits their.rc. Both
  // sides are compared as resolved paths, so link_to_theirs/sub falls under "%/theirs", and
  // "%/theirs/sub/.." counts as "%/theirs". Missing directories, empty entries and a trailing
  // slash in the list do no harm. A match must end at a path component, so "%/theirs" does not
  // cover theirs2.
  const Row rows[] = {
      {"mine/sub", "", true},
      {"theirs", "", false},
      {"theirs/sub", "", false},  // the way to it is theirs
      {"sticky", "", false},      // /tmp-like: on the way, never the end
      {"sticky/mine", "", true},
      {"mine/their.rc", "", false},
      {"mine/open.rc", "", false},
      {"theirs", "%/theirs", true},
      {"theirs/sub", "%/theirs", true},
      {"link_to_theirs/sub", "%/theirs", true},
      {"theirs/sub", "/nonexistent::%/mine:%/theirs/", true},
      {"mine/their.rc", "%/mine", true},
      {"theirs2", "%/theirs", false},  // a name that only begins the same
      {"theirs", "theirs", false},     // relative entries mean nothing
      {"theirs/sub", "%/theirs/sub/..", true},
  };
  for (const Row& row : rows) {
    std::string listed = row.listed;
    // Each round replaces one "%" with tmp's path, and the loop ends when none is left; this needs
    // a tmp path that has no "%" in it.
    for (size_t at; (at = listed.find('%')) != std::string::npos;) {
      listed.replace(at, 1, tmp.path());
    }
    std::string why;
    EXPECT_EQ(IsTrustedOrListed(tmp.Join(row.path), listed, &why), row.trusted)
        << row.path << " listed as '" << row.listed << "': " << why;
  }
}

TEST(WorkspaceLayoutTest, AnUntrustedWorkspaceEndsTheSearchWithAWarning) {
  SKIP_UNLESS_ROOT();
  ScopedTempDir tmp;
  // Keeps a list set in the environment of the test run from deciding the first half of the test.
  ScopedEnv unlisted("QUARN_TRUSTED_DIRS", std::nullopt);
  tmp.WriteFile("outer/WORKSPACE", "");
  const std::string inner = tmp.MakeDir("outer/theirs");
  tmp.WriteFile("outer/theirs/WORKSPACE", "");
  const std::string cwd = tmp.MakeDir("outer/theirs/mine");
  // Comes last, so just the directory changes hands; the marker and "mine" inside it keep their
  // owner. The search from "mine" thus meets a marked workspace whose directory belongs to someone
  // else.
  GiveToNobody(inner);
  WorkspaceLayout layout;

  // The capture encloses the one call, so the whole of stderr can be compared with the warning.
  testing::internal::CaptureStderr();
  const std::string found = layout.GetWorkspace(cwd);
  const std::string warning = testing::internal::GetCapturedStderr();
  // Not the outer workspace either: the user stands in the inner one.
  EXPECT_EQ(found, "");
  // The path appears first as the workspace and then as the entry that failed the ownership check;
  // here both are the same directory. The last time it is the value to export.
  EXPECT_EQ(warning, "WARNING: Ignoring the workspace '" + inner +
                         "' and running outside any workspace: it cannot be "
                         "trusted: '" +
                         inner +
                         "' owned by uid 65534, group 65534, mode 0755. A "
                         "workspace and every directory above it must be "
                         "owned by you or root and writable by nobody else. "
                         "Outside a workspace the command runs in batch "
                         "mode, without a server, in the output base of no "
                         "workspace. To use this workspace on purpose, add "
                         "it to QUARN_TRUSTED_DIRS (a list of directories "
                         "separated by ':'), for example: export "
                         "QUARN_TRUSTED_DIRS='" +
                         inner + "'\n");

  // Declared after `unlisted`, so it is destroyed first and the two changes to the variable are
  // undone in reverse order.
  ScopedEnv listed("QUARN_TRUSTED_DIRS", inner);
  testing::internal::CaptureStderr();
  // The same layout object now finds the workspace without a warning, so the list must be read
  // anew on each search and not remembered from the first.
  EXPECT_EQ(layout.GetWorkspace(cwd), inner);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WorkspaceLayoutTest, NoWorkspaceIsNeverTheWorkingDirectory) {
  // The working directory holds a marker, so an empty name taken as "." would wrongly count as a
  // workspace. Callers rely on "" meaning that there is none.
  ScopedTempDir tmp(/*enter=*/true);
  tmp.WriteFile("WORKSPACE", "");
  WorkspaceLayout layout;
  EXPECT_TRUE(layout.InWorkspace(tmp.path()));
  EXPECT_FALSE(layout.InWorkspace(""));
}

TEST(WorkspaceLayoutTest, GetWorkspaceFindsTheInnermostMarkedAncestor) {
  ScopedTempDir tmp;
  tmp.WriteFile("w/WORKSPACE", "");
  tmp.MakeDir("w/a/b");
  tmp.WriteFile("w/a/inner/WORKSPACE", "");
  tmp.MakeDir("w/a/inner/c");
  // The marker need not be a regular file: a directory of that name counts too.
  tmp.MakeDir("d/WORKSPACE");
  tmp.MakeDir("d/x");
  tmp.WriteFile("target", "");
  tmp.MakeDir("l/x");
  ASSERT_EQ(
      symlink(tmp.Join("target").c_str(), tmp.Join("l/WORKSPACE").c_str()), 0);
  tmp.MakeDir("dl/x");
  // The link exists but its target does not. The marker test follows links, so "dl" is not a
  // workspace, while "l", whose link leads to a real file, is one.
  ASSERT_EQ(
      symlink(tmp.Join("missing").c_str(), tmp.Join("dl/WORKSPACE").c_str()),
      0);
  tmp.MakeDir("none/x");

  struct Row {
    const char* cwd;
    const char* expected;  // relative to tmp; null for none
  };
  // The search tries cwd itself and then each parent, and the first marked one wins: from
  // w/a/inner/c it stops at w/a/inner and never gets to w. The rows with null also need every
  // directory above tmp to be without a marker, because the search goes on past tmp.
  const Row rows[] = {
      {"w/a/b", "w"},
      {"w", "w"},
      {"w/a/inner/c", "w/a/inner"},
      {"w/a/inner", "w/a/inner"},
      {"d/x", "d"},
      {"l/x", "l"},
      {"dl/x", nullptr},
      {"none/x", nullptr},
  };
  WorkspaceLayout layout;
  for (const Row& row : rows) {
    const std::string expected =
        row.expected == nullptr ? "" : tmp.Join(row.expected);
    EXPECT_EQ(layout.GetWorkspace(tmp.Join(row.cwd)), expected) << row.cwd;
  }
  // The result is the text derived from cwd, not a resolved path.
  EXPECT_EQ(layout.GetWorkspace(tmp.Join("w/a/../a/b")), tmp.Join("w/a/.."));
}

// A layout in which only the root directory is marked: the search must
// never look at "/" itself.
class RootMarkedLayout : public WorkspaceLayout {
 public:
  // Records each directory asked about, in order. Were the root ever asked, the search would also
  // return "/" in place of the expected "".
  bool InWorkspace(const std::string& workspace) const override {
    examined.push_back(workspace);
    return workspace == "/";
  }
  // Mutable because InWorkspace is const and still has to add to it.
  mutable std::vector<std::string> examined;
};

TEST(WorkspaceLayoutTest, GetWorkspaceNeverExaminesTheRoot) {
  RootMarkedLayout layout;
  EXPECT_EQ(layout.GetWorkspace("/a/b"), "");
  // After "/a" the next parent would be "/", and the search stops there.
  EXPECT_EQ(layout.examined, (std::vector<std::string>{"/a/b", "/a"}));
  // The list grows across searches, so it is emptied before the second one.
  layout.examined.clear();
  EXPECT_EQ(layout.GetWorkspace("rel/x"), "");
  // A relative path is cut at its slashes in the same way; "rel" has none left, which ends the
  // search without trying "" or ".".
  EXPECT_EQ(layout.examined, (std::vector<std::string>{"rel/x", "rel"}));
}

TEST(WorkspaceLayoutDeathTest, EmptyCwdStopsInEveryBuildType) {
  WorkspaceLayout layout;
  // Death tests run the statement in a child process, so the abort does not end the test program.
  EXPECT_DEATH(layout.GetWorkspace(""), "Assertion failed: cwd is not empty");
}

TEST(WorkspaceLayoutTest, MakeAbsolute) {
  ScopedTempDir tmp(/*enter=*/true);
  struct Row {
    const char* path;
    std::string expected;
  };
  // An empty path gives the working directory without a trailing slash. Other relative paths are
  // joined to it as text: "x/../y" keeps its dots, and "/abs//p/." comes back unchanged. None of
  // them has to exist, apart from the working directory itself.
  const Row rows[] = {
      {"", tmp.path()},
      {"x/../y", tmp.path() + "/x/../y"},
      {"/dev/null", "/dev/null"},
      {"/abs//p/.", "/abs//p/."},
      {"rel", tmp.path() + "/rel"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(MakeAbsolute(row.path), row.expected) << "'" << row.path << "'";
  }
}

TEST(WorkspaceLayoutTest, WorkspaceRelativizeRcFilePath) {
  WorkspaceLayout layout;
  std::string path = "%workspace%/tools/a.rc";
  EXPECT_TRUE(layout.WorkspaceRelativizeRcFilePath("/w", &path));
  EXPECT_EQ(path, "/w/tools/a.rc");
  // The call rewrites the path in place, so the prefix has to be put back before the second run.
  path = "%workspace%/tools/a.rc";
  // Without a workspace the prefix goes together with its slash. Leaving the slash would give
  // "/tools/a.rc", a path from the root, where a relative one is meant.
  EXPECT_TRUE(layout.WorkspaceRelativizeRcFilePath("", &path));
  EXPECT_EQ(path, "tools/a.rc");
  EXPECT_EQ(std::string(WorkspaceLayout::WorkspacePrefix), "%workspace%/");
  // Eleven characters for "%workspace%" and one for the slash.
  EXPECT_EQ(WorkspaceLayout::WorkspacePrefixLength, 12);
  EXPECT_EQ(std::string(kWorkspaceMarker), "WORKSPACE");
}

TEST(WorkspaceLayoutTest, FindAlongsideBinaryStrelrc) {
  ScopedTempDir tmp;
  const std::string beside = tmp.WriteFile("quarn.quarnrc", "");
  const std::string in_bin = tmp.WriteFile("bin/quarn.quarnrc", "");
  // The rc file is named after the binary, "quarn" plus ".quarnrc", and lies in the binary's
  // directory. A relative binary path is taken from the given directory, so "bin/quarn" leads to
  // the copy in bin.
  EXPECT_EQ(FindAlongsideBinaryStrelrc(tmp.path(), "quarn"), beside);
  EXPECT_EQ(FindAlongsideBinaryStrelrc(tmp.path(), "bin/quarn"), in_bin);
  // With an absolute binary path the directory in the first argument plays no part.
  EXPECT_EQ(FindAlongsideBinaryStrelrc("/elsewhere", tmp.Join("bin/quarn")),
            in_bin);
  EXPECT_EQ(FindAlongsideBinaryStrelrc(tmp.path(), "other"), "");
}

TEST(WorkspaceLayoutTest, FindDepotStrelrc) {
  ScopedTempDir tmp(/*enter=*/true);
  WorkspaceLayout layout;
  // Both lookups run before the file exists; the same calls after it is written show that its
  // presence alone changes the answer.
  EXPECT_EQ(FindDepotStrelrc(&layout, tmp.path()), "");
  EXPECT_EQ(FindDepotStrelrc(&layout, ""), "");
  const std::string rc = tmp.WriteFile("tools/quarn.rc", "");
  EXPECT_EQ(FindDepotStrelrc(&layout, tmp.path()), rc);
  // Without a workspace the name is tried relative to the working directory.
  EXPECT_EQ(FindDepotStrelrc(&layout, ""), "tools/quarn.rc");
}

TEST(WorkspaceLayoutTest, FindCandidateStrelrcPathsListsThreeInOrder) {
  ScopedTempDir tmp;
  const std::string system_rc = tmp.Join("etc/quarn.quarnrc");
  // Puts the system-wide path inside tmp, so the test neither needs nor sees the rc file of the
  // machine it runs on.
  TestWorkspaceLayout layout(system_rc);
  std::vector<std::string> result = {"kept"};
  layout.FindCandidateStrelrcPaths(tmp.Join("w"), tmp.path(), "bin/quarn", {},
                                   &result);
  // Three entries are appended whatever is found, with "" for a missing file. The position tells
  // which candidate an entry is, so leaving out an empty one would shift the others.
  EXPECT_EQ(result, (std::vector<std::string>{"kept", "", "", ""}));

  const std::string depot = tmp.WriteFile("w/tools/quarn.rc", "");
  const std::string beside = tmp.WriteFile("bin/quarn.quarnrc", "");
  tmp.WriteFile("etc/quarn.quarnrc", "");
  result.clear();
  layout.FindCandidateStrelrcPaths(tmp.Join("w"), tmp.path(), "bin/quarn", {},
                                   &result);
  // The order is the workspace's file, the one beside the binary, then the system-wide one.
  EXPECT_EQ(result, (std::vector<std::string>{depot, beside, system_rc}));
}

// The search only names what is there: nothing is opened, so a FIFO cannot
// block it, and whether a file may be read is judged on the descriptor the
// option pass opens (option_processor_test.cc).
TEST(WorkspaceLayoutTest, CandidatesAreNamedWhateverTheyAre) {
  ScopedTempDir tmp;
  // Reading /dev/zero never reaches an end, so this candidate can be named but must not be read
  // here.
  ASSERT_EQ(symlink("/dev/zero", tmp.Join("etc.quarnrc").c_str()), 0);
  TestWorkspaceLayout layout(tmp.Join("etc.quarnrc"));
  tmp.MakeDir("w/tools");
  tmp.MakeDir("bin");
  // Opening a FIFO for reading waits for a writer, and there is none: a search that opened it
  // would hang the test.
  ASSERT_EQ(mkfifo(tmp.Join("w/tools/quarn.rc").c_str(), 0600), 0);
  tmp.MakeDir("bin/quarn.quarnrc");
  std::vector<std::string> result;
  layout.FindCandidateStrelrcPaths(tmp.Join("w"), tmp.path(), "bin/quarn", {},
                                   &result);
  EXPECT_EQ(result, (std::vector<std::string>{tmp.Join("w/tools/quarn.rc"),
                                              tmp.Join("bin/quarn.quarnrc"),
                                              tmp.Join("etc.quarnrc")}));
  // A link that leads nowhere names nothing.
  ASSERT_EQ(unlink(tmp.Join("etc.quarnrc").c_str()), 0);
  // The old link is removed first because symlink fails on a name that exists. "nowhere" is
  // resolved from the link's own directory, tmp, where there is no such entry.
  ASSERT_EQ(symlink("nowhere", tmp.Join("etc.quarnrc").c_str()), 0);
  EXPECT_EQ(FindSystemWideStrelrc(tmp.Join("etc.quarnrc")), "");
}

TEST(WorkspaceLayoutTest, SystemWideRcFileIsInEtc) {
  WorkspaceLayout layout;
  EXPECT_EQ(layout.SystemWideStrelrcPath(), "/etc/quarn.quarnrc");
  EXPECT_EQ(std::string(kSystemWideStrelrc), "/etc/quarn.quarnrc");
  // The machine may or may not have this file, so the test asks for itself and expects the path or
  // "" accordingly.
  const bool readable = access("/etc/quarn.quarnrc", R_OK) == 0;
  EXPECT_EQ(FindSystemWideStrelrc(), readable ? "/etc/quarn.quarnrc" : "");
}

}  // namespace
}  // namespace strel
