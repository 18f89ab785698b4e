// Tests of the option pass: command-line splitting, which rc files are read
// and in which order, startup options applied from rc files and then the
// command line with their sources, and the exact list of arguments inserted
// in front of the command's own.
#include "src/main/cpp/option_processor.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/rc_file.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_options_match.h"
#include "src/main/cpp/strel_terminal.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/options_test_util.h"

// Runs the option pass against a throwaway directory tree and compares its results literally. The
// fixture puts a workspace, a home directory, a system rc path and a binary path under one
// temporary directory, so a test can fill or leave empty each place the pass looks in. A typical
// test writes rc files, calls Parse, then reads the argument list, the options and their sources
// back from the processor. Expected argument lists are joined from Head, the rc part and Tail;
// Tail walks environ, so it must run under the same environment as the Parse it is compared with.
// A test that parses several times calls Reset before each pass.
extern char** environ;

namespace strel {
namespace {

using options_test::ScopedEnv;
using options_test::ScopedTempDir;
using options_test::TestWorkspaceLayout;
using Args = std::vector<std::string>;

class OptionProcessorTest : public testing::Test {
 protected:
  // The working directory becomes the temporary one, which is why tests can use bare relative
  // names such as "a.rc". HOME points at an empty directory so that the rc file of whoever runs
  // the tests is not picked up. TEST_TMPDIR is gone before Reset builds the first StartupOptions.
  OptionProcessorTest()
      : tmp_(/*enter=*/true),
        test_tmpdir_("TEST_TMPDIR", std::nullopt),
        user_("USER", std::string("builder")),
        home_("HOME", tmp_.MakeDir("home")),
        layout_(tmp_.Join("etc/quarn.quarnrc")),
        workspace_(tmp_.MakeDir("ws")),
        binary_(tmp_.Join("bin/quarn")) {
    tmp_.WriteFile("ws/WORKSPACE", "");
    Reset();
  }

  // Drops the options, sources and command line of an earlier pass. The files in tmp_ and the
  // environment stay as they are, so a loop can parse the same tree again from a clean state.
  void Reset() {
    processor_ = std::make_unique<OptionProcessor>(
        &layout_, std::make_unique<StartupOptions>(&layout_));
  }

  // Puts binary_ in front as the program name: {"--batch", "build"} reaches the pass as
  // {<tmp>/bin/quarn, "--batch", "build"}. That path is what lets the pass find bin/quarn.quarnrc
  // beside the binary. Returns the pass's code, 0 on success, with the message in *error
  // otherwise.
  int Parse(const Args& args_after_binary, std::string* error) {
    Args args = {binary_};
    args.insert(args.end(), args_after_binary.begin(), args_after_binary.end());
    // The workspace and the working directory differ on purpose: %workspace% in an import means
    // <tmp>/ws, while a relative --quarnrc is resolved against <tmp>.
    return processor_->ParseOptions(args, workspace_, tmp_.path(), error);
  }

  // Belongs to the current processor, so a pointer from here must not be kept across Reset.
  StartupOptions* options() { return processor_->GetParsedStartupOptions(); }

  // The three arguments that always come first.
  static Args Head() {
    // The client itself is source 0, which is why rc files count from 1. The terminal values are
    // asked for at run time, so the expectation holds with or without a terminal and at any width.
    return {"--rc_source=client",
            "--default_override=0:common=--isatty=" +
                ToString(IsStandardTerminal()),
            "--default_override=0:common=--terminal_columns=" +
                ToString(GetTerminalColumns())};
  }

  // The environment, working directory and terminal arguments that end the
  // inserted list.
  Args Tail() const {
    Args result;
    // environ ends with a null pointer, and its entries already have the form NAME=value. The
    // order is kept, because the lists are compared element by element.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      result.push_back(std::string("--client_env=") + *entry);
    }
    result.push_back("--client_cwd=" + tmp_.path());
    // Depends on the terminal the tests run in, so it is asked for here and not assumed.
    if (IsEmacsTerminal()) {
      result.push_back("--emacs");
    }
    return result;
  }

  static Args Concat(const std::vector<Args>& parts) {
    Args result;
    for (const Args& part : parts) {
      result.insert(result.end(), part.begin(), part.end());
    }
    return result;
  }

  // The order of these members matters. tmp_ comes first because the initializers of home_,
  // layout_, workspace_ and binary_ use it, and it is destroyed last. processor_ comes last so
  // that it is gone before layout_, whose address it was given.
  ScopedTempDir tmp_;
  ScopedEnv test_tmpdir_;
  ScopedEnv user_;
  ScopedEnv home_;
  TestWorkspaceLayout layout_;
  const std::string workspace_;
  const std::string binary_;
  std::unique_ptr<OptionProcessor> processor_;
};

// Splitting alone reads no rc file and applies no option, so the rows share one processor without
// Reset.
TEST_F(OptionProcessorTest, SplitCommandLine) {
  struct Row {
    Args args;
    Args startup_args;
    std::string command;
    Args command_args;
    std::string error;  // non-empty: the split must fail with it
  };
  // Starts with a newline because it is appended directly to the message. The empty argument list
  // is the one failure below that comes without it.
  const std::string more_info =
      "\n  For more info, run 'quarn help startup_options'.";
  // A value given as a separate word is joined to its option, even when it looks like an option
  // itself: "--host_jvm_args", "--foo" becomes "--host_jvm_args=--foo". A help switch in startup
  // position becomes the command. "--" is refused before the command but handed through untouched
  // after it, and "--nobatch" after "build" belongs to the command.
  const Row rows[] = {
      {{"quarn"}, {}, "", {}, ""},
      {{"quarn", "--batch", "build", "--nobatch", "x"},
       {"--batch"},
       "build",
       {"--nobatch", "x"},
       ""},
      {{"quarn", "--output_base", "/o", "build"},
       {"--output_base=/o"},
       "build",
       {},
       ""},
      {{"quarn", "--host_jvm_args", "--foo", "build"},
       {"--host_jvm_args=--foo"},
       "build",
       {},
       ""},
      {{"quarn", "--output_base=/o", "--nowatchfs", "test", "--", "-h"},
       {"--output_base=/o", "--nowatchfs"},
       "test",
       {"--", "-h"},
       ""},
      {{"quarn", "--batch"}, {"--batch"}, "", {}, ""},
      {{"quarn", "--help"}, {}, "--help", {}, ""},
      {{"quarn", "-help", "x"}, {}, "-help", {"x"}, ""},
      {{"quarn", "--batch", "-h"}, {"--batch"}, "-h", {}, ""},
      {{"quarn", "--output_base"},
       {},
       "",
       {},
       "Startup option '--output_base' expects a value.\n"
       "Usage: '--output_base=somevalue' or '--output_base somevalue'." +
           more_info},
      {{"quarn", "--", "build"},
       {},
       "",
       {},
       "Unknown startup option: '--'." + more_info},
      {{"quarn", "--batch", "--bogus=1", "build"},
       {},
       "",
       {},
       "Unknown startup option: '--bogus=1'." + more_info},
      {{}, {}, "", {}, "Unable to split command line, args is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    std::string error;
    std::unique_ptr<CommandLine> cmd_line =
        processor_->SplitCommandLine(row.args, &error);
    if (!row.error.empty()) {
      EXPECT_EQ(cmd_line, nullptr);
      EXPECT_EQ(error, row.error);
      // Must skip the checks below: there is no CommandLine to look into, and the last row has no
      // args[0] either.
      continue;
    }
    ASSERT_NE(cmd_line, nullptr) << error;
    EXPECT_EQ(cmd_line->path_to_binary, row.args[0]);
    EXPECT_EQ(cmd_line->startup_args, row.startup_args);
    EXPECT_EQ(cmd_line->command, row.command);
    EXPECT_EQ(cmd_line->command_args, row.command_args);
  }
}

// This mistake does not come back as a return code: the process exits with 2 from inside the pass.
// EXPECT_EXIT therefore runs Parse in a child process and matches its stderr against a regular
// expression, hence the escaped full stop.
TEST_F(OptionProcessorTest, BooleanWithValueEndsTheProcess) {
  std::string error;
  EXPECT_EXIT(Parse({"--batch=1", "build"}, &error), testing::ExitedWithCode(2),
              "In argument '--batch=1': option '--batch' does not take a "
              "value\\.");
}

TEST_F(OptionProcessorTest, CommandAccessorsRequireASplitCommandLine) {
  // Nothing has been parsed yet. The death happens in a child process, so the same processor can
  // be used further down.
  EXPECT_DEATH(processor_->GetCommand(), "Assertion failed");
  std::string error;
  // A split that failed leaves no command line behind, so the accessors must still refuse.
  EXPECT_EQ(Parse({"--bogus"}, &error), 2);
  EXPECT_DEATH(processor_->GetCommandArguments(), "Assertion failed");
  EXPECT_DEATH(processor_->GetExplicitCommandArguments(), "Assertion failed");
}

// Unlike a failed split, a bare binary name is a success with an empty command. The argument list
// is then wholly empty: not even Head and Tail are inserted.
TEST_F(OptionProcessorTest, NoArguments) {
  std::string error;
  ASSERT_EQ(Parse({}, &error), 0) << error;
  EXPECT_EQ(processor_->GetCommand(), "");
  EXPECT_EQ(processor_->GetCommandArguments(), Args{});
  EXPECT_EQ(processor_->GetExplicitCommandArguments(), Args{});
}

TEST_F(OptionProcessorTest, InsertedArgumentsNumberRcFilesFromOne) {
  // The sources come out as depot 1, more 2, beside 3, system 4 and user 5. An imported file is
  // numbered right after the file that imports it.
  const std::string depot = tmp_.WriteFile(
      "ws/tools/quarn.rc", "test --t1\nimport %workspace%/more.rc\n");
  const std::string more = tmp_.WriteFile("ws/more.rc", "build --m\n");
  // An empty rc file still takes a number, here 3, so the system file after it is source 4.
  const std::string beside = tmp_.WriteFile("bin/quarn.quarnrc", "");
  const std::string system = tmp_.WriteFile(
      "etc/quarn.quarnrc", "startup --nowatchfs\nbuild --x\ncommon --c\n");
  const std::string user = tmp_.WriteFile("home/.quarnrc", "build --u\n");
  std::string error;
  testing::internal::CaptureStderr();
  ASSERT_EQ(Parse({"--batch", "build", "//x", "--k"}, &error), 0) << error;
  // The whole of stderr is compared, so a file without startup options must not be announced.
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "INFO: Reading 'startup' options from " + system + ": --nowatchfs\n");
  EXPECT_EQ(processor_->GetCommand(), "build");
  EXPECT_EQ(processor_->GetExplicitCommandArguments(), (Args{"//x", "--k"}));
  // The startup line of the system file does not turn up here, since startup options are applied
  // and not forwarded. Within one command the files keep their reading order, so build lists
  // sources 2, 4 and 5 before common and test follow.
  EXPECT_EQ(
      processor_->GetCommandArguments(),
      Concat(
          {Head(),
           {"--rc_source=" + depot, "--rc_source=" + more,
            "--rc_source=" + beside, "--rc_source=" + system,
            "--rc_source=" + user,
            // Commands in byte order; rc file k is source k+1.
            "--default_override=2:build=--m", "--default_override=4:build=--x",
            "--default_override=5:build=--u", "--default_override=4:common=--c",
            "--default_override=1:test=--t1"},
           Tail(),
           {"//x", "--k"}}));
  EXPECT_TRUE(options()->batch);
  // An empty source means the command line; otherwise it is the path of the rc file. The key is
  // the option's bare name, so --nowatchfs is recorded as "watchfs".
  EXPECT_EQ(
      options()->option_sources,
      (std::map<std::string, std::string>{{"batch", ""}, {"watchfs", system}}));
}

TEST_F(OptionProcessorTest, CommandLineStartupOptionsOverrideRcFiles) {
  // The second line gives its value as a separate word, which works in an rc file as it does on
  // the command line.
  const std::string depot =
      tmp_.WriteFile("ws/tools/quarn.rc",
                     "startup --max_idle_secs=5 --host_jvm_args=-Da --nobatch\n"
                     "startup --connect_timeout_secs 7\n");
  std::string error;
  testing::internal::CaptureStderr();
  ASSERT_EQ(
      Parse({"--max_idle_secs=9", "--host_jvm_args", "-Db", "info"}, &error), 0)
      << error;
  testing::internal::GetCapturedStderr();
  // The rc file's 5 is applied first and then replaced by the command line's 9.
  EXPECT_EQ(options()->max_idle_secs, 9);
  EXPECT_EQ(options()->connect_timeout_secs, 7);
  // This option collects values instead of replacing them, rc file first. Its single recorded
  // source below is still that of the last setter, the command line.
  EXPECT_EQ(options()->host_jvm_args, (Args{"-Da", "-Db"}));
  EXPECT_EQ(options()->option_sources, (std::map<std::string, std::string>{
                                           {"max_idle_secs", ""},
                                           {"host_jvm_args", ""},
                                           {"batch", depot},
                                           {"connect_timeout_secs", depot}}));
}

TEST_F(OptionProcessorTest, MasterRcFilesCanBeSwitchedOff) {
  tmp_.WriteFile("ws/tools/quarn.rc", "build --depot\n");
  tmp_.WriteFile("etc/quarn.quarnrc", "build --system\n");
  // The only file to be read. It also hides home/.quarnrc, because the search for the user rc file
  // ends at the workspace's. With the depot and system files switched off it becomes source 1.
  const std::string user = tmp_.WriteFile("ws/.quarnrc", "build --user\n");
  tmp_.WriteFile("home/.quarnrc", "build --home\n");
  for (const char* flag : {"--nomaster_quarnrc", "--nomaster_strelrc"}) {
    SCOPED_TRACE(flag);
    Reset();
    std::string error;
    ASSERT_EQ(Parse({flag, "build"}, &error), 0) << error;
    EXPECT_EQ(
        processor_->GetCommandArguments(),
        Concat({Head(),
                {"--rc_source=" + user, "--default_override=1:build=--user"},
                Tail()}));
    // Both spellings of the flag are recorded under the same key.
    EXPECT_EQ(options()->option_sources,
              (std::map<std::string, std::string>{{"strelrc", ""}}));
  }
}

// A candidate that cannot be used is passed over with one warning, and the
// pass goes on: what is not a regular file, and (as root, who can give
// files away) what another user controls.
TEST_F(OptionProcessorTest, CandidatesThatCannotBeUsedAreSkippedWithAWarning) {
  // Removed for the whole test so that a value inherited from the caller cannot change the
  // outcome. It stays removed while Tail is built, so both lists see the same environment.
  ScopedEnv unlisted("QUARN_TRUSTED_DIRS", std::nullopt);
  const std::string depot = tmp_.Join("ws/tools/quarn.rc");
  // Shows that the pass goes on to the next candidate. It becomes source 1 because a skipped file
  // takes no number.
  const std::string beside = tmp_.WriteFile("bin/quarn.quarnrc", "build --b\n");
  struct Row {
    const char* name;
    // An ASSERT inside one of these lambdas leaves only the lambda: the failure is recorded, but
    // the row still runs.
    std::function<void()> make;
    std::string warning;
    bool needs_root;
  };
  const Row rows[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(depot.c_str(), 0600), 0); },
       "WARNING: Ignoring the rc file '" + depot +
           "': it is not a regular file.\n",
       false},
      {"a directory", [&] { tmp_.MakeDir("ws/tools/quarn.rc"); },
       "WARNING: Ignoring the rc file '" + depot +
           "': it is not a regular file.\n",
       false},
      {"another user's file",
       [&] {
         tmp_.WriteFile("ws/tools/quarn.rc", "startup --batch\n");
         ASSERT_EQ(chown(depot.c_str(), 65534, 65534), 0);
       },
       "WARNING: Ignoring the rc file '" + depot +
           "': it cannot be trusted: '" + depot +
           "' owned by uid 65534, group 65534, mode 0644.",
       true},
      {"a file in another user's directory",
       [&] {
         tmp_.WriteFile("ws/tools/quarn.rc", "startup --batch\n");
         // Only the directory changes hands; the file in it keeps its owner. The warning must name
         // the directory.
         ASSERT_EQ(chown(tmp_.Join("ws/tools").c_str(), 65534, 65534), 0);
       },
       "WARNING: Ignoring the rc file '" + depot +
           "': it cannot be trusted: '" + tmp_.Join("ws/tools") +
           "' is owned by uid 65534, group 65534, mode 0755.",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Skips the row and not the test, so the FIFO and directory rows are checked for ordinary
    // users too.
    if (row.needs_root && geteuid() != 0) {
      continue;
    }
    // The row before may have left a FIFO, a directory or a file with another owner under this
    // path, so tools is made anew each time.
    std::filesystem::remove_all(tmp_.Join("ws/tools"));
    tmp_.MakeDir("ws/tools");
    row.make();
    Reset();
    std::string error;
    alarm(60);  // a FIFO that blocked would end the test
    testing::internal::CaptureStderr();
    // The code is kept and checked later, so that the capture is ended and the alarm cancelled
    // before an ASSERT can leave the test.
    const int code = Parse({"build"}, &error);
    const std::string warnings = testing::internal::GetCapturedStderr();
    alarm(0);
    ASSERT_EQ(code, 0) << error;
    // Position 0 means a prefix match, which leaves room for more text on the line. The newline
    // count below then makes sure that this is the only warning.
    EXPECT_EQ(warnings.find(row.warning), 0u) << warnings;
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1)
        << warnings;
    EXPECT_EQ(
        processor_->GetCommandArguments(),
        Concat({Head(),
                {"--rc_source=" + beside, "--default_override=1:build=--b"},
                Tail()}));
  }
}

TEST_F(OptionProcessorTest, CandidatesAreDedupedButNotTheUserRcFile) {
  const std::string depot = tmp_.WriteFile("ws/tools/quarn.rc", "build --d\n");
  tmp_.MakeDir("etc");
  // The system rc file is now the depot file under another name. Of the three ways to reach it,
  // the two candidates collapse into source 1, reported by the depot path, while the file named
  // with --quarnrc is read again as source 2.
  ASSERT_EQ(symlink(depot.c_str(), tmp_.Join("etc/quarn.quarnrc").c_str()), 0);
  std::string error;
  ASSERT_EQ(Parse({"--quarnrc=ws/tools/quarn.rc", "build"}, &error), 0)
      << error;
  EXPECT_EQ(processor_->GetCommandArguments(),
            Concat({Head(),
                    {"--rc_source=" + depot, "--rc_source=" + depot,
                     "--default_override=1:build=--d",
                     "--default_override=2:build=--d"},
                    Tail()}));
}

TEST_F(OptionProcessorTest, DedupeStrelrcPaths) {
  const std::string a = tmp_.WriteFile("a.rc", "");
  const std::string b = tmp_.WriteFile("b.rc", "");
  ASSERT_EQ(symlink(a.c_str(), tmp_.Join("link.rc").c_str()), 0);
  // The first spelling of a file wins and is returned unchanged. "link.rc" and the absolute path
  // of a.rc both lead to "a.rc", and the absolute path of b.rc leads to "./b.rc", so they are
  // dropped, as are empty and missing paths.
  EXPECT_EQ(internal::DedupeStrelrcPaths({"", "a.rc", tmp_.Join("missing.rc"),
                                          "link.rc", a, "./b.rc", b, ""}),
            (Args{"a.rc", "./b.rc"}));
}

TEST_F(OptionProcessorTest, FindUserStrelrc) {
  const std::string home_rc = tmp_.WriteFile("home/.quarnrc", "");
  const std::string rel = tmp_.WriteFile("rel.rc", "");
  // Starts with a value no search returns, so a call that left it alone would be noticed.
  std::string found = "unset";
  std::string error;
  // Named on the command line, relative to the working directory.
  EXPECT_EQ(processor_->FindUserStrelrc("rel.rc", workspace_, &found, &error),
            0);
  EXPECT_EQ(found, rel);
  EXPECT_EQ(processor_->FindUserStrelrc("nope.rc", workspace_, &found, &error),
            2);
  EXPECT_EQ(error, "Error: Unable to read .quarnrc file '" +
                       tmp_.Join("nope.rc") +
                       "': it cannot be opened: No such file or directory.");
  // Not named: the workspace's, else the home directory's.
  EXPECT_EQ(processor_->FindUserStrelrc(nullptr, workspace_, &found, &error),
            0);
  EXPECT_EQ(found, home_rc);
  // From here on both places have a file, and the workspace's must win over the home directory's.
  const std::string ws_rc = tmp_.WriteFile("ws/.quarnrc", "");
  EXPECT_EQ(processor_->FindUserStrelrc(nullptr, workspace_, &found, &error),
            0);
  EXPECT_EQ(found, ws_rc);
  // Without a workspace, ".quarnrc" relative to the working directory.
  const std::string cwd_rc = tmp_.WriteFile(".quarnrc", "");
  EXPECT_EQ(processor_->FindUserStrelrc(nullptr, "", &found, &error), 0);
  // Reported as the relative name, unlike a file named on the command line, which came back as an
  // absolute path above.
  EXPECT_EQ(found, ".quarnrc");
  ASSERT_EQ(unlink(cwd_rc.c_str()), 0);
  EXPECT_EQ(processor_->FindUserStrelrc(nullptr, "", &found, &error), 0);
  EXPECT_EQ(found, home_rc);
  {
    ScopedEnv no_home("HOME", std::nullopt);
    // With no workspace, no file in the working directory and no HOME there is nowhere left to
    // look. That is a success with an empty path, not an error.
    EXPECT_EQ(processor_->FindUserStrelrc(nullptr, "", &found, &error), 0);
    EXPECT_EQ(found, "");
  }
}

// A file the user names is read whatever its kind, bounded in size; one
// the search finds that is not a regular file is skipped with a warning,
// for the next place in the search.
TEST_F(OptionProcessorTest, FindUserStrelrcReadsANamedFileWhateverItsKind) {
  const std::string fifo = tmp_.Join("fifo.rc");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string home_rc = tmp_.Join("home/.quarnrc");
  // The workspace has no .quarnrc in this test, so the searched row gets as far as this FIFO.
  ASSERT_EQ(mkfifo(home_rc.c_str(), 0600), 0);
  tmp_.MakeDir("dir.rc");
  alarm(60);  // a regression fails with SIGALRM instead of hanging
  struct Row {
    const char* named;
    int code;
    std::string found;
    std::string error;
    std::string warnings;
  };
  // /dev/zero never ends, so only the size limit stops the read. /dev/null and a FIFO without a
  // writer give no bytes and count as empty rc files. A directory opens but cannot be read, hence
  // "cannot be read" where a missing file gets "cannot be opened".
  const Row rows[] = {
      // Nobody writes it: it reads as empty instead of blocking.
      {"fifo.rc", 0, fifo, "", ""},
      {"/dev/zero", 2, "",
       "Error: Unable to read .quarnrc file '/dev/zero': it is larger than " +
           std::to_string(kMaxRcFileBytes) + " bytes.",
       ""},
      {"dir.rc", 2, "",
       "Error: Unable to read .quarnrc file '" + tmp_.Join("dir.rc") +
           "': it cannot be read: Is a directory.",
       ""},
      {"/dev/null", 0, "/dev/null", "", ""},
      // The home directory's .quarnrc is a FIFO: there is no user rc file.
      {nullptr, 0, "", "",
       "WARNING: Ignoring the rc file '" + home_rc +
           "': it is not a regular file.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.named ? row.named : "(searched)");
    std::string found;
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        processor_->FindUserStrelrc(row.named, workspace_, &found, &error),
        row.code);
    // An exact match, so a named file must not cause a warning even when it is not a regular one.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.warnings);
    EXPECT_EQ(found, row.found);
    EXPECT_EQ(error, row.error);
  }
  alarm(0);
}

// What the pass parses is what was read once: a FIFO named with --quarnrc
// has nothing more to give to a second read.
TEST_F(OptionProcessorTest, ANamedFifoIsReadOnce) {
  const std::string fifo = tmp_.Join("pipe.rc");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO holds the text, and no writer is left, when the pass opens it:
  // a reader held open here lets the write side open at once, and keeps
  // what was written in the FIFO once the writer has closed. Nothing then
  // depends on when the pass comes, and a second read by the pass would
  // find the end of the file at once.
  const int keeper = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(keeper, 0) << strerror(errno);
  const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0) << strerror(errno);
  const std::string text = "build --piped\n";
  ASSERT_EQ(write(writer, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  // With the writer closed, the pass meets the end of the file right after the text instead of
  // waiting for more.
  ASSERT_EQ(close(writer), 0);
  alarm(60);  // a pass that opened the FIFO blocking would wait for a writer
  std::string error;
  const int code = Parse({"--quarnrc=" + fifo, "build"}, &error);
  alarm(0);
  // Must come after Parse: a FIFO loses its unread bytes when its last descriptor is closed.
  close(keeper);
  ASSERT_EQ(code, 0) << error;
  EXPECT_EQ(
      processor_->GetCommandArguments(),
      Concat({Head(),
              {"--rc_source=" + fifo, "--default_override=1:build=--piped"},
              Tail()}));
}

// A user rc file another user controls is passed over for the next place
// in the search; one the user names stays the user's choice.
TEST_F(OptionProcessorTest, FindUserStrelrcSkipsWhatAnotherUserControls) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving files to another user needs root";
  }
  ScopedEnv unlisted("QUARN_TRUSTED_DIRS", std::nullopt);
  const std::string home_rc = tmp_.WriteFile("home/.quarnrc", "", 0640);
  const std::string ws_rc = tmp_.WriteFile("ws/.quarnrc", "");
  // The workspace's file is looked at first, so giving it away forces the search on to the home
  // directory.
  ASSERT_EQ(chown(ws_rc.c_str(), 65534, 65534), 0);
  std::string found;
  std::string error;
  testing::internal::CaptureStderr();
  EXPECT_EQ(processor_->FindUserStrelrc(nullptr, workspace_, &found, &error),
            0);
  std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(found, home_rc);
  EXPECT_EQ(warnings.find("WARNING: Ignoring the rc file '" + ws_rc + "'"), 0u)
      << warnings;

  // The home directory's, when its directory is another user's.
  ASSERT_EQ(chown(tmp_.Join("home").c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(processor_->FindUserStrelrc(nullptr, workspace_, &found, &error),
            0);
  warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(found, "");
  // Looked for anywhere in the text, because the warning about the workspace's file is printed as
  // well.
  EXPECT_NE(warnings.find("WARNING: Ignoring the rc file '" + home_rc +
                          "': it cannot be trusted: '" + tmp_.Join("home") +
                          "' is owned by uid 65534"),
            std::string::npos)
      << warnings;

  // ws_rc still belongs to the other user, but here it is named and not searched for: it is
  // accepted without a warning.
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      processor_->FindUserStrelrc(ws_rc.c_str(), workspace_, &found, &error),
      0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(found, ws_rc);
}

TEST_F(OptionProcessorTest, FailuresStopThePass) {
  struct Row {
    const char* name;
    std::string depot_rc;
    Args args;
    int code;
    std::string error;
  };
  // The messages show which name is reported. A missing import appears as it was written, with the
  // line and the path of the file importing it, while a missing user rc file appears with its
  // absolute path. With both --strelrc=a and --quarnrc=b given, the error is about a.
  const Row rows[] = {
      {"rc option refused",
       "startup --strelrc=x\n",
       {"build"},
       2,
       "Can't specify --strelrc in the .strelrc file."},
      {"startup check",
       "",
       {"--connect_timeout_secs=0", "build"},
       2,
       "Invalid argument to --connect_timeout_secs: '0'.\n"
       "Must be an integer between 1 and 120.\n"},
      {"import loop",
       "import %workspace%/tools/quarn.rc\n",
       {"build"},
       2,
       "Import loop detected:\n  " + tmp_.Join("ws/tools/quarn.rc") + "\n"},
      {"missing import",
       "build --a\nimport nothere.rc\n",
       {"build"},
       2,
       "Error: Unable to read the rc file 'nothere.rc', imported on line 2 "
       "of '" +
           tmp_.Join("ws/tools/quarn.rc") +
           "': it cannot be opened: No such file or directory."},
      {"unreadable user rc",
       "",
       {"--strelrc=a", "--quarnrc=b", "build"},
       2,
       "Error: Unable to read .quarnrc file '" + tmp_.Join("a") +
           "': it cannot be opened: No such file or directory."},
      {"bad split",
       "",
       {"--output_base"},
       2,
       "Startup option '--output_base' expects a value.\n"
       "Usage: '--output_base=somevalue' or '--output_base somevalue'.\n"
       "  For more info, run 'quarn help startup_options'."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    // Overwrites the depot file of the row before; an empty text leaves a file with nothing in it.
    tmp_.WriteFile("ws/tools/quarn.rc", row.depot_rc);
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Parse(row.args, &error), row.code);
    // The text is not checked, but the capture has to be ended before the next row can start one.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, row.error);
  }
}

TEST_F(OptionProcessorTest, StrelrcIsPreferredOverQuarnrc) {
  const std::string a = tmp_.WriteFile("a.rc", "build --a\n");
  tmp_.WriteFile("b.rc", "build --b\n");
  std::string error;
  ASSERT_EQ(
      Parse({"--quarnrc=b.rc", "--strelrc=a.rc", "--strelrc=b.rc", "build"},
            &error),
      0)
      << error;
  EXPECT_EQ(processor_->GetCommandArguments(),
            Concat({Head(),
                    {"--rc_source=" + a, "--default_override=1:build=--a"},
                    Tail()}));
}

TEST_F(OptionProcessorTest, EnvironmentIsForwardedWhole) {
  ScopedEnv value_with_equals("OPTIONS_TEST_VAR", std::string("a=b=c"));
  std::string error;
  ASSERT_EQ(Parse({"build"}, &error), 0) << error;
  const Args args = processor_->GetCommandArguments();
  // Tail is built from the same environ, so this literal pins down the form by itself: everything
  // after the first '=' belongs to the value.
  EXPECT_NE(std::find(args.begin(), args.end(),
                      "--client_env=OPTIONS_TEST_VAR=a=b=c"),
            args.end());
  // No rc file exists in this test, so nothing may stand between Head and Tail.
  EXPECT_EQ(args, Concat({Head(), Tail()}));
}

}  // namespace
}  // namespace strel
