// Tests of the rc-file reader: line syntax (continuations, comments, quotes,
// CR-LF), imports with their depth-first numbering, %workspace%/ paths,
// import loops and unreadable files, and the INFO line for startup options;
// files that are not regular (FIFOs, devices), oversized files and import
// chains far deeper than any real one; imports of files another user
// controls (nobody, given ownership with chown), which are skipped, judged
// on the descriptor whatever their mode, and read with a warning when their
// directory is listed; files the user names, read whatever their kind; files
// the search finds and cannot read, skipped with one warning.
#include "src/main/cpp/rc_file.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/options_test_util.h"

namespace strel {
namespace {

using options_test::ScopedTempDir;

// (file index, option word) per command, in reading order.
using Options = std::map<std::string, std::vector<std::pair<int, std::string>>>;

// Reads `path` as the top-level file of index `first_index` and flattens
// what it produced.
class RcFileTest : public testing::Test {
 protected:
  RcFileTest() : tmp_(/*enter=*/true) {}

  int Read(const std::string& path, const std::string& workspace = "") {
    rcfiles_.push_back(
        std::make_unique<RcFile>(path, static_cast<int>(rcfiles_.size())));
    return rcfiles_.back()->Parse(workspace, &layout_, &rcfiles_, &rcoptions_,
                                  &error_);
  }

  void Clear() {
    rcfiles_.clear();
    rcoptions_.clear();
    error_.clear();
  }

  Options Flat() const {
    Options result;
    // Options keep their reading order within one command, but the map sorts the commands by name,
    // so the order between, say, a build and a test option is not compared.
    for (const auto& entry : rcoptions_) {
      for (const RcOption& option : entry.second) {
        result[entry.first].push_back({option.rcfile_index(), option.option()});
      }
    }
    return result;
  }

  std::vector<std::pair<std::string, int>> Files() const {
    std::vector<std::pair<std::string, int>> result;
    for (const std::unique_ptr<RcFile>& rcfile : rcfiles_) {
      result.push_back({rcfile->Filename(), rcfile->Index()});
    }
    return result;
  }

  ScopedTempDir tmp_;
  WorkspaceLayout layout_;
  RcFileList rcfiles_;
  // Results of successive Read calls pile up here. A test that wants one file's options alone
  // clears it together with rcfiles_, since the indexes depend on that list.
  std::map<std::string, std::vector<RcOption>> rcoptions_;
  std::string error_;
};

TEST_F(RcFileTest, LineSyntax) {
  struct Row {
    const char* name;
    std::string content;
    Options expected;
  };
  const Row rows[] = {
      {"comments",
       "build --a --b # note\nbuild --c\n",
       {{"build", {{0, "--a"}, {0, "--b"}, {0, "--c"}}}}},
      {"continuation with space",
       "build --a \\\n--b\n",
       {{"build", {{0, "--a"}, {0, "--b"}}}}},
      {"continuation joins words",
       "build --a\\\n--b\n",
       {{"build", {{0, "--a--b"}}}}},
      {"crlf continuation",
       "build --a \\\r\n--b\r\ntest --c\r\n",
       {{"build", {{0, "--a"}, {0, "--b"}}}, {"test", {{0, "--c"}}}}},
      {"single quotes", "build '--x=a b'\n", {{"build", {{0, "--x=a b"}}}}},
      {"double quotes and hash",
       "build \"--x=# y\" --z\n",
       {{"build", {{0, "--x=# y"}, {0, "--z"}}}}},
      {"escaped hash", "build --x=\\#y\n", {{"build", {{0, "--x=#y"}}}}},
      {"blank and comment lines",
       "\n   \n# all comment\n\t# x\nrun --r",
       {{"run", {{0, "--r"}}}}},
      {"command alone adds nothing",
       "build\ntest --t\n",
       {{"test", {{0, "--t"}}}}},
      {"tabs and leading space",
       "  \tbuild\t--a\t\t--b  \n",
       {{"build", {{0, "--a"}, {0, "--b"}}}}},
      {"empty quotes dropped", "build '' --a\n", {{"build", {{0, "--a"}}}}},
      {"empty file", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    const std::string path = tmp_.WriteFile("syntax.rc", row.content);
    ASSERT_EQ(Read(path), 0) << error_;
    EXPECT_EQ(Flat(), row.expected);
  }
}

TEST_F(RcFileTest, StartupOptionsPrintAnInfoLinePerFile) {
  // The import stands on the first line, so inner.rc is read to its end, and its INFO line
  // printed, before the line for outer.rc.
  const std::string outer = tmp_.WriteFile(
      "outer.rc", "import inner.rc\nbuild --b\nstartup --batch '--x y'\n");
  tmp_.WriteFile("inner.rc", "startup --host_jvm_args=-Xmx2g\n");
  // Has no startup option of its own, so reading it prints just the line of the file it imports.
  tmp_.WriteFile("quiet.rc", "import inner.rc\n");
  testing::internal::CaptureStderr();
  ASSERT_EQ(Read(outer), 0) << error_;
  ASSERT_EQ(Read(tmp_.Join("quiet.rc")), 0) << error_;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "INFO: Reading 'startup' options from inner.rc: "
            "--host_jvm_args=-Xmx2g\n"
            "INFO: Reading 'startup' options from " +
                outer +
                ": --batch --x y\n"
                "INFO: Reading 'startup' options from inner.rc: "
                "--host_jvm_args=-Xmx2g\n");
  // The second Read continues the numbering: outer.rc is 0, its inner.rc 1, quiet.rc 2 and the
  // inner.rc read again 3. The quoted '--x y' stays one option, although the INFO line shows it
  // without quotes.
  EXPECT_EQ(Flat(), (Options{{"build", {{0, "--b"}}},
                             {"startup",
                              {{1, "--host_jvm_args=-Xmx2g"},
                               {0, "--batch"},
                               {0, "--x y"},
                               {3, "--host_jvm_args=-Xmx2g"}}}}));
}

TEST_F(RcFileTest, ImportsAreNumberedDepthFirst) {
  const std::string ws = tmp_.MakeDir("ws");
  // b.rc is reached twice, through a.rc and directly. That is no loop, because the first reading
  // has ended by then, and it gets a separate index each time.
  tmp_.WriteFile("top.rc",
                 "build --t1\nimport a.rc\nbuild --t2\n"
                 "import %workspace%/tools/w.rc\nimport b.rc\nbuild --t3\n");
  tmp_.WriteFile("a.rc", "import b.rc\nbuild --a\n");
  tmp_.WriteFile("b.rc", "build --b\n");
  tmp_.WriteFile("ws/tools/w.rc", "test --w\n");
  tmp_.WriteFile("next.rc", "build --n\n");
  ASSERT_EQ(Read(tmp_.Join("top.rc"), ws), 0) << error_;
  ASSERT_EQ(Read(tmp_.Join("next.rc"), ws), 0) << error_;
  EXPECT_EQ(Files(), (std::vector<std::pair<std::string, int>>{
                         {tmp_.Join("top.rc"), 0},
                         {"a.rc", 1},
                         {"b.rc", 2},
                         {ws + "/tools/w.rc", 3},
                         {"b.rc", 4},
                         {tmp_.Join("next.rc"), 5}}));
  // Imported options land where the import line stands: after --t1 comes --b from file 2, then --a
  // from file 1, and only then --t2 from the top file.
  EXPECT_EQ(Flat(), (Options{{"build",
                              {{0, "--t1"},
                               {2, "--b"},
                               {1, "--a"},
                               {0, "--t2"},
                               {4, "--b"},
                               {0, "--t3"},
                               {5, "--n"}}},
                             {"test", {{3, "--w"}}}}));
}

TEST_F(RcFileTest, Refusals) {
  tmp_.WriteFile("loop_a.rc", "import " + tmp_.Join("loop_b.rc") + "\n");
  tmp_.WriteFile("loop_b.rc",
                 "build --x\nimport " + tmp_.Join("loop_a.rc") + "\n");
  tmp_.WriteFile("self_rel.rc", "import ./self_rel.rc\n");
  tmp_.WriteFile("alone.rc", "build --a\n  import  \n");
  tmp_.WriteFile("two.rc", "import a b # c\n");
  tmp_.WriteFile("missing.rc", "import nothere.rc\n");
  // The line is the file's own, continuation lines counted.
  tmp_.WriteFile("late.rc",
                 "build --a \\\n  --b \\\r\n  --c\n\n# x\n"
                 "import /nonexistent/x.rc\n");
  tmp_.MakeDir("dir.rc");
  tmp_.WriteFile("imports_dir.rc", "import dir.rc\n");
  struct Row {
    std::string file;
    int code;
    std::string error;
  };
  const std::string invalid_suffix =
      "' (are you in your source checkout/WORKSPACE?)";
  const Row rows[] = {
      {tmp_.Join("loop_a.rc"), strel_util::kBadArgv,
       "Import loop detected:\n  " + tmp_.Join("loop_a.rc") + "\n  " +
           tmp_.Join("loop_b.rc") + "\n"},
      // Another text for the same file is read once more before the loop
      // is caught.
      {"self_rel.rc", strel_util::kBadArgv,
       "Import loop detected:\n  self_rel.rc\n  ./self_rel.rc\n"},
      {"alone.rc", strel_util::kBadArgv,
       "Invalid import declaration in .strelrc file 'alone.rc': 'import" +
           invalid_suffix},
      {"two.rc", strel_util::kBadArgv,
       "Invalid import declaration in .strelrc file 'two.rc': 'import a b # "
       "c" +
           invalid_suffix},
      // An import that cannot be read is the user's mistake, not an
      // internal error: the file, the line importing it and the reason.
      {"missing.rc", strel_util::kBadArgv,
       "Error: Unable to read the rc file 'nothere.rc', imported on line 1 of "
       "'missing.rc': it cannot be opened: No such file or directory."},
      {"late.rc", strel_util::kBadArgv,
       "Error: Unable to read the rc file '/nonexistent/x.rc', imported on "
       "line 6 of 'late.rc': it cannot be opened: No such file or "
       "directory."},
      {"imports_dir.rc", strel_util::kBadArgv,
       "Error: Unable to read the rc file 'dir.rc', imported on line 1 of "
       "'imports_dir.rc': it is not a regular file."},
      {"absent.rc", strel_util::kBadArgv,
       "Error: Unable to read the rc file 'absent.rc': it cannot be opened: "
       "No such file or directory."},
      {"dir.rc", strel_util::kBadArgv,
       "Error: Unable to read the rc file 'dir.rc': it is not a regular "
       "file."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    error_.clear();
    EXPECT_EQ(Read(row.file), row.code);
    EXPECT_EQ(error_, row.error);
  }
}

// Ends the test process with SIGALRM if the guarded code blocks, so that a
// reader that waits on a FIFO fails the test instead of hanging it.
class BoundedWait {
 public:
  // A process has a single alarm, so two of these alive at once would share it: the later one
  // replaces the deadline, and the first to go cancels it.
  BoundedWait() { alarm(60); }
  ~BoundedWait() { alarm(0); }
};

TEST_F(RcFileTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  const std::string fifo = tmp_.Join("fifo.rc");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  tmp_.WriteFile("imports_fifo.rc", "build --a\nimport " + fifo + "\n");
  tmp_.WriteFile("imports_zero.rc", "import /dev/zero\n");
  tmp_.WriteFile("big.rc", std::string(kMaxRcFileBytes + 1, '#'));
  tmp_.WriteFile("at_limit.rc",
                 "build --a\n" + std::string(kMaxRcFileBytes - 10, '#'));
  struct Row {
    std::string file;
    int code;
    std::string error;
  };
  const std::string prefix = "Error: Unable to read the rc file '";
  const Row rows[] = {
      {fifo, strel_util::kBadArgv,
       prefix + fifo + "': it is not a regular file."},
      {"imports_fifo.rc", strel_util::kBadArgv,
       prefix + fifo +
           "', imported on line 2 of 'imports_fifo.rc': it is not a regular "
           "file."},
      // Anyone may write a device such as /dev/zero: it is refused as any
      // such file is, an import of it skipped.
      {"/dev/zero", strel_util::kBadArgv,
       prefix + "/dev/zero': it cannot be trusted: '/dev/zero' owned by uid 0, "
                "group 0, mode 0666."},
      {"imports_zero.rc", strel_util::kSuccess, ""},
      {"big.rc", strel_util::kBadArgv,
       prefix + "big.rc': it is larger than " +
           std::to_string(kMaxRcFileBytes) + " bytes."},
      {"at_limit.rc", strel_util::kSuccess, ""},
      // The usual way of naming an empty rc file.
      {"/dev/null", strel_util::kSuccess, ""},
  };
  BoundedWait bound;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    error_.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(Read(row.file), row.code);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error_, row.error);
  }
}

// A file named on the command line is read whatever its kind, still
// bounded; a FIFO is read from whoever writes it, and one nobody writes
// reads as empty instead of stopping the client.
TEST_F(RcFileTest, AFileTheUserNamesIsReadWhateverItsKind) {
  const std::string fifo = tmp_.Join("named.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string idle_fifo = tmp_.Join("idle.fifo");
  ASSERT_EQ(mkfifo(idle_fifo.c_str(), 0600), 0);
  tmp_.MakeDir("dir.rc");
  const std::string regular = tmp_.WriteFile("regular.rc", "build --r\n");
  BoundedWait bound;
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    FILE* out = fopen(fifo.c_str(), "w");
    const bool written =
        out != nullptr && fputs("build --x\n", out) >= 0 && fclose(out) == 0;
    _exit(written ? 0 : 1);
  }
  // The writer holds the FIFO open before the reader comes, as a shell's
  // <(...) does.
  RcFileRead from_fifo;
  for (int tries = 0; tries < 6000; ++tries) {
    from_fifo = ReadRcFileOnce(fifo, RcFileTrust::kWaived);
    if (from_fifo.status != RcFileRead::kRead || !from_fifo.contents.empty()) {
      break;
    }
    usleep(10000);
  }
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(from_fifo.status, RcFileRead::kRead) << from_fifo.reason;
  EXPECT_EQ(from_fifo.contents, "build --x\n");

  struct Row {
    std::string path;
    RcFileRead::Status status;
    std::string contents_or_reason;
  };
  const Row rows[] = {
      {regular, RcFileRead::kRead, "build --r\n"},
      {idle_fifo, RcFileRead::kRead, ""},
      {"/dev/null", RcFileRead::kRead, ""},
      {"/dev/zero", RcFileRead::kCannotRead,
       "it is larger than " + std::to_string(kMaxRcFileBytes) + " bytes"},
      {tmp_.Join("dir.rc"), RcFileRead::kCannotRead,
       "it cannot be read: Is a directory"},
      {tmp_.Join("nothere.rc"), RcFileRead::kMissing,
       "it cannot be opened: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const RcFileRead read = ReadRcFileOnce(row.path, RcFileTrust::kWaived);
    EXPECT_EQ(read.status, row.status);
    EXPECT_EQ(read.status == RcFileRead::kRead ? read.contents : read.reason,
              row.contents_or_reason);
  }
}

// What the search finds and cannot use is passed over: silently when
// nothing is there, else with one warning saying why.
TEST_F(RcFileTest, FoundFilesThatCannotBeReadAreSkippedWithAWarning) {
  tmp_.MakeDir("dir.rc");
  const std::string fifo = tmp_.Join("fifo.rc");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("nowhere", tmp_.Join("dangling.rc").c_str()), 0);
  const std::string mine = tmp_.WriteFile("mine.rc", "build --m\n", 0640);
  struct Row {
    std::string path;
    bool read;
    std::string output;
  };
  const Row rows[] = {
      {"mine.rc", true, ""},
      {"nothere.rc", false, ""},
      {"no/such/dir.rc", false, ""},
      {"mine.rc/below", false, ""},
      {"dangling.rc", false, ""},
      {"dir.rc", false,
       "WARNING: Ignoring the rc file 'dir.rc': it is not a regular file.\n"},
      {fifo, false,
       "WARNING: Ignoring the rc file '" + fifo +
           "': it is not a regular file.\n"},
  };
  BoundedWait bound;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::string contents;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadFoundRcFileOrWarn(row.path, &contents), row.read);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.output);
    EXPECT_EQ(contents, row.read ? "build --m\n" : "");
  }
}

TEST_F(RcFileTest, ImportChainsAreBoundedInDepth) {
  // chain<i>.rc imports chain<i+1>.rc; the last one holds an option.
  const auto make_chain = [this](const std::string& name, int files) {
    for (int i = 0; i < files; ++i) {
      const std::string next = tmp_.Join(name + std::to_string(i + 1) + ".rc");
      tmp_.WriteFile(name + std::to_string(i) + ".rc",
                     i + 1 < files ? "import " + next + "\n" : "build --x\n");
    }
    return tmp_.Join(name + "0.rc");
  };
  struct Row {
    std::string name;
    int files;
    int code;
  };
  const Row rows[] = {
      {"deepest", static_cast<int>(kMaxRcImportDepth) + 1,
       strel_util::kSuccess},
      {"toodeep", static_cast<int>(kMaxRcImportDepth) + 2,
       strel_util::kBadArgv},
      // Once crashed the client by exhausting its stack.
      {"huge", 10000, strel_util::kBadArgv},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Clear();
    const std::string first = make_chain(row.name, row.files);
    EXPECT_EQ(Read(first), row.code);
    if (row.code == strel_util::kSuccess) {
      EXPECT_EQ(Flat(), (Options{{"build", {{row.files - 1, "--x"}}}}));
      continue;
    }
    const std::string last_read =
        tmp_.Join(row.name + std::to_string(kMaxRcImportDepth) + ".rc");
    const std::string refused =
        tmp_.Join(row.name + std::to_string(kMaxRcImportDepth + 1) + ".rc");
    EXPECT_EQ(error_, "Import nesting too deep in .strelrc file '" + last_read +
                          "': 'import " + refused +
                          "' (at most 100 nested imports)");
    EXPECT_EQ(rcfiles_.size(), kMaxRcImportDepth + 1);
  }
}

// A layout that refuses workspace-relative imports.
class RefusingLayout : public WorkspaceLayout {
 public:
  bool WorkspaceRelativizeRcFilePath(const std::string&,
                                     std::string*) const override {
    return false;
  }
};

TEST_F(RcFileTest, RefusedWorkspaceImport) {
  tmp_.WriteFile("ws.rc", "import %workspace%/x.rc\n");
  RefusingLayout layout;
  RcFile rcfile("ws.rc", 0);
  RcFileList rcfiles;
  EXPECT_EQ(rcfile.Parse("/w", &layout, &rcfiles, &rcoptions_, &error_),
            strel_util::kBadArgv);
  EXPECT_EQ(error_,
            "Invalid import declaration in .strelrc file 'ws.rc': 'import "
            "%workspace%/x.rc' (are you in your source checkout/WORKSPACE?)");
  EXPECT_TRUE(rcfiles.empty());
}

// An imported file decides startup options as much as the one importing
// it, so what another user controls is skipped whatever imports it.
TEST_F(RcFileTest, ImportsAnotherUserControlsAreSkipped) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving files to another user needs root";
  }
  options_test::ScopedEnv unlisted("QUARN_TRUSTED_DIRS", std::nullopt);
  const std::string theirs = tmp_.WriteFile("theirs.rc", "startup --evil\n");
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  const std::string open = tmp_.WriteFile("open.rc", "startup --evil\n", 0666);
  const std::string mine = tmp_.WriteFile("mine.rc", "build --mine\n");
  tmp_.WriteFile("top.rc", "import " + theirs + "\nimport " + open +
                               "\nimport /dev/null\nimport " + mine +
                               "\nbuild --top\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Read("top.rc"), strel_util::kSuccess) << error_;
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Files(), (std::vector<std::pair<std::string, int>>{
                         {"top.rc", 0}, {"/dev/null", 1}, {mine, 2}}));
  EXPECT_EQ(Flat(), (Options{{"build", {{2, "--mine"}, {0, "--top"}}}}));
  for (const std::string& skipped :
       {theirs + "': it cannot be trusted: '" + theirs +
            "' owned by uid 65534, group 65534, mode 0644.",
        open + "': it cannot be trusted: '" + open +
            "' owned by uid 0, group 0, mode 0666."}) {
    EXPECT_NE(warnings.find("WARNING: Ignoring the rc file '" + skipped),
              std::string::npos)
        << warnings;
  }
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 2) << warnings;

  // Listed on purpose, the directory's files are read, and one that
  // another user owns says so.
  options_test::ScopedEnv listed("QUARN_TRUSTED_DIRS",
                                 "relative:" + tmp_.path() + "/");
  Clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Read("top.rc"), strel_util::kSuccess) << error_;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: Reading the rc file '" + theirs +
                "', owned by uid 65534, because it lies below '" + tmp_.path() +
                "/', which QUARN_TRUSTED_DIRS lists: whoever owns an rc file "
                "decides what the client runs.\n"
                "INFO: Reading 'startup' options from " +
                theirs + ": --evil\nINFO: Reading 'startup' options from " +
                open + ": --evil\n");
  EXPECT_EQ(Files().size(), 5u);
}

// The verdict on another user's file does not depend on its mode at the
// instant it is looked at: an O_PATH descriptor needs no read permission,
// so a file that is unreadable for a moment is still judged, and refused.
TEST_F(RcFileTest, TheFileJudgedIsTheFileRead) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving files to another user needs root";
  }
  options_test::ScopedEnv unlisted("QUARN_TRUSTED_DIRS", std::nullopt);
  const std::string closed = tmp_.WriteFile("closed.rc", "startup --x\n", 0);
  ASSERT_EQ(chown(closed.c_str(), 65534, 65534), 0);
  const std::string mine = tmp_.WriteFile("mine.rc", "build --m\n");
  ASSERT_EQ(symlink(mine.c_str(), tmp_.Join("my_link.rc").c_str()), 0);
  ASSERT_EQ(symlink(mine.c_str(), tmp_.Join("their_link.rc").c_str()), 0);
  ASSERT_EQ(lchown(tmp_.Join("their_link.rc").c_str(), 65534, 65534), 0);
  struct Row {
    std::string path;
    RcFileRead::Status status;
    std::string contents_or_reason;
  };
  const Row rows[] = {
      {closed, RcFileRead::kUntrusted,
       "'" + closed + "' owned by uid 65534, group 65534, mode 0000"},
      {"my_link.rc", RcFileRead::kRead, "build --m\n"},
      {"their_link.rc", RcFileRead::kUntrusted,
       "'" + tmp_.Join("their_link.rc") +
           "' is a symbolic link owned by uid 65534"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const RcFileRead read = ReadRcFileOnce(row.path, RcFileTrust::kRequired);
    EXPECT_EQ(read.status, row.status);
    EXPECT_EQ(read.status == RcFileRead::kRead ? read.contents : read.reason,
              row.contents_or_reason);
  }
}

}  // namespace
}  // namespace strel
