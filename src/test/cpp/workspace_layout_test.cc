// Tests of the workspace layout: finding the workspace root from a working
// directory, the candidate rc-file locations, %workspace%/ expansion and
// MakeAbsolute, all on real directories made for each test.
#include "src/main/cpp/workspace_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/test/cpp/options_test_util.h"

namespace strel {
namespace {

using options_test::ScopedTempDir;
using options_test::TestWorkspaceLayout;

TEST(WorkspaceLayoutTest, GetWorkspaceFindsTheInnermostMarkedAncestor) {
  ScopedTempDir tmp;
  tmp.WriteFile("w/WORKSPACE", "");
  tmp.MakeDir("w/a/b");
  tmp.WriteFile("w/a/inner/WORKSPACE", "");
  tmp.MakeDir("w/a/inner/c");
  tmp.MakeDir("d/WORKSPACE");
  tmp.MakeDir("d/x");
  tmp.WriteFile("target", "");
  tmp.MakeDir("l/x");
  ASSERT_EQ(
      symlink(tmp.Join("target").c_str(), tmp.Join("l/WORKSPACE").c_str()), 0);
  tmp.MakeDir("dl/x");
  ASSERT_EQ(
      symlink(tmp.Join("missing").c_str(), tmp.Join("dl/WORKSPACE").c_str()),
      0);
  tmp.MakeDir("none/x");

  struct Row {
    const char* cwd;
    const char* expected;  // relative to tmp; null for none
  };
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
  bool InWorkspace(const std::string& workspace) const override {
    examined.push_back(workspace);
    return workspace == "/";
  }
  mutable std::vector<std::string> examined;
};

TEST(WorkspaceLayoutTest, GetWorkspaceNeverExaminesTheRoot) {
  RootMarkedLayout layout;
  EXPECT_EQ(layout.GetWorkspace("/a/b"), "");
  EXPECT_EQ(layout.examined, (std::vector<std::string>{"/a/b", "/a"}));
  layout.examined.clear();
  EXPECT_EQ(layout.GetWorkspace("rel/x"), "");
  EXPECT_EQ(layout.examined, (std::vector<std::string>{"rel/x", "rel"}));
}

TEST(WorkspaceLayoutDeathTest, EmptyCwdStopsInEveryBuildType) {
  WorkspaceLayout layout;
  EXPECT_DEATH(layout.GetWorkspace(""), "Assertion failed: cwd is not empty");
}

TEST(WorkspaceLayoutTest, MakeAbsolute) {
  ScopedTempDir tmp(/*enter=*/true);
  struct Row {
    const char* path;
    std::string expected;
  };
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
  path = "%workspace%/tools/a.rc";
  EXPECT_TRUE(layout.WorkspaceRelativizeRcFilePath("", &path));
  EXPECT_EQ(path, "tools/a.rc");
  EXPECT_EQ(std::string(WorkspaceLayout::WorkspacePrefix), "%workspace%/");
  EXPECT_EQ(WorkspaceLayout::WorkspacePrefixLength, 12);
  EXPECT_EQ(std::string(kWorkspaceMarker), "WORKSPACE");
}

TEST(WorkspaceLayoutTest, FindAlongsideBinaryStrelrc) {
  ScopedTempDir tmp;
  const std::string beside = tmp.WriteFile("quarn.quarnrc", "");
  const std::string in_bin = tmp.WriteFile("bin/quarn.quarnrc", "");
  EXPECT_EQ(FindAlongsideBinaryStrelrc(tmp.path(), "quarn"), beside);
  EXPECT_EQ(FindAlongsideBinaryStrelrc(tmp.path(), "bin/quarn"), in_bin);
  EXPECT_EQ(FindAlongsideBinaryStrelrc("/elsewhere", tmp.Join("bin/quarn")),
            in_bin);
  EXPECT_EQ(FindAlongsideBinaryStrelrc(tmp.path(), "other"), "");
  // A directory is not a readable rc file.
  tmp.MakeDir("dir/x.xrc");
  EXPECT_EQ(FindAlongsideBinaryStrelrc(tmp.path(), "dir/x"), "");
}

TEST(WorkspaceLayoutTest, FindDepotStrelrc) {
  ScopedTempDir tmp(/*enter=*/true);
  WorkspaceLayout layout;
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
  TestWorkspaceLayout layout(system_rc);
  std::vector<std::string> result = {"kept"};
  layout.FindCandidateStrelrcPaths(tmp.Join("w"), tmp.path(), "bin/quarn", {},
                                   &result);
  EXPECT_EQ(result, (std::vector<std::string>{"kept", "", "", ""}));

  const std::string depot = tmp.WriteFile("w/tools/quarn.rc", "");
  const std::string beside = tmp.WriteFile("bin/quarn.quarnrc", "");
  tmp.WriteFile("etc/quarn.quarnrc", "");
  result.clear();
  layout.FindCandidateStrelrcPaths(tmp.Join("w"), tmp.path(), "bin/quarn", {},
                                   &result);
  EXPECT_EQ(result, (std::vector<std::string>{depot, beside, system_rc}));
}

// Opening a FIFO would block the client before it printed anything.
TEST(WorkspaceLayoutTest, CandidatesThatAreNotRegularFilesAreSkipped) {
  ScopedTempDir tmp;
  ASSERT_EQ(symlink("/dev/zero", tmp.Join("etc.quarnrc").c_str()), 0);
  TestWorkspaceLayout layout(tmp.Join("etc.quarnrc"));
  tmp.MakeDir("w/tools");
  tmp.MakeDir("bin");
  ASSERT_EQ(mkfifo(tmp.Join("w/tools/quarn.rc").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(tmp.Join("bin/quarn.quarnrc").c_str(), 0600), 0);
  std::vector<std::string> result;
  layout.FindCandidateStrelrcPaths(tmp.Join("w"), tmp.path(), "bin/quarn", {},
                                   &result);
  EXPECT_EQ(result, (std::vector<std::string>{"", "", ""}));
}

TEST(WorkspaceLayoutTest, SystemWideRcFileIsInEtc) {
  WorkspaceLayout layout;
  EXPECT_EQ(layout.SystemWideStrelrcPath(), "/etc/quarn.quarnrc");
  EXPECT_EQ(std::string(kSystemWideStrelrc), "/etc/quarn.quarnrc");
  const bool readable = access("/etc/quarn.quarnrc", R_OK) == 0;
  EXPECT_EQ(FindSystemWideStrelrc(), readable ? "/etc/quarn.quarnrc" : "");
}

}  // namespace
}  // namespace strel
