// The client's reports: the exact texts and exit codes of die, pdie,
// PrintError and PrintWarning (scripts and users read them), the debug log,
// the verbose switch, and the levelled log facility with and without a
// handler. Anything that ends the process runs in a forked child.
#include "src/main/cpp/util/logging.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/util/errors.h"
#include "src/main/cpp/util/strings.h"
#include "src/test/cpp/util/util_test_util.h"

namespace strel_util {
namespace {

using strel_test::ChildOutcome;
using strel_test::RunInChild;

// Builds the expected description from strerror instead of a fixed text, so the tests follow the
// wording of the C library they run on. With glibc, 13 gives "(error: 13): Permission denied".
std::string ErrorText(int number) {
  return "(error: " + std::to_string(number) + "): " + strerror(number);
}

// One report to run in a child, with the exit code and the whole of standard error it must leave.
// The expected text is built in the parent, while the report sets its own errno inside the child
// just before the call.
struct ReportCase {
  const char* name;
  std::function<void()> report;
  int exit_code;  // what the child ends with
  std::string err;
};

TEST(ErrorsTest, ReportsWriteTheirExactTextsAndExitCodes) {
  const std::vector<ReportCase> cases = {
      {"die",
       [] { die(kLocalEnvironmentalError, "'%s' is not a directory", "/x"); },
       kLocalEnvironmentalError, "'/x' is not a directory\n"},
      {"die without prefix", [] { die(kBadArgv, "\nbad %d", 7); }, kBadArgv,
       "\nbad 7\n"},
      {"pdie",
       [] {
         errno = 13;
         pdie(kInternalError, "getcwd() failed");
       },
       kInternalError, "Error: getcwd() failed: " + ErrorText(13) + "\n"},
      {"PrintError returns",
       [] {
         errno = ENOENT;
         PrintError("could not read '%s'", "f");
       },
       0, "ERROR: could not read 'f': " + ErrorText(ENOENT) + "\n"},
      {"PrintWarning returns",
       [] { PrintWarning("ignoring LD_PRELOAD in environment."); }, 0,
       "WARNING: ignoring LD_PRELOAD in environment.\n"},
  };
  for (const ReportCase& c : cases) {
    // Capturing by reference works across the fork because the child has its own copy of the
    // parent's memory, the table included.
    const ChildOutcome outcome = RunInChild([&c] {
      c.report();
      // Reached only by reports that return, which is how the PrintError and PrintWarning rows
      // come to expect exit code 0.
      return 0;
    });
    EXPECT_TRUE(outcome.exited) << c.name;
    EXPECT_EQ(c.exit_code, outcome.exit_code) << c.name;
    EXPECT_EQ(c.err, outcome.err) << c.name;
    // Reports belong on standard error alone; a stray line on standard output would mix with what
    // scripts read there.
    EXPECT_EQ("", outcome.out) << c.name;
  }
}

// pdie's description is taken before any writing; the arguments may even
// change errno while they are evaluated without affecting it.
TEST(ErrorsTest, PdieDescribesTheErrnoAtTheCall) {
  const ChildOutcome outcome = RunInChild([] {
    errno = EACCES;
    // Keeps the EACCES text as a string before errno is replaced. The report must then show both:
    // EACCES inside the formatted message and EEXIST as the description pdie adds after it.
    const std::string error = GetLastErrorString();
    errno = EEXIST;
    pdie(kInternalError, "previous %s", error.c_str());
    return 0;
  });
  EXPECT_EQ(kInternalError, outcome.exit_code);
  EXPECT_EQ(
      "Error: previous " + ErrorText(EACCES) + ": " + ErrorText(EEXIST) + "\n",
      outcome.err);
}

// die ends through exit(): atexit handlers run and stdio is flushed.
TEST(ErrorsTest, DieEndsThroughNormalExit) {
  const ChildOutcome outcome = RunInChild([] {
    // Full buffering holds "buffered " in memory until a flush. An end through _exit would lose it
    // and skip the handler, so seeing both texts in order proves that exit() ran.
    setvbuf(stdout, nullptr, _IOFBF, 4096);
    atexit([] { fputs("atexit ran", stdout); });
    fputs("buffered ", stdout);
    die(kLocalEnvironmentalError, "bye");
    return 0;
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(kLocalEnvironmentalError, outcome.exit_code);
  EXPECT_EQ("buffered atexit ran", outcome.out);
}

// A failing standard error does not change the exit code.
TEST(ErrorsTest, DieExitsEvenWhenStderrFails) {
  const ChildOutcome outcome = RunInChild([] {
    // Writes to /dev/full fail with ENOSPC, which makes it a standard error that opens but cannot
    // be written. The 99 shows in the exit code that the setup itself failed.
    if (freopen("/dev/full", "w", stderr) == nullptr) return 99;
    // Without a buffer the write fails while the message is being printed, not later in the flush
    // at exit.
    setvbuf(stderr, nullptr, _IONBF, 0);
    errno = EPERM;
    pdie(kLocalEnvironmentalError, "cannot be written");
    return 0;
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(kLocalEnvironmentalError, outcome.exit_code);
}

TEST(ErrorsTest, GetLastErrorStringLeavesErrnoAlone) {
  errno = ENOTDIR;
  EXPECT_EQ(ErrorText(ENOTDIR), GetLastErrorString());
  EXPECT_EQ(ENOTDIR, errno);
  // Zero is described like any other number, without a special case; "Success" is the text glibc
  // has for it.
  errno = 0;
  EXPECT_EQ("(error: 0): Success", GetLastErrorString());
}

// Every message that describes an errno is built from ErrnoText, so the
// reports of a failure read alike whether the client ends at once (pdie)
// or first cleans up and ends later with the composed report.
TEST(ErrorsTest, OneErrnoFormatterForEveryReport) {
  // Besides common failures the list has 0, which means no error, and 4095, a number Linux does
  // not define, for which strerror falls back to a generic text.
  const std::vector<int> errnos = {0, EACCES, ENOSPC, EFBIG, 4095};
  for (const int err : errnos) {
    // EINTR is not in the list, so an errno overwritten with the number being described would show
    // in the checks below.
    errno = EINTR;
    EXPECT_EQ(ErrorText(err), ErrnoText(err)) << err;
    EXPECT_EQ(EINTR, errno) << "ErrnoText changed errno for " << err;
    EXPECT_EQ("Error: writing 'f': " + ErrorText(err),
              ErrnoReport("writing 'f'", err))
        << err;
    EXPECT_EQ(EINTR, errno) << "ErrnoReport changed errno for " << err;
    const ChildOutcome outcome = RunInChild([err] {
      errno = err;
      pdie(kLocalEnvironmentalError, "writing '%s'", "f");
      return 0;
    });
    EXPECT_EQ(kLocalEnvironmentalError, outcome.exit_code) << err;
    // ErrnoReport returns the text without a line end, and pdie adds one when it prints, hence the
    // "\n" on the expected side.
    EXPECT_EQ(ErrnoReport("writing 'f'", err) + "\n", outcome.err) << err;
  }
}

TEST(DebugLogTest, WritesOnlyWhenEnabledAndFlushesAtOnce) {
  const ChildOutcome outcome = RunInChild([] {
    // Fully buffered and ended by _exit, so only a flush makes text visible.
    static char buffer[4096];
    // The stream keeps using this buffer after setvbuf returns, so it has to outlive the call;
    // being static ensures that.
    setvbuf(stderr, buffer, _IOFBF, sizeof(buffer));
    strel::debug_log("hidden %d", 1);
    strel::SetDebugLog(true);
    strel::debug_log("Debug logging active");
    strel::debug_log("value %d", 2);
    strel::SetDebugLog(false);
    strel::debug_log("hidden again");
    _exit(0);
    // Never reached, since _exit does not return; it gives the lambda its int result type.
    return 0;
  });
  EXPECT_EQ("CLIENT: Debug logging active\nCLIENT: value 2\n", outcome.err);
}

TEST(DebugLogTest, VerboseLoggingFollowsTheEnvironment) {
  const char* saved = getenv("VERBOSE_STREL_CLIENT");
  // Copied because setenv and unsetenv may invalidate the pointer from getenv. Afterwards the
  // pointer itself is only compared with null, to tell an unset variable from an empty one.
  const std::string saved_value = saved != nullptr ? saved : "";
  unsetenv("VERBOSE_STREL_CLIENT");
  EXPECT_FALSE(strel::VerboseLogging());
  // An empty value counts as not set, so the variable needs some text to switch logging on.
  setenv("VERBOSE_STREL_CLIENT", "", 1);
  EXPECT_FALSE(strel::VerboseLogging());
  setenv("VERBOSE_STREL_CLIENT", "1", 1);
  EXPECT_TRUE(strel::VerboseLogging());
  // Puts the variable back as it was, so tests that run later in this process see the original
  // environment. The EXPECT checks above do not leave the function, so a failure still gets here.
  if (saved != nullptr) {
    setenv("VERBOSE_STREL_CLIENT", saved_value.c_str(), 1);
  } else {
    unsetenv("VERBOSE_STREL_CLIENT");
  }
}

TEST(LogLevelTest, NamesTheFourLevels) {
  EXPECT_STREQ("INFO", LogLevelName(LOGLEVEL_INFO));
  EXPECT_STREQ("WARNING", LogLevelName(LOGLEVEL_WARNING));
  // Given by number, which pins ERROR to the value 2 as well as to its name.
  EXPECT_STREQ("ERROR", LogLevelName(static_cast<LogLevel>(2)));
  EXPECT_STREQ("FATAL", LogLevelName(LOGLEVEL_FATAL));
}

TEST(LogLevelTest, OutOfRangeLevelIsAFatalCheck) {
  // One past the last level and one below the first; both must end in the same message.
  for (int level : {4, -1}) {
    const ChildOutcome outcome = RunInChild([level] {
      LogLevelName(static_cast<LogLevel>(level));
      return 0;
    });
    // The failed check ends in abort(), so the child is killed by SIGABRT and has no exit code.
    EXPECT_FALSE(outcome.exited) << level;
    EXPECT_EQ(SIGABRT, outcome.signal) << level;
    const std::string suffix =
        " FATAL: CHECK failed: static_cast<int>(level) < 4: LogLevelName: "
        "level out of range, there are only 4 levels.\n";
    EXPECT_TRUE(ends_with(outcome.err, suffix)) << outcome.err;
    // The start and the end of the message are checked separately so that the line number between
    // them may change. The path is rebuilt from this file's own: "/w/src/test/..." is cut to "/w/"
    // and continued with the path of logging.cc, which works for absolute and relative builds
    // alike.
    EXPECT_TRUE(starts_with(outcome.err,
                            std::string(__FILE__).substr(
                                0, std::string(__FILE__).find("src/test/")) +
                                "src/main/cpp/util/logging.cc:"))
        << outcome.err;
  }
}

TEST(LogMessageTest, WithoutHandlerOnlyFatalPrintsAndAborts) {
  const ChildOutcome outcome = RunInChild([] {
    SetLogHandler(nullptr);
    const std::string file = "a/b";
    // Spelled out instead of using STREL_LOG so that the test chooses the file and line, which
    // gives the fixed "a/b:12" in the expected output.
    internal::LogFinisher() =
        internal::LogMessage(LOGLEVEL_INFO, file, 11).stream() << "quiet";
    internal::LogFinisher() =
        internal::LogMessage(LOGLEVEL_ERROR, file, 11).stream() << "quiet";
    SetLogfileDirectory("/nowhere");
    // Shows that the process went on after the ERROR message and after setting a directory with no
    // handler to receive it.
    fputs("continued\n", stderr);
    internal::LogFinisher() =
        internal::LogMessage(LOGLEVEL_FATAL, file, 12).stream() << "boom";
    return 0;
  });
  EXPECT_EQ(SIGABRT, outcome.signal);
  EXPECT_EQ("continued\na/b:12 FATAL: boom\n", outcome.err);
}

// Holds copies of what a handler was given, to be checked after the handler is gone.
struct Received {
  LogLevel level;
  std::string filename;
  int line;
  std::string message;
};

// Records into variables owned by the test, because SetLogHandler takes ownership of the handler
// and destroys it before the results are read. Those variables must therefore outlive the handler.
class RecordingHandler : public LogHandler {
 public:
  RecordingHandler(std::vector<Received>* received, std::string* directory,
                   bool* destroyed)
      : received_(received), directory_(directory), destroyed_(destroyed) {}
  ~RecordingHandler() override { *destroyed_ = true; }
  void HandleLogMessage(LogLevel level, const std::string& filename, int line,
                        const std::string& message) override {
    received_->push_back({level, filename, line, message});
  }
  void SetOutputDirectory(const std::string& directory) override {
    *directory_ = directory;
  }

 private:
  std::vector<Received>* received_;
  std::string* directory_;
  bool* destroyed_;
};

TEST(LogMessageTest, HandlerReceivesEveryLevelAndStreamedValues) {
  std::vector<Received> received;
  std::string directory;
  bool first_destroyed = false;
  SetLogHandler(std::unique_ptr<LogHandler>(
      new RecordingHandler(&received, &directory, &first_destroyed)));
  // Must stay directly above the log statement, since it computes that statement's line as its own
  // plus one.
  const int line = __LINE__ + 1;
  STREL_LOG(INFO) << "n=" << 42 << ' ' << true << ' ' << 2.5 << ' ' << -7L
                  << ' ' << 3u << ' ' << std::string("s");
  STREL_LOG(FATAL) << "not the end";  // the handler decides; it returns
  // With nothing streamed, a message must still be delivered, with an empty text.
  STREL_LOG(WARNING);
  SetLogfileDirectory("/logs");

  bool second_destroyed = false;
  std::vector<Received> unused;
  // Replacing the handler must destroy the first one. The new one records into a separate vector,
  // so the three messages already received stay as they are.
  SetLogHandler(std::unique_ptr<LogHandler>(
      new RecordingHandler(&unused, &directory, &second_destroyed)));
  EXPECT_TRUE(first_destroyed);
  // Removes the second handler before the locals it points to go out of scope; later log calls
  // would otherwise write through dangling pointers.
  SetLogHandler(nullptr);
  EXPECT_TRUE(second_destroyed);

  // An ASSERT, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(3u, received.size());
  EXPECT_EQ(LOGLEVEL_INFO, received[0].level);
  EXPECT_EQ(__FILE__, received[0].filename);
  EXPECT_EQ(line, received[0].line);
  // The values print as an ostream does by default: true becomes 1, and the suffixes of -7L and 3u
  // leave no trace.
  EXPECT_EQ("n=42 1 2.5 -7 3 s", received[0].message);
  EXPECT_EQ(LOGLEVEL_FATAL, received[1].level);
  EXPECT_EQ("not the end", received[1].message);
  EXPECT_EQ(LOGLEVEL_WARNING, received[2].level);
  EXPECT_EQ("", received[2].message);
  EXPECT_EQ("/logs", directory);
}

}  // namespace
}  // namespace strel_util
