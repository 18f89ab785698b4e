// Tests of the signal handler as the user sees it, in a forked "client":
// interrupts and terminations become cancel requests, the third interrupt
// kills the server's group, SIGQUIT reaches the server, a broken pipe is
// re-raised at the end; and the handler-safe printf.
#include "src/main/cpp/strel_signals.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/platform_test_util.h"

// Every allocation of the process goes through here, so a test can see one
// made where none may be: inside the signal handler. The handler may run
// while another thread holds the allocator's lock, and an allocation there
// would wait for ever. A sanitizer brings its own allocator, which this
// must not bypass; there the check is left out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARN_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARN_OWN_ALLOCATOR 1
#endif
#endif
static volatile sig_atomic_t allocation_forbidden = 0;
#ifndef QUARN_OWN_ALLOCATOR
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size) {
  if (allocation_forbidden) {
    const char marker[] = "<allocation in the handler>\n";
    ssize_t ignored = write(STDERR_FILENO, marker, sizeof(marker) - 1);
    (void)ignored;
  }
  return __libc_malloc(size);
}
#endif

namespace strel {
namespace {

using platform_test::ExitCode;
using platform_test::ForkedChild;
using platform_test::Notice;
using platform_test::PauseForever;
using platform_test::ProcessGone;
using platform_test::StatFieldsAfterName;
using platform_test::TempDir;
using platform_test::TermSignal;
using platform_test::WaitFor;
using platform_test::WriteWholeFile;

// The "client": a child that installs the handler with a process-wide state
// naming server_pid, reports "ready" and then waits for signals. Each cancel
// request shows as "<cancel>" on its stderr.
class SignalTest : public ::testing::Test {
 protected:
  static void WriteCancelMarker() {
    const char marker[] = "<cancel>\n";
    ssize_t ignored = write(STDERR_FILENO, marker, sizeof(marker) - 1);
    (void)ignored;
  }

  // With forbid_allocation, the client reports any allocation made once it
  // waits for signals, which only the handler then runs.
  std::unique_ptr<ForkedChild> StartClient(pid_t server_pid,
                                           bool forbid_allocation = false) {
    const std::string output_base = dir_.path();
    auto client = std::make_unique<ForkedChild>([=]() {
      WorkspaceLayout layout;
      StartupOptions options(&layout);
      options.output_base = output_base;
      GlobalVariables state(nullptr);
      state.options = &options;
      state.server_pid = server_pid;
      state.jvm_log_file = output_base + "/server/jvm.out";
      globals = &state;
      SignalHandler::Get().Install(&state, WriteCancelMarker);
      allocation_forbidden = forbid_allocation;
      SigPrintf("ready\n");
      return PauseForever();
    });
    EXPECT_TRUE(client->WaitForStderr("ready\n"));
    return client;
  }

  // Sends signum to the client and waits until its stderr has grown to
  // expected.
  void SignalAndExpect(ForkedChild* client, int signum,
                       const std::string& expected) {
    ASSERT_EQ(0, kill(client->pid(), signum));
    EXPECT_TRUE(WaitFor([&]() { return client->Stderr() == expected; }))
        << "got: " << client->Stderr();
  }

  void SetUp() override {
    ASSERT_EQ(0, mkdir(dir_.Join("server").c_str(), 0700));
  }

  TempDir dir_;
};

const char kInterruptLines[] =
    "\nQuarn caught interrupt signal; shutting down.\n\n<cancel>\n";

// The third interrupt kills the server's whole group, and does nothing a
// signal handler must not: it allocates nothing, so it cannot hang on the
// allocator's lock that another thread may hold.
TEST_F(SignalTest, ThirdInterruptKillsTheServerGroupAndExitsWith1) {
  ForkedChild server([]() {
    setsid();
    // A process of the server's group, as a program the server runs is.
    if (fork() == 0) return PauseForever();
    return PauseForever();
  });
  ASSERT_TRUE(WaitFor([&]() {
    const auto fields = StatFieldsAfterName(server.pid());
    return fields.size() > 19 && fields[3] == std::to_string(server.pid());
  }));
  WriteWholeFile(dir_.Join("server/server.starttime"),
                 StatFieldsAfterName(server.pid())[19]);

  auto client = StartClient(server.pid(), true);
  std::string expected = "ready\n";
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  EXPECT_FALSE(ProcessGone(server.pid()));

  ASSERT_EQ(0, kill(client->pid(), SIGINT));
  EXPECT_EQ(1, ExitCode(client->Wait()));
  EXPECT_EQ(expected + "\nQuarn caught third interrupt signal; killed.\n\n",
            client->Stderr());
  EXPECT_EQ(SIGKILL, TermSignal(server.Wait()));
  // Nothing of the group is left: signalling it finds no process.
  EXPECT_TRUE(WaitFor([&]() { return killpg(server.pid(), 0) == -1; }));
}

// A pid that no longer names the server it named when the handler was
// installed is not signalled: by the third interrupt it may be anybody's.
TEST_F(SignalTest, ThirdInterruptSparesAProcessThatIsNoLongerTheServer) {
  ForkedChild server([]() {
    setsid();
    return PauseForever();
  });
  ASSERT_TRUE(WaitFor([&]() {
    const auto fields = StatFieldsAfterName(server.pid());
    return fields.size() > 19 && fields[3] == std::to_string(server.pid());
  }));
  // Another start time on record: the process is not the recorded server.
  WriteWholeFile(dir_.Join("server/server.starttime"), "1");

  auto client = StartClient(server.pid(), true);
  std::string expected = "ready\n";
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  ASSERT_EQ(0, kill(client->pid(), SIGINT));
  EXPECT_EQ(1, ExitCode(client->Wait()));
  EXPECT_EQ(std::string::npos, client->Stderr().find("<allocation"))
      << client->Stderr();
  EXPECT_FALSE(ProcessGone(server.pid()));
}

TEST_F(SignalTest, ThirdInterruptWithoutServerOnlyExits) {
  auto client = StartClient(-1);
  std::string expected = "ready\n";
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  ASSERT_EQ(0, kill(client->pid(), SIGINT));
  EXPECT_EQ(1, ExitCode(client->Wait()));
  EXPECT_EQ(expected + "\nQuarn caught third interrupt signal; killed.\n\n",
            client->Stderr());
}

TEST_F(SignalTest, TerminateOnlyAsksForCancelEveryTime) {
  ForkedChild server(PauseForever);
  auto client = StartClient(server.pid());
  const std::string lines =
      "\nQuarn caught terminate signal; shutting down.\n\n<cancel>\n";
  std::string expected = "ready\n";
  for (int i = 0; i < 3; ++i) {
    expected += lines;
    SignalAndExpect(client.get(), SIGTERM, expected);
  }
  // An interrupt after them is still the first one.
  expected += kInterruptLines;
  SignalAndExpect(client.get(), SIGINT, expected);
  EXPECT_FALSE(ProcessGone(client->pid()));
  EXPECT_FALSE(ProcessGone(server.pid()));
}

TEST_F(SignalTest, QuitIsForwardedToTheServer) {
  Notice handler_installed;
  Notice quit_received;
  ForkedChild server([&]() {
    static Notice* notice = &quit_received;
    signal(SIGQUIT, [](int) { notice->Give(); });
    handler_installed.Give();
    return PauseForever();
  });
  ASSERT_TRUE(handler_installed.Take());
  auto client = StartClient(server.pid());
  SignalAndExpect(client.get(), SIGQUIT,
                  "ready\n\nSending SIGQUIT to JVM process " +
                      std::to_string(server.pid()) + " (see " + dir_.path() +
                      "/server/jvm.out).\n\n");
  EXPECT_TRUE(quit_received.Take());
  EXPECT_FALSE(ProcessGone(client->pid()));
  EXPECT_FALSE(ProcessGone(server.pid()));
}

// A broken output pipe is noted, the run goes on, and the client then dies
// of SIGPIPE itself instead of exiting with the code it was given.
TEST_F(SignalTest, BrokenPipeIsReRaisedAtTheEnd) {
  ForkedChild client([]() {
    GlobalVariables state(nullptr);
    SignalHandler::Get().Install(&state, WriteCancelMarker);
    int fds[2];
    if (pipe(fds) != 0) return 1;
    close(fds[0]);
    const bool broken = write(fds[1], "x", 1) == -1 && errno == EPIPE;
    SigPrintf("write %s\n", broken ? "broke" : "worked");
    SignalHandler::Get().PropagateSignalOrExit(36);
    return 0;
  });
  EXPECT_EQ(SIGPIPE, TermSignal(client.Wait()));
  EXPECT_EQ("write broke\n", client.Stderr());
}

TEST_F(SignalTest, WithoutSignalTheGivenCodeIsTheExitCode) {
  ForkedChild client([]() {
    GlobalVariables state(nullptr);
    SignalHandler::Get().Install(&state, WriteCancelMarker);
    SignalHandler::Get().PropagateSignalOrExit(42);
    return 0;
  });
  EXPECT_EQ(42, ExitCode(client.Wait()));
}

TEST(SigPrintfTest, CutsLongMessagesTo1023Bytes) {
  ForkedChild child([]() {
    const std::string long_text(2000, 'q');
    SigPrintf("%s", long_text.c_str());
    SigPrintf("|%d|%s|\n", 42, "end");
    return 0;
  });
  child.Wait();
  EXPECT_EQ(std::string(1023, 'q') + "|42|end|\n", child.Stderr());
}

}  // namespace
}  // namespace strel
