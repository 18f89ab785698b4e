// Tests of the rc-file reader: line syntax (continuations, comments, quotes,
// CR-LF), imports with their depth-first numbering, %workspace%/ paths,
// import loops and unreadable files, and the INFO line for startup options;
// files that are not regular (FIFOs, devices), oversized files and import
// chains far deeper than any real one; imports of files another user
// controls (nobody, given ownership with chown), which are skipped.
#include "src/main/cpp/rc_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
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
  // Entering the scratch directory lets the tests open and import files by bare names such as
  // a.rc, and lets the expected messages contain those short names.
  RcFileTest() : tmp_(/*enter=*/true) {}
  ~RcFileTest() override {
    // The list owns the files Read created as well as the imported ones Parse appended to it, so
    // this one loop frees both kinds.
    for (RcFile* rcfile : rcfiles_) {
      delete rcfile;
    }
  }

  int Read(const std::string& path, const std::string& workspace = "") {
    // The index is the length of the list before the file joins it, so it equals the file's
    // position there. A second Read after one that left five files gets index 5.
    RcFile* rcfile = new RcFile(path, static_cast<int>(rcfiles_.size()));
    // The file must join the list before Parse runs, because Parse appends the imports to the same
    // list and they have to come after it. It also means the file is freed with the rest when
    // parsing fails.
    rcfiles_.push_back(rcfile);
    return rcfile->Parse(workspace, &layout_, &rcfiles_, &rcoptions_, &error_);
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
    for (const RcFile* rcfile : rcfiles_) {
      result.push_back({rcfile->Filename(), rcfile->Index()});
    }
    return result;
  }

  // Declared first and so destroyed last: the working directory is restored after the other
  // members are gone.
  ScopedTempDir tmp_;
  WorkspaceLayout layout_;
  // Owning raw pointers, so a test that empties the list has to delete the elements first.
  std::vector<RcFile*> rcfiles_;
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
  // A continuation removes the backslash and the line break and puts nothing in their place:
  // "--a\" followed by "--b" is the single word --a--b, while a space before the backslash keeps
  // two words. The expected indexes are all 0 because the loop empties the file list before each
  // row.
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
    rcoptions_.clear();
    for (RcFile* rcfile : rcfiles_) {
      delete rcfile;
    }
    rcfiles_.clear();
    const std::string path = tmp_.WriteFile("syntax.rc", row.content);
    // Stops the whole test on a failure, since the options flattened after it would say little;
    // the files still listed are freed by the fixture.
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
  // The two files import each other by the full names the test starts from, so the loop is caught
  // as soon as loop_a.rc comes up again, and the message lists each file once.
  tmp_.WriteFile("loop_a.rc", "import " + tmp_.Join("loop_b.rc") + "\n");
  tmp_.WriteFile("loop_b.rc",
                 "build --x\nimport " + tmp_.Join("loop_a.rc") + "\n");
  tmp_.WriteFile("self_rel.rc", "import ./self_rel.rc\n");
  tmp_.WriteFile("alone.rc", "build --a\n  import  \n");
  tmp_.WriteFile("two.rc", "import a b # c\n");
  tmp_.WriteFile("missing.rc", "import nothere.rc\n");
  tmp_.MakeDir("dir.rc");
  struct Row {
    std::string file;
    int code;
    std::string error;
  };
  // Begins with the quote that closes the cited import line. That line is cited without its
  // surrounding blanks but with its trailing comment, as the rows for alone.rc and two.rc show.
  const std::string invalid_suffix =
      "' (are you in your source checkout/WORKSPACE?)";
  // Malformed imports and loops give kBadArgv, files that cannot be read kInternalError. A read
  // failure names the file that failed and not its importer: missing.rc leads to a message about
  // nothere.rc.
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
      {"missing.rc", strel_util::kInternalError,
       "Unexpected error reading .strelrc file 'nothere.rc'"},
      {"absent.rc", strel_util::kInternalError,
       "Unexpected error reading .strelrc file 'absent.rc'"},
      {"dir.rc", strel_util::kInternalError,
       "Unexpected error reading .strelrc file 'dir.rc': it is not a regular "
       "file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // Keeps one row's message from passing for the next one's. The file list may keep growing
    // here, as no index is checked.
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
  // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // without end.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  tmp_.WriteFile("imports_fifo.rc", "build --a\nimport " + fifo + "\n");
  tmp_.WriteFile("imports_zero.rc", "import /dev/zero\n");
  tmp_.WriteFile("big.rc", std::string(kMaxRcFileBytes + 1, '#'));
  // The line "build --a\n" is 10 bytes long, so the file has exactly kMaxRcFileBytes bytes, the
  // largest size accepted; big.rc is one byte longer.
  tmp_.WriteFile("at_limit.rc",
                 "build --a\n" + std::string(kMaxRcFileBytes - 10, '#'));
  struct Row {
    std::string file;
    int code;
    std::string error;
  };
  const std::string prefix = "Unexpected error reading .strelrc file '";
  const Row rows[] = {
      {fifo, strel_util::kInternalError,
       prefix + fifo + "': it is not a regular file"},
      {"imports_fifo.rc", strel_util::kInternalError,
       prefix + fifo + "': it is not a regular file"},
      {"/dev/zero", strel_util::kInternalError,
       prefix + "/dev/zero': it is not a regular file"},
      {"imports_zero.rc", strel_util::kInternalError,
       prefix + "/dev/zero': it is not a regular file"},
      {"big.rc", strel_util::kInternalError,
       prefix + "big.rc': it is larger than " +
           std::to_string(kMaxRcFileBytes) + " bytes"},
      {"at_limit.rc", strel_util::kSuccess, ""},
      // The usual way of naming an empty rc file.
      {"/dev/null", strel_util::kSuccess, ""},
  };
  BoundedWait bound;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    error_.clear();
    EXPECT_EQ(Read(row.file), row.code);
    EXPECT_EQ(error_, row.error);
  }
}

TEST_F(RcFileTest, ImportChainsAreBoundedInDepth) {
  // chain<i>.rc imports chain<i+1>.rc; the last one holds an option.
  const auto make_chain = [this](const std::string& name, int files) {
    // With three files, file 0 imports file 1, file 1 imports file 2, and file 2 holds the option.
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
  // A chain of n files has n - 1 imports. So kMaxRcImportDepth + 1 files use up the limit exactly,
  // and one file more needs one import too many.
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
    // Starting from an empty list makes a file's index equal to its depth in the chain, which the
    // checks below rely on.
    for (RcFile* rcfile : rcfiles_) delete rcfile;
    rcfiles_.clear();
    rcoptions_.clear();
    error_.clear();
    const std::string first = make_chain(row.name, row.files);
    EXPECT_EQ(Read(first), row.code);
    if (row.code == strel_util::kSuccess) {
      // The option comes from the last file, whose index is one less than the number of files.
      EXPECT_EQ(Flat(), (Options{{"build", {{row.files - 1, "--x"}}}}));
      continue;
    }
    // File number kMaxRcImportDepth is still read, and its own import is the one refused. The huge
    // chain therefore stops at the same place as the one that is a single file too long.
    const std::string last_read =
        tmp_.Join(row.name + std::to_string(kMaxRcImportDepth) + ".rc");
    const std::string refused =
        tmp_.Join(row.name + std::to_string(kMaxRcImportDepth + 1) + ".rc");
    // The expected text spells the limit as 100 while the file names follow the constant, so a
    // change of kMaxRcImportDepth means looking at this text too.
    EXPECT_EQ(error_, "Import nesting too deep in .strelrc file '" + last_read +
                          "': 'import " + refused +
                          "' (at most 100 nested imports)");
    // Files 0 to kMaxRcImportDepth are listed; the refused one was not added.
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
  // Parse is called directly because Read passes the fixture's own layout. This object lives on
  // the stack, so it must stay out of rcfiles_, whose elements the fixture deletes.
  RcFile rcfile("ws.rc", 0);
  std::vector<RcFile*> rcfiles;
  EXPECT_EQ(rcfile.Parse("/w", &layout, &rcfiles, &rcoptions_, &error_),
            strel_util::kBadArgv);
  EXPECT_EQ(error_,
            "Invalid import declaration in .strelrc file 'ws.rc': 'import "
            "%workspace%/x.rc' (are you in your source checkout/WORKSPACE?)");
  // A refused import leaves no entry behind, and Parse does not list the file it is called on
  // either; adding that one is the caller's task.
  EXPECT_TRUE(rcfiles.empty());
}

// An imported file decides startup options as much as the one importing
// it, so what another user controls is skipped whatever imports it.
TEST_F(RcFileTest, ImportsAnotherUserControlsAreSkipped) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving files to another user needs root";
  }
  // A value inherited from the environment could make the scratch directory count as listed, and
  // the files below would then be read.
  options_test::ScopedEnv unlisted("QUARN_TRUSTED_DIRS", std::nullopt);
  const std::string theirs = tmp_.WriteFile("theirs.rc", "startup --evil\n");
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  // Owned by the test's user but writable by everyone, which is enough to have it skipped.
  // WriteFile sets the mode with chmod, so the umask cannot narrow it.
  const std::string open = tmp_.WriteFile("open.rc", "startup --evil\n", 0666);
  const std::string mine = tmp_.WriteFile("mine.rc", "build --mine\n");
  tmp_.WriteFile("top.rc", "import " + theirs + "\nimport " + open +
                               "\nimport /dev/null\nimport " + mine +
                               "\nbuild --top\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Read("top.rc"), strel_util::kSuccess) << error_;
  const std::string warnings = testing::internal::GetCapturedStderr();
  // Skipped files take no index: /dev/null, the third import, is file 1. Skipping is not an error
  // either, and the imports after it are still read.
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
  // One line for each skipped file and nothing more. An INFO line about startup options would
  // raise the count and show that --evil had been read.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 2) << warnings;

  // Listed on purpose, the directory's files are read.
  options_test::ScopedEnv listed("QUARN_TRUSTED_DIRS", tmp_.path());
  for (RcFile* rcfile : rcfiles_) {
    delete rcfile;
  }
  // Emptied so that the next Read starts from a clean state. The file still belongs to the other
  // user; the environment variable alone now makes the difference.
  rcfiles_.clear();
  rcoptions_.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Read(theirs), strel_util::kSuccess) << error_;
  // Compares the whole output, so a warning printed beside the INFO line would fail the test as
  // well.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "INFO: Reading 'startup' options from " + theirs + ": --evil\n");
}

}  // namespace
}  // namespace strel
