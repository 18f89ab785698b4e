// Tests of the connection to the server against a scripted CommandServer on
// 127.0.0.1: finding and verifying a server, the Run request, copying the
// streamed output, the end-of-command decisions, cancellation through the
// cancel thread, a broken standard output, and shutting a server down. The
// "server process" whose pid the connection verifies and waits for is a real
// forked child that leads its own process group.
#include "src/main/cpp/strel_server.h"

#include <fcntl.h>
#include <ftw.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "src/main/cpp/global_variables.h"
#include "src/main/cpp/option_processor.h"
#include "src/main/cpp/run_response_wire.h"
#include "src/main/cpp/startup_options.h"
#include "src/main/cpp/strel_command_line.h"
#include "src/main/cpp/strel_lock.h"
#include "src/main/cpp/strel_server_grpc.h"
#include "src/main/cpp/strel_server_identity.h"
#include "src/main/cpp/strel_signals.h"
#include "src/main/cpp/util/exit_code.h"
#include "src/main/cpp/util/file.h"
#include "src/main/cpp/util/logging.h"
#include "src/main/cpp/util/strings.h"
#include "src/main/cpp/util/utf8.h"
#include "src/main/cpp/workspace_layout.h"
#include "src/test/cpp/fake_command_server.h"

extern char** environ;

namespace strel {
namespace {

using command_server::RunResponse;
using strel_test::FakeCommandServer;
using Step = FakeCommandServer::Step;

const char kRequestCookie[] = "request-cookie-1";
const char kResponseCookie[] = "response-cookie-2";
const char kWrongCookie[] = "someone-else";
// Set in the environment of a re-executed test binary: the directory for its
// report, and how its standard output and error are to be set up.
const char kReportDirVariable[] = "QUARN_STREL_SERVER_TEST_REPORT_DIR";
const char kOutputModeVariable[] = "QUARN_STREL_SERVER_TEST_OUTPUT";
const char kOutputBaseVariable[] = "QUARN_STREL_SERVER_TEST_OUTPUT_BASE";
const char kStdoutFile[] = "/stdout";
const char kStderrFile[] = "/stderr";
// The file size limit of the size-limited standard output.
constexpr size_t kFileSizeLimit = 64 << 10;

// Hands `response` to `stream` as the client receives one: the bytes of its
// wire form, read by the client's own parser.
CommandStream::Effects TakeAsReceived(CommandStream* stream,
                                      const RunResponse& response) {
  const std::string wire = response.SerializeAsString();
  RunResponseView view;
  EXPECT_TRUE(ParseRunResponse({ByteRun{wire.data(), wire.size()}}, &view));
  return stream->Take(view);
}

std::string ReadWholeFile(const std::string& path) {
  std::string content;
  if (!strel_util::ReadFile(path, &content, 0)) {
    return "<unreadable " + path + ">";
  }
  return content;
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  ASSERT_TRUE(strel_util::WriteFile(content, path, 0644)) << path;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// What a file of the unwritable-output cases holds, with each run of 'x'
// longer than a word written as "[<count> x]" so that a failure stays readable;
// "<none>" when there is no such file.
std::string Abbreviated(const std::string& path) {
  if (!strel_util::PathExists(path)) return "<none>";
  const std::string content = ReadWholeFile(path);
  std::string result;
  size_t i = 0;
  while (i < content.size()) {
    const size_t run_end =
        std::min(content.find_first_not_of('x', i), content.size());
    if (run_end - i > 16) {
      result += "[" + std::to_string(run_end - i) + " x]";
      i = run_end;
    } else {
      result += content[i++];
    }
  }
  return result;
}

// Points descriptor fd at what `mode` names: "file" (a new file at path),
// "full" (/dev/full), "closed-pipe" (a pipe whose reader is closed) or
// "size-limited" (a new file at path; the caller sets the limit).
bool RedirectStream(int fd, const std::string& mode, const std::string& path) {
  int target = -1;
  if (mode == "file" || mode == "size-limited") {
    target = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else if (mode == "full") {
    target = open("/dev/full", O_WRONLY);
  } else if (mode == "closed-pipe") {
    int fds[2];
    if (pipe(fds) != 0) return false;
    close(fds[0]);
    target = fds[1];
  }
  if (target < 0 || dup2(target, fd) != fd) return false;
  close(target);
  return true;
}

// Runs the one test `test_name` of this binary in a new process with the
// given environment and its standard output going to stdout_path; returns
// its wait status. Used where a case needs a process of its own: other
// standard streams, or a memory figure not mixed with the fake server's.
int RunThisTestIn(const std::string& test_name,
                  std::vector<std::string> env_strings,
                  const std::string& stdout_path) {
  std::vector<char*> envp;
  for (std::string& entry : env_strings) {
    envp.push_back(&entry[0]);
  }
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test_name;
  char self[] = "/proc/self/exe";
  char* argv[] = {self, &filter[0], nullptr};

  // The child's own test report would only clutter this run's output.
  int out_fd = open(stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
  if (out_fd < 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    dup2(out_fd, STDOUT_FILENO);
    execve(self, argv, envp.data());
    _exit(127);
  }
  close(out_fd);
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return status;
}

// Polls condition every 10 ms for up to 20 seconds.
bool WaitFor(const std::function<bool()>& condition) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the test's main thread is blocked in a sleep system call. Once the
// Run stream has ended, the only sleep on the client's path is the wait for
// the server process to end.
bool MainThreadIsSleeping() {
  std::string syscall =
      ReadWholeFile("/proc/self/task/" + std::to_string(getpid()) + "/syscall");
  long number = strtol(syscall.c_str(), nullptr, 10);
  return number == SYS_nanosleep || number == SYS_clock_nanosleep;
}

// Whether another process could take the output-base lock right now (a
// process never conflicts with its own record locks, so a child asks).
bool LockIsFreeForAnotherProcess(const std::string& lock_path) {
  pid_t child = fork();
  if (child == 0) {
    int fd = open(lock_path.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 4096;
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child &&
         WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A live process standing in for the server JVM: it leads its own process
// group and ends when Stop() closes its pipe.
class StandInServerProcess {
 public:
  ~StandInServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (write_fd_ >= 0) {
      close(write_fd_);
    }
  }

  bool Start() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      close(fds[1]);
      char byte;
      while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(fds[0]);
    write_fd_ = fds[1];
    if (pid_ < 0) {
      return false;
    }
    setpgid(pid_, pid_);
    return true;
  }

  // Ends the process and reaps it, so that it is gone from /proc.
  void Stop() {
    if (write_fd_ >= 0) {
      close(write_fd_);
      write_fd_ = -1;
    }
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  bool Alive() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int write_fd_ = -1;
};

// Members are public so that the table rows' preparation functions can
// reach them.
class StrelServerTest : public ::testing::Test {
 public:
  void SetUp() override {
    const char* tmp = getenv("TEST_TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") +
                        "/strel_server_test.XXXXXX";
    ASSERT_NE(mkdtemp(&templ[0]), nullptr);
    root_ = templ;
    output_base_ = root_ + "/output_base";
    server_dir_ = strel_util::JoinPath(output_base_, kServerDirectory);
    ASSERT_EQ(mkdir(output_base_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(server_dir_.c_str(), 0700), 0);

    fake_ = std::make_unique<FakeCommandServer>();
    port_ = fake_->Start();
    ASSERT_GT(port_, 0);
    fake_->SetPingAnswer(kResponseCookie, grpc::Status::OK);

    server_process_ = std::make_unique<StandInServerProcess>();
    ASSERT_TRUE(server_process_->Start());
    WriteWholeFile(strel_util::JoinPath(server_dir_, kServerPidFile),
                   std::to_string(server_process_->pid()));
    WriteSystemSpecificProcessIdentifier(server_dir_, server_process_->pid());
    WriteWholeFile(strel_util::JoinPath(server_dir_, kCommandPortFile),
                   "127.0.0.1:" + std::to_string(port_));
    WriteWholeFile(strel_util::JoinPath(server_dir_, kRequestCookieFile),
                   kRequestCookie);
    WriteWholeFile(strel_util::JoinPath(server_dir_, kResponseCookieFile),
                   kResponseCookie);

    saved_globals_ = globals;
    ParseCommandLine({}, {"build", "//x"});
  }

  void TearDown() override {
    fake_.reset();
    server_process_.reset();
    SetDebugLog(false);
    globals = saved_globals_;
    nftw(root_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }

  // A fresh fixture for the next row of a table.
  void Reset() {
    TearDown();
    SetUp();
  }

  // Replaces the process-wide state by one parsed from these startup
  // options and this command (word and arguments), with no rc file read.
  void ParseCommandLine(const std::vector<std::string>& startup,
                        const std::vector<std::string>& command) {
    std::vector<std::string> args = {"quarn", "--nomaster_quarnrc",
                                     "--quarnrc=/dev/null",
                                     "--output_base=" + output_base_};
    args.insert(args.end(), startup.begin(), startup.end());
    args.insert(args.end(), command.begin(), command.end());
    option_processor_ = std::make_unique<OptionProcessor>(
        &layout_, std::make_unique<StartupOptions>("Quarn", &layout_));
    std::string error;
    ASSERT_EQ(option_processor_->ParseOptions(args, "", root_, &error), 0)
        << error;
    globals_ = std::make_unique<GlobalVariables>(option_processor_.get());
    globals_->options = option_processor_->GetParsedStartupOptions();
    globals_->jvm_log_file = strel_util::JoinPath(server_dir_, kJvmOutFile);
    globals = globals_.get();
  }

  std::unique_ptr<GrpcStrelServer> ConnectedClient() {
    auto client = std::make_unique<GrpcStrelServer>(10);
    client->AcquireLock();
    EXPECT_TRUE(client->Connect());
    return client;
  }

  // Runs Communicate and gathers what it wrote.
  struct Outcome {
    unsigned int result;
    std::string out;
    std::string err;
  };
  Outcome RunCommunicate(GrpcStrelServer* client) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    unsigned int result = client->Communicate();
    fflush(stdout);
    Outcome outcome;
    outcome.result = result;
    outcome.err = testing::internal::GetCapturedStderr();
    outcome.out = testing::internal::GetCapturedStdout();
    return outcome;
  }

  // Makes one Run call on the fake with request, without the client's
  // connection object, and returns every response and the final status.
  struct RunCall {
    std::vector<RunResponse> responses;
    grpc::Status status;
  };
  RunCall CallRun(const command_server::RunRequest& request) {
    auto stub = command_server::CommandServer::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                            grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    auto reader = stub->Run(&context, request);
    RunCall call;
    RunResponse response;
    while (reader->Read(&response)) {
      call.responses.push_back(response);
    }
    call.status = reader->Finish();
    return call;
  }

  static Step Send(const std::string& out, const std::string& err,
                   const std::string& id) {
    return FakeCommandServer::Send(
        FakeCommandServer::Response(kResponseCookie, out, err, id));
  }
  static Step SendFinished(int exit_code, bool termination_expected = false) {
    return FakeCommandServer::Send(FakeCommandServer::Finished(
        kResponseCookie, exit_code, termination_expected));
  }

  std::string root_;
  std::string output_base_;
  std::string server_dir_;
  int port_ = 0;
  std::unique_ptr<FakeCommandServer> fake_;
  std::unique_ptr<StandInServerProcess> server_process_;
  WorkspaceLayout layout_;
  std::unique_ptr<OptionProcessor> option_processor_;
  std::unique_ptr<GlobalVariables> globals_;
  GlobalVariables* saved_globals_ = nullptr;
};

TEST_F(StrelServerTest, ConnectAcceptsOnlyAVerifiedAnsweringServer) {
  const std::string trying =
      "CLIENT: Trying to connect to server (timeout: 10 secs)...\n";
  const std::string not_utf8 =
      "CLIENT: Connection to server failed: a cookie is not UTF-8 text\n";
  struct Row {
    const char* name;
    std::function<void(StrelServerTest*)> prepare;
    bool connected;
    size_t pings;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"all files in place", [](StrelServerTest*) {}, true, 1, trying},
      {"no command_port file",
       [](StrelServerTest* t) {
         unlink(
             (strel_util::JoinPath(t->server_dir_, kCommandPortFile)).c_str());
       },
       false, 0, ""},
      {"host given by name",
       [](StrelServerTest* t) {
         WriteWholeFile(strel_util::JoinPath(t->server_dir_, kCommandPortFile),
                        "localhost:" + std::to_string(t->port_));
       },
       false, 0, ""},
      {"address that is not loopback",
       [](StrelServerTest* t) {
         WriteWholeFile(strel_util::JoinPath(t->server_dir_, kCommandPortFile),
                        "127.0.0.2:" + std::to_string(t->port_));
       },
       false, 0, ""},
      {"no request_cookie",
       [](StrelServerTest* t) {
         unlink((strel_util::JoinPath(t->server_dir_, kRequestCookieFile))
                    .c_str());
       },
       false, 0, ""},
      {"no response_cookie",
       [](StrelServerTest* t) {
         unlink((strel_util::JoinPath(t->server_dir_, kResponseCookieFile))
                    .c_str());
       },
       false, 0, ""},
      {"no server.pid.txt",
       [](StrelServerTest* t) {
         unlink((strel_util::JoinPath(t->server_dir_, kServerPidFile)).c_str());
       },
       false, 0, ""},
      {"pid reused by another process",
       [](StrelServerTest* t) {
         WriteWholeFile(
             strel_util::JoinPath(t->server_dir_, kServerStartTimeFile), "1");
       },
       false, 0, ""},
      {"server answers with another cookie",
       [](StrelServerTest* t) {
         t->fake_->SetPingAnswer(kWrongCookie, grpc::Status::OK);
       },
       false, 1, trying + "CLIENT: Connection to server failed: \n"},
      {"server refuses the ping",
       [](StrelServerTest* t) {
         t->fake_->SetPingAnswer(
             kResponseCookie,
             grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad cookie"));
       },
       false, 1, trying + "CLIENT: Connection to server failed: bad cookie\n"},
      {"port followed by a newline",
       [](StrelServerTest* t) {
         WriteWholeFile(strel_util::JoinPath(t->server_dir_, kCommandPortFile),
                        "127.0.0.1:" + std::to_string(t->port_) + "\n");
       },
       true, 1, trying},
      // protobuf neither sends nor accepts such text: never a match.
      {"request cookie not UTF-8",
       [](StrelServerTest* t) {
         WriteWholeFile(
             strel_util::JoinPath(t->server_dir_, kRequestCookieFile),
             "cookie\xff");
       },
       false, 0, not_utf8},
      {"response cookie not UTF-8",
       [](StrelServerTest* t) {
         WriteWholeFile(
             strel_util::JoinPath(t->server_dir_, kResponseCookieFile),
             "\xc3(");
         t->fake_->SetPingAnswer("\xc3(", grpc::Status::OK);
       },
       false, 0, not_utf8},
      {"empty cookies on both sides",
       [](StrelServerTest* t) {
         WriteWholeFile(
             strel_util::JoinPath(t->server_dir_, kRequestCookieFile), "");
         WriteWholeFile(
             strel_util::JoinPath(t->server_dir_, kResponseCookieFile), "");
         t->fake_->SetPingAnswer("", grpc::Status::OK);
       },
       true, 1, trying},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    SetDebugLog(true);
    row.prepare(this);

    GrpcStrelServer client(10);
    testing::internal::CaptureStderr();
    bool connected = client.Connect();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(connected, row.connected);
    EXPECT_EQ(client.Connected(), row.connected);
    EXPECT_EQ(globals->server_pid, row.connected ? server_process_->pid() : -1);
    EXPECT_EQ(err, row.err);
    std::vector<command_server::PingRequest> pings = fake_->ping_requests();
    ASSERT_EQ(pings.size(), row.pings);
    if (!pings.empty()) {
      EXPECT_EQ(pings[0].cookie(), ReadWholeFile(strel_util::JoinPath(
                                       server_dir_, kRequestCookieFile)));
    }
  }
}

TEST_F(StrelServerTest, PingGivesUpAtTheConnectTimeout) {
  fake_->SetPingHangs(true);
  SetDebugLog(true);
  GrpcStrelServer client(1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "CLIENT: Trying to connect to server (timeout: 1 secs)...\n"
            "CLIENT: Connection to server failed: Deadline Exceeded\n");
  EXPECT_FALSE(client.Connected());
}

TEST_F(StrelServerTest, DisconnectForgetsTheServerAndConnectFindsItAgain) {
  std::unique_ptr<GrpcStrelServer> client = ConnectedClient();
  client->Disconnect();
  EXPECT_FALSE(client->Connected());
  EXPECT_TRUE(client->Connect());
  EXPECT_TRUE(client->Connected());
  EXPECT_EQ(fake_->ping_requests().size(), 2u);
}

TEST_F(StrelServerTest, RunRequestCarriesTheCommandAndTheOptions) {
  struct Row {
    const char* name;
    std::vector<std::string> startup;
    std::vector<std::string> command;
    bool block_for_lock;
    std::string invocation_policy;
  };
  const std::vector<Row> rows = {
      {"command with arguments",
       {},
       {"build", "//x", "--keep_going"},
       true,
       ""},
      {"no command word", {}, {}, true, ""},
      {"no blocking, a policy",
       {"--noblock_for_lock", "--invocation_policy=p"},
       {"info"},
       false,
       "p"},
      {"empty policy stays unset",
       {"--invocation_policy="},
       {"info"},
       true,
       ""},
      // Arguments travel as bytes: nothing to check, nothing lost.
      {"arguments that are not UTF-8, a UTF-8 policy",
       {"--invocation_policy=p\xc3\xb3licy"},
       {"build", "//x\xff", "--define=\xfe\xc3("},
       true,
       "p\xc3\xb3licy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    ParseCommandLine(row.startup, row.command);
    std::atomic<bool> lock_free_before_output(false);
    const std::string lock_path = strel_util::JoinPath(output_base_, kLockFile);
    fake_->SetScript({FakeCommandServer::Call([&] {
                        lock_free_before_output = WaitFor([&] {
                          return LockIsFreeForAnotherProcess(lock_path);
                        });
                      }),
                      SendFinished(0)});

    std::unique_ptr<GrpcStrelServer> client = ConnectedClient();
    ASSERT_FALSE(LockIsFreeForAnotherProcess(lock_path));
    Outcome outcome = RunCommunicate(client.get());
    EXPECT_EQ(outcome.result, 0u);
    EXPECT_TRUE(lock_free_before_output);

    std::vector<std::string> expected_args;
    if (!row.command.empty()) {
      expected_args.push_back(row.command[0]);
      AddLoggingArgs(&expected_args);
      std::vector<std::string> command_args =
          option_processor_->GetCommandArguments();
      expected_args.insert(expected_args.end(), command_args.begin(),
                           command_args.end());
      // The command's own arguments come last, unchanged.
      ASSERT_GE(command_args.size(), row.command.size() - 1);
      EXPECT_EQ(
          std::vector<std::string>(
              command_args.end() - (row.command.size() - 1),
              command_args.end()),
          std::vector<std::string>(row.command.begin() + 1, row.command.end()));
    }
    std::vector<command_server::RunRequest> runs = fake_->run_requests();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(
        std::vector<std::string>(runs[0].arg().begin(), runs[0].arg().end()),
        expected_args);
    EXPECT_EQ(runs[0].cookie(), kRequestCookie);
    EXPECT_EQ(runs[0].block_for_lock(), row.block_for_lock);
    EXPECT_EQ(runs[0].client_description(), "pid=" + std::to_string(getpid()));
    EXPECT_EQ(runs[0].invocation_policy(), row.invocation_policy);
  }
}

TEST_F(StrelServerTest, StreamEndDecidesTheResult) {
  const std::string late =
      "\nServer returned messages after reporting exit code\n";
  const std::string no_exit_code =
      "\nServer finished RPC without an explicit exit code (log file: "
      "'LOG')\n\nThe command had started when the server went away; it is "
      "not run again.\n";
  RunResponse wrong_cookie =
      FakeCommandServer::Response(kWrongCookie, "not shown", "", "");
  RunResponse not_finished =
      FakeCommandServer::Response(kResponseCookie, "", "", "");
  not_finished.set_exit_code(5);
  auto out_of_range = [](const std::string& code) {
    return "\nServer reported exit code " + code +
           ", which is outside 0..255; exiting with 37 (internal error)\n";
  };
  struct Row {
    const char* name;
    std::vector<Step> script;
    grpc::Status status;
    const char* abrupt_exit_file;  // nullptr: no file
    std::string out;
    std::string err;
    unsigned int result;
  };
  const std::vector<Row> rows = {
      {"exit code of the finished message",
       {Send("o1", "e1", "id"), Send("o2", "", ""), SendFinished(7)},
       grpc::Status::OK,
       nullptr,
       "o1o2",
       "e1",
       7},
      {"messages after finished are copied, warned about once",
       {Send("", "", "id"), SendFinished(3), Send("late-out", "late-err", ""),
        Send("more", "", "")},
       grpc::Status::OK,
       nullptr,
       "late-outmore",
       late + "late-err",
       3},
      {"a later finished message replaces the exit code",
       {SendFinished(3), SendFinished(4)},
       grpc::Status::OK,
       nullptr,
       "",
       late,
       4},
      {"an exit code without finished does not count",
       {FakeCommandServer::Send(not_finished), SendFinished(0)},
       grpc::Status::OK,
       nullptr,
       "",
       "",
       0},
      {"no finished message, no abrupt-exit file",
       {Send("o", "", "id")},
       grpc::Status::OK,
       nullptr,
       "o",
       no_exit_code,
       strel_util::kInternalError},
      {"no finished message, abrupt-exit file",
       {Send("o", "", "id")},
       grpc::Status::OK,
       "5",
       "o",
       no_exit_code,
       5},
      {"a failed call wins over the finished message",
       {SendFinished(0)},
       grpc::Status(grpc::StatusCode::INTERNAL, "boom"),
       "3",
       "",
       "\nServer terminated abruptly (error code: 13, error message: 'boom', "
       "log file: 'LOG')\n\n",
       3},
      {"wrong response cookie",
       {Send("a", "", "id"), FakeCommandServer::Send(wrong_cookie),
        SendFinished(0)},
       grpc::Status::OK,
       "5",
       "a",
       "\nServer response cookie invalid, exiting\n",
       strel_util::kInternalError},
      // exit() keeps only the low 8 bits: 256 would read as success.
      {"exit code 256",
       {SendFinished(256)},
       grpc::Status::OK,
       nullptr,
       "",
       out_of_range("256"),
       strel_util::kInternalError},
      {"exit code 300",
       {SendFinished(300)},
       grpc::Status::OK,
       nullptr,
       "",
       out_of_range("300"),
       strel_util::kInternalError},
      {"exit code -1",
       {SendFinished(-1)},
       grpc::Status::OK,
       nullptr,
       "",
       out_of_range("-1"),
       strel_util::kInternalError},
      {"lowest exit code",
       {SendFinished(std::numeric_limits<int32_t>::min())},
       grpc::Status::OK,
       nullptr,
       "",
       out_of_range("-2147483648"),
       strel_util::kInternalError},
      {"highest exit code that fits",
       {SendFinished(255)},
       grpc::Status::OK,
       nullptr,
       "",
       "",
       255},
      {"abrupt-exit file outside 0..255",
       {Send("o", "", "id")},
       grpc::Status::OK,
       "256",
       "o",
       no_exit_code + out_of_range("256"),
       strel_util::kInternalError},
      // protobuf refuses to parse such a message: the client must neither
      // take what follows nor wait for a status that never comes.
      {"command id that is not UTF-8",
       {Send("a", "", "id"), Send("b", "", "\xff"), SendFinished(0)},
       grpc::Status::OK,
       "6",
       "a",
       "\nServer response could not be parsed, exiting\n",
       strel_util::kInternalError},
      // A malformed message is the server's fault whatever follows it, the
      // end of the stream included.
      {"last message unparsable",
       {Send("a", "", "id"), Send("b", "", "\xff")},
       grpc::Status::OK,
       "6",
       "a",
       "\nServer response could not be parsed, exiting\n",
       strel_util::kInternalError},
      // A message with no field set travels as zero bytes; its cookie is
      // empty, so it is refused like any other wrong one.
      {"an empty message",
       {Send("a", "", "id"), FakeCommandServer::Send(RunResponse()),
        SendFinished(0)},
       grpc::Status::OK,
       "5",
       "a",
       "\nServer response cookie invalid, exiting\n",
       strel_util::kInternalError},
      {"wrong response cookie after finished",
       {SendFinished(0), FakeCommandServer::Send(wrong_cookie)},
       grpc::Status::OK,
       nullptr,
       "",
       late + "\nServer response cookie invalid, exiting\n",
       strel_util::kInternalError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    fake_->SetScript(row.script);
    fake_->SetRunStatus(row.status);
    const std::string abrupt_file =
        strel_util::JoinPath(output_base_, kAbruptExitFile);
    if (row.abrupt_exit_file != nullptr) {
      WriteWholeFile(abrupt_file, row.abrupt_exit_file);
    }

    std::unique_ptr<GrpcStrelServer> client = ConnectedClient();
    Outcome outcome = RunCommunicate(client.get());
    std::string expected_err = row.err;
    size_t log = expected_err.find("LOG");
    if (log != std::string::npos) {
      expected_err.replace(log, 3, globals->jvm_log_file);
    }
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, expected_err);
    EXPECT_TRUE(fake_->WaitForRunsDone(1));
  }
}

// A command goes to another server only when its server said, with the
// refusal trailer and before any response, that it did not start it. Any
// other end without a finished message is reported as the end of a command
// that started (its id had arrived) or may have started: a server that
// died or closed the connection under it may have run it already.
TEST_F(StrelServerTest,
       OnlyAMarkedRefusalBeforeAnyResponseHandsTheCommandBack) {
  const std::string why = "the server is shutting down";
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, why);
  const std::string abrupt14 =
      "\nServer terminated abruptly (error code: 14, error message: 'the "
      "server is shutting down', log file: 'LOG')\n\n";
  const std::string may_have_started =
      "The command may have started before the server went away; it is not "
      "run again.\n";
  const std::string had_started =
      "The command had started when the server went away; it is not run "
      "again.\n";
  struct Row {
    const char* name;
    std::vector<Step> script;
    grpc::Status status;
    const char* trailer_value;  // nullptr: no refusal trailer
    bool refused;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"marked refusal before any response",
       {},
       unavailable,
       kRefusalNotStarted,
       true,
       "",
       ""},
      {"unavailable without the marker",
       {},
       unavailable,
       nullptr,
       false,
       "",
       abrupt14 + may_have_started},
      {"marker with another value",
       {},
       unavailable,
       "maybe",
       false,
       "",
       abrupt14 + may_have_started},
      {"marker on another status",
       {},
       grpc::Status(grpc::StatusCode::INTERNAL, "boom"),
       kRefusalNotStarted,
       false,
       "",
       "\nServer terminated abruptly (error code: 13, error message: 'boom', "
       "log file: 'LOG')\n\n" +
           may_have_started},
      {"marker after the command id",
       {Send("", "", "id")},
       unavailable,
       kRefusalNotStarted,
       false,
       "",
       abrupt14 + had_started},
      {"unavailable after output",
       {Send("partial", "", "")},
       unavailable,
       nullptr,
       false,
       "partial",
       abrupt14 + may_have_started},
      // What a transport torn down under the call gives: a reset stream.
      {"cancelled before any response",
       {},
       grpc::Status(grpc::StatusCode::CANCELLED, why),
       nullptr,
       false,
       "",
       "\nServer terminated abruptly (error code: 1, error message: 'the "
       "server is shutting down', log file: 'LOG')\n\n" +
           may_have_started},
      {"cancelled after the command id",
       {Send("", "", "id")},
       grpc::Status(grpc::StatusCode::CANCELLED, "reset"),
       nullptr,
       false,
       "",
       "\nServer terminated abruptly (error code: 1, error message: 'reset', "
       "log file: 'LOG')\n\n" +
           had_started},
      {"ended without a finished message",
       {Send("", "", "id")},
       grpc::Status::OK,
       nullptr,
       false,
       "",
       "\nServer finished RPC without an explicit exit code (log file: "
       "'LOG')\n\n" +
           had_started},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    fake_->SetScript(row.script);
    fake_->SetRunStatus(row.status);
    if (row.trailer_value != nullptr) {
      fake_->SetRunTrailer(kRefusalTrailer, row.trailer_value);
    }
    std::unique_ptr<GrpcStrelServer> client = ConnectedClient();
    Outcome outcome = RunCommunicate(client.get());
    std::string expected_err = row.err;
    size_t log = expected_err.find("LOG");
    if (log != std::string::npos) {
      expected_err.replace(log, 3, globals->jvm_log_file);
    }
    EXPECT_EQ(row.refused, client->CommandRefused());
    EXPECT_EQ(!row.refused, client->Connected());
    EXPECT_EQ(row.refused ? why : "", client->Refusal());
    EXPECT_EQ(strel_util::kInternalError, outcome.result);
    EXPECT_EQ(row.out, outcome.out);
    EXPECT_EQ(expected_err, outcome.err);
    EXPECT_TRUE(fake_->WaitForRunsDone(1));
  }
}

// Which ends of a call prove that the server never saw the command: its
// refusal marker, or gRPC's own word that the call went on no connection or
// beyond the server's GOAWAY; and only before any response arrived.
TEST_F(StrelServerTest, RefusedBeforeStartOnlyOnWhatProvesTheCommandUnseen) {
  const grpc::StatusCode kUnavailable = grpc::StatusCode::UNAVAILABLE;
  struct Row {
    const char* name;
    grpc::StatusCode code;
    const char* message;
    bool marked;
    bool responded;
    bool refused;
  };
  const Row rows[] = {
      {"marked", kUnavailable, "the server is shutting down", true, false,
       true},
      {"no connection", kUnavailable,
       "failed to connect to all addresses; last error: UNKNOWN: "
       "ipv4:127.0.0.1:1: Failed to connect to remote host: Connection "
       "refused",
       false, false, true},
      {"beyond the server's GOAWAY", kUnavailable, "GOAWAY received", false,
       false, true},
      {"socket closed", kUnavailable, "Socket closed", false, false, false},
      {"connection reset", kUnavailable, "Connection reset by peer", false,
       false, false},
      {"the text inside another message", kUnavailable,
       "server said: GOAWAY received", false, false, false},
      {"GOAWAY after a response", kUnavailable, "GOAWAY received", false, true,
       false},
      {"marked after a response", kUnavailable, "x", true, true, false},
      {"reset stream", grpc::StatusCode::CANCELLED, "GOAWAY received", false,
       false, false},
      {"marked but OK", grpc::StatusCode::OK, "", true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandStream stream(kResponseCookie);
    if (row.responded) {
      TakeAsReceived(&stream,
                     FakeCommandServer::Response(kResponseCookie, "", "", ""));
    }
    EXPECT_EQ(stream.RefusedBeforeStart(grpc::Status(row.code, row.message),
                                        row.marked),
              row.refused);
  }
}

// A call that found no connection to send its request on never reached a
// server: the server's port closed between the ping and the command. That
// command too goes to the next server.
TEST_F(StrelServerTest, ACommandWithNoConnectionToGoOnIsHandedBack) {
  std::unique_ptr<GrpcStrelServer> client = ConnectedClient();
  fake_->Stop();
  Outcome outcome = RunCommunicate(client.get());
  EXPECT_TRUE(client->CommandRefused()) << outcome.err;
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ("", outcome.out);
  EXPECT_EQ("", outcome.err);
  EXPECT_TRUE(fake_->run_requests().empty());
}

// Whether the client's check of the protocol's string fields agrees with
// protobuf's own: text the check accepts must survive a round trip through
// a string field, text it refuses must be refused by protobuf too. Neither
// the library's complaint about the refused text nor anything else may
// reach standard error.
TEST_F(StrelServerTest, Utf8CheckAgreesWithProtobuf) {
  struct Row {
    const char* name;
    std::string text;
    size_t invalid_at;
  };
  const size_t ok = std::string::npos;
  const std::vector<Row> rows = {
      {"empty", "", ok},
      {"ASCII with a NUL", std::string("a\0b", 3), ok},
      {"two-byte letter", "jos\xc3\xa9", ok},
      {"three-byte snowman", "\xe2\x98\x83", ok},
      {"four-byte emoji", "\xf0\x9f\x98\x80", ok},
      {"last code point U+10FFFF", "\xf4\x8f\xbf\xbf", ok},
      {"just below the surrogates", "\xed\x9f\xbf", ok},
      {"just above the surrogates", "\xee\x80\x80", ok},
      {"lone 0xff", "ab\xff", 2},
      {"lone continuation byte", "a\x80", 1},
      {"overlong two-byte slash", "\xc0\xaf", 0},
      {"overlong two-byte, highest", "\xc1\xbf", 0},
      {"overlong three-byte", "\xe0\x9f\xbf", 0},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0},
      {"surrogate", "x\xed\xa0\x80", 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"lead byte 0xf5", "\xf5\x80\x80\x80", 0},
      {"truncated at the end", "ok\xe2\x98", 2},
      {"truncated before ASCII", "\xc3(", 0},
      {"Latin-1 e acute", "jos\xe9", 3},
  };
  GrpcStrelServer client(10);  // installs the silent log handlers
  testing::internal::CaptureStderr();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(strel_util::FindInvalidUtf8(row.text), row.invalid_at);
    command_server::PingResponse sent;
    sent.set_cookie(row.text);
    command_server::PingResponse received;
    EXPECT_EQ(received.ParseFromString(sent.SerializeAsString()),
              row.invalid_at == ok);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The protocol sets no size limit; the client takes a message far above
// gRPC's default of 4 MiB, and refuses one above its own limit of 64 MiB as
// an abrupt end instead of holding it.
TEST_F(StrelServerTest, LargeMessagesArriveUpToTheClientsLimit) {
  struct Row {
    const char* name;
    size_t size;
    bool delivered;
    unsigned int result;
  };
  const std::vector<Row> rows = {
      {"32 MiB in one message", 32 << 20, true, 0},
      {"64 MiB of output and a cookie in one message", 64 << 20, false,
       strel_util::kInternalError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    fake_->SetScript(
        {Send(std::string(row.size, 'q'), "", "id"), SendFinished(0)});
    std::unique_ptr<GrpcStrelServer> client = ConnectedClient();
    Outcome outcome = RunCommunicate(client.get());
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(outcome.out.size(), row.delivered ? row.size : 0);
    EXPECT_EQ(outcome.out.find_first_not_of('q'), std::string::npos);
    if (row.delivered) {
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(
          outcome.err.rfind("\nServer terminated abruptly (error code: 8,", 0),
          0u)
          << outcome.err;
    }
    EXPECT_TRUE(fake_->WaitForRunsDone(1));
  }
}

// Reads a "Vm...:  <n> kB" line of /proc/self/status, in KiB.
long ProcStatusKib(const char* field) {
  const std::string status = ReadWholeFile("/proc/self/status");
  const size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos
             ? -1
             : strtol(status.c_str() + at + strlen(field) + 1, nullptr, 10);
}

// Runs only in the re-executed binary of PeakMemoryOfOneLargeMessage: the
// client of the parent's server, so that the figure holds only the client.
TEST_F(StrelServerTest, PeakMemoryOfOneLargeMessageChild) {
  const char* dir = getenv(kReportDirVariable);
  const char* base = getenv(kOutputBaseVariable);
  if (dir == nullptr || base == nullptr) {
    GTEST_SKIP() << "runs only inside PeakMemoryOfOneLargeMessage";
  }
  output_base_ = base;
  ParseCommandLine({}, {"build", "//x"});
  std::unique_ptr<GrpcStrelServer> client = ConnectedClient();
  const long rss_before = ProcStatusKib("VmRSS");
  unsigned int result = client->Communicate();
  const long peak = ProcStatusKib("VmHWM");
  WriteWholeFile(std::string(dir) + "/report",
                 "result=" + std::to_string(result) +
                     "\ngrowth_kib=" + std::to_string(peak - rss_before) +
                     "\npeak_kib=" + std::to_string(peak) + "\n");
}

// How much the client's memory grows to pass on one 32 MiB message: the
// message is held whole once, as received, and nothing else may scale with
// it.
TEST_F(StrelServerTest, PeakMemoryOfOneLargeMessage) {
  if (getenv(kReportDirVariable) != nullptr) {
    GTEST_SKIP() << "this is the child's run";
  }
  const size_t size = 32 << 20;
  fake_->SetScript({Send(std::string(size, 'm'), "", "id"), SendFinished(0)});
  std::vector<std::string> env_strings = {
      std::string(kReportDirVariable) + "=" + root_,
      std::string(kOutputBaseVariable) + "=" + output_base_};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    env_strings.push_back(*entry);
  }
  int status = RunThisTestIn("StrelServerTest.PeakMemoryOfOneLargeMessageChild",
                             env_strings, "/dev/null");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string report = ReadWholeFile(root_ + "/report");
  ASSERT_EQ(report.rfind("result=0\ngrowth_kib=", 0), 0u) << report;
  const long growth_kib =
      strtol(report.c_str() + report.find('=', 9) + 1, nullptr, 10);
  const size_t peak_at = report.find("peak_kib=");
  ASSERT_NE(peak_at, std::string::npos) << report;
  const long peak_kib = strtol(report.c_str() + peak_at + 9, nullptr, 10);
  printf("one 32 MiB message: peak memory %ld KiB, %ld KiB above before\n",
         peak_kib, growth_kib);
  RecordProperty("peak_growth_kib", std::to_string(growth_kib));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers keep freed blocks in quarantine; only a plain build's figure
  // says something about the client.
  EXPECT_LT(growth_kib, static_cast<long>(4 * size / 1024));
#endif
}

TEST_F(StrelServerTest, CancelsReachTheServerOncePerRequestWithTheCommandId) {
  GrpcStrelServer* client = nullptr;
  auto cancel = FakeCommandServer::Call([&] { client->Cancel(); });
  struct Row {
    const char* name;
    bool cancel_before_communicate;
    std::vector<Step> script;
    grpc::Status cancel_status;
    std::vector<std::string> cancelled_ids;
    std::string err;
    unsigned int result;
  };
  const std::vector<Row> rows = {
      {"a cancel before the id is held until it arrives",
       false,
       {Send("a", "", ""), cancel, Send("b", "", "cmd-1"),
        FakeCommandServer::WaitForCancels(1), SendFinished(8)},
       grpc::Status::OK,
       {"cmd-1"},
       "",
       8},
      {"two cancels after the id make two calls with the first id",
       false,
       {Send("", "", "cmd-1"), Send("", "", "cmd-2"), cancel,
        FakeCommandServer::WaitForCancels(1), cancel,
        FakeCommandServer::WaitForCancels(2), SendFinished(0)},
       grpc::Status::OK,
       {"cmd-1", "cmd-1"},
       "",
       0},
      {"a cancel before the cancel thread runs is not lost",
       true,
       {Send("", "", "cmd-1"), FakeCommandServer::WaitForCancels(1),
        SendFinished(0)},
       grpc::Status::OK,
       {"cmd-1"},
       "",
       0},
      {"a failed cancel is reported and the command goes on",
       false,
       {Send("", "", "cmd-1"), cancel, FakeCommandServer::WaitForCancels(1),
        Send("after", "", ""), SendFinished(2)},
       grpc::Status(grpc::StatusCode::NOT_FOUND, "no such command"),
       {"cmd-1"},
       "\nCould not interrupt server (no such command)\n\n",
       2},
      {"no id, no cancel call",
       false,
       {cancel, SendFinished(4)},
       grpc::Status::OK,
       {},
       "",
       4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    fake_->SetScript(row.script);
    fake_->SetCancelStatus(row.cancel_status);

    std::unique_ptr<GrpcStrelServer> connected = ConnectedClient();
    client = connected.get();
    if (row.cancel_before_communicate) {
      client->Cancel();
    }
    Outcome outcome = RunCommunicate(client);
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(outcome.err, row.err);
    EXPECT_TRUE(fake_->WaitForRunsDone(1));
    EXPECT_TRUE(fake_->script_completed());

    std::vector<std::string> ids;
    for (const command_server::CancelRequest& request :
         fake_->cancel_requests()) {
      ids.push_back(request.command_id());
      EXPECT_EQ(request.cookie(), kRequestCookie);
    }
    EXPECT_EQ(ids, row.cancelled_ids);
    client = nullptr;
  }
}

// Runs only in the re-executed binary of UnwritableOutputCancelsTheCommand:
// there the process's standard output and error are what the row asks for
// (a pipe whose reader is gone, /dev/full, a file under a size limit, or a
// plain file the parent reads back).
TEST_F(StrelServerTest, UnwritableOutputChild) {
  const char* dir = getenv(kReportDirVariable);
  const char* mode = getenv(kOutputModeVariable);
  if (dir == nullptr || mode == nullptr) {
    GTEST_SKIP() << "runs only inside UnwritableOutputCancelsTheCommand";
  }
  const std::string stdout_mode = strel_util::Split(mode, ',')[0];
  const std::string stderr_mode = strel_util::Split(mode, ',')[1];
  const std::string big(kFileSizeLimit * 2, 'x');
  fake_->SetScript({Send("out1", "err1", "cmd-1"), Send(big, "err2", ""),
                    FakeCommandServer::WaitForCancels(1),
                    Send("out3", "err3", ""), SendFinished(8)});
  std::unique_ptr<GrpcStrelServer> client = ConnectedClient();

  fflush(stdout);
  fflush(stderr);
  setvbuf(stdout, nullptr, _IONBF, 0);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  const int saved_stdout = dup(STDOUT_FILENO);
  const int saved_stderr = dup(STDERR_FILENO);
  ASSERT_TRUE(RedirectStream(STDOUT_FILENO, stdout_mode,
                             std::string(dir) + kStdoutFile));
  ASSERT_TRUE(RedirectStream(STDERR_FILENO, stderr_mode,
                             std::string(dir) + kStderrFile));
  struct rlimit saved_limit;
  getrlimit(RLIMIT_FSIZE, &saved_limit);
  if (stdout_mode == "size-limited") {
    struct rlimit limit = saved_limit;
    limit.rlim_cur = kFileSizeLimit;
    setrlimit(RLIMIT_FSIZE, &limit);
  }

  unsigned int result = client->Communicate();

  setrlimit(RLIMIT_FSIZE, &saved_limit);
  dup2(saved_stdout, STDOUT_FILENO);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stdout);
  close(saved_stderr);
  std::string report = "result=" + std::to_string(result) + "\n";
  for (const command_server::CancelRequest& request :
       fake_->cancel_requests()) {
    report += "cancel=" + request.command_id() + "\n";
  }
  WriteWholeFile(std::string(dir) + "/report", report);
}

TEST_F(StrelServerTest, UnwritableOutputCancelsTheCommand) {
  if (getenv(kReportDirVariable) != nullptr) {
    GTEST_SKIP() << "this is the child's run";
  }
  const std::string big = "[" + std::to_string(kFileSizeLimit * 2) + " x]";
  const std::string big_cut = "[" + std::to_string(kFileSizeLimit - 4) + " x]";
  struct Row {
    const char* name;
    const char* mode;  // standard output, standard error
    std::string out;   // what reached the file standing for standard output
    std::string err;
  };
  const std::vector<Row> rows = {
      // A reader that went away stopped reading on purpose: not reported.
      {"standard output is a pipe without reader", "closed-pipe,file", "<none>",
       "err1err2err3"},
      {"standard output is /dev/full", "full,file", "<none>",
       "err1\nCannot write to standard output (error: 28): No space left on "
       "device; exiting...\n\nerr2err3"},
      // The output stops at the limit: later bytes are not appended either.
      {"standard output reaches the file size limit", "size-limited,file",
       "out1" + big_cut,
       "err1err2\nCannot write to standard output (error: 27): File too "
       "large; exiting...\n\nerr3"},
      {"standard error is /dev/full", "file,full", "out1" + big + "out3",
       "<none>"},
      {"both are /dev/full", "full,full", "<none>", "<none>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    std::vector<std::string> env_strings = {
        std::string(kReportDirVariable) + "=" + root_,
        std::string(kOutputModeVariable) + "=" + row.mode};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      env_strings.push_back(*entry);
    }
    int status = RunThisTestIn("StrelServerTest.UnwritableOutputChild",
                               env_strings, "/dev/null");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Abbreviated(root_ + kStdoutFile), row.out);
    EXPECT_EQ(Abbreviated(root_ + kStderrFile), row.err);
    // The command was cancelled and the stream read to its end, but the
    // result reports the lost output, not the server's 8.
    EXPECT_EQ(ReadWholeFile(root_ + "/report"), "result=36\ncancel=cmd-1\n");
  }
}

TEST_F(StrelServerTest, WaitsForAServerThatSaidItWillExit) {
  fake_->SetScript({Send("bye", "", "cmd-1"), SendFinished(0, true)});
  std::unique_ptr<GrpcStrelServer> client = ConnectedClient();
  std::atomic<bool> stopped(false);
  std::thread stopper([&] {
    fake_->WaitForRunsDone(1);
    WaitFor(MainThreadIsSleeping);
    server_process_->Stop();
    stopped = true;
  });
  Outcome outcome = RunCommunicate(client.get());
  // The process ended only once the client was waiting for it, and
  // Communicate returned only after that.
  EXPECT_TRUE(stopped);
  stopper.join();
  EXPECT_EQ(outcome.result, 0u);
  EXPECT_EQ(outcome.out, "bye");
}

TEST_F(StrelServerTest, DoesNotWaitForAServerThatStays) {
  fake_->SetScript({Send("", "", "cmd-1"), SendFinished(0, false)});
  std::unique_ptr<GrpcStrelServer> client = ConnectedClient();
  Outcome outcome = RunCommunicate(client.get());
  EXPECT_EQ(outcome.result, 0u);
  EXPECT_TRUE(server_process_->Alive());
}

TEST_F(StrelServerTest, KillRunningServerAsksForShutdownAndWaits) {
  std::unique_ptr<GrpcStrelServer> client = ConnectedClient();
  std::atomic<bool> stopped(false);
  std::thread stopper([&] {
    fake_->WaitForRunsDone(1);
    WaitFor(MainThreadIsSleeping);
    server_process_->Stop();
    stopped = true;
  });
  client->KillRunningServer();
  EXPECT_TRUE(stopped);
  stopper.join();
  EXPECT_FALSE(client->Connected());

  std::vector<command_server::RunRequest> runs = fake_->run_requests();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(
      std::vector<std::string>(runs[0].arg().begin(), runs[0].arg().end()),
      std::vector<std::string>{"shutdown"});
  EXPECT_EQ(runs[0].cookie(), kRequestCookie);
  EXPECT_TRUE(runs[0].block_for_lock());
  EXPECT_EQ(runs[0].client_description(),
            "pid=" + std::to_string(getpid()) + " (for shutdown)");
}

TEST_F(StrelServerTest, KillRunningServerWithoutPidDoesNotWait) {
  fake_->SetScript({Send("ignored", "ignored", "cmd-1")});
  std::unique_ptr<GrpcStrelServer> client = ConnectedClient();
  globals->server_pid = 0;
  testing::internal::CaptureStdout();
  client->KillRunningServer();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(fake_->run_requests().size(), 1u);
  EXPECT_TRUE(server_process_->Alive());
}

TEST_F(StrelServerTest, OperationsOutsideTheirPreconditionsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying child runs its own SetUp but never its TearDown; it cleans up
  // first, which the checks below do not depend on.
  GrpcStrelServer client(10);
  EXPECT_DEATH(
      {
        TearDown();
        client.Communicate();
      },
      "Assertion failed: Communicate\\(\\) while not connected");
  EXPECT_DEATH(
      {
        TearDown();
        client.KillRunningServer();
      },
      "Assertion failed: KillRunningServer\\(\\) while not connected");
  std::unique_ptr<GrpcStrelServer> connected = ConnectedClient();
  EXPECT_DEATH(
      {
        TearDown();
        connected->Connect();
      },
      "Assertion failed: Connect\\(\\) while connected");
}

// Every field of a request as one line of text, for a failure to show. The
// messages are built for the lite runtime, which has no text format.
std::string RequestText(const command_server::RunRequest& r) {
  std::string text = "cookie=" + r.cookie() +
                     " block_for_lock=" + (r.block_for_lock() ? "1" : "0") +
                     " client_description=" + r.client_description() +
                     " invocation_policy=" + r.invocation_policy() + " args:";
  for (const std::string& arg : r.arg()) text += " [" + arg + "]";
  return text;
}

// The request a command is sent with, as the server receives it: every
// field compared at once, so a field lost or added shows in the failure.
TEST_F(StrelServerTest, BuiltRequestsArriveWhole) {
  const std::string pid = "pid=" + std::to_string(getpid());
  auto request = [](const std::string& cookie, bool block,
                    const std::string& description,
                    const std::vector<std::string>& args, const char* policy) {
    command_server::RunRequest r;
    r.set_cookie(cookie);
    r.set_block_for_lock(block);
    r.set_client_description(description);
    for (const std::string& arg : args) r.add_arg(arg);
    if (policy != nullptr) r.set_invocation_policy(policy);
    return r;
  };
  struct Row {
    const char* name;
    std::vector<std::string> startup;
    std::function<command_server::RunRequest()> build;
    command_server::RunRequest expected;
  };
  const std::vector<Row> rows = {
      {"words in order",
       {},
       [] {
         return BuildRunRequest(kRequestCookie, *globals->options,
                                {"build", "--x", "//a"});
       },
       request(kRequestCookie, true, pid, {"build", "--x", "//a"}, nullptr)},
      {"no words, no blocking, a policy",
       {"--noblock_for_lock", "--invocation_policy=p"},
       [] { return BuildRunRequest("", *globals->options, {}); },
       request("", false, pid, {}, "p")},
      {"an empty policy is not sent",
       {"--invocation_policy="},
       [] { return BuildRunRequest(kRequestCookie, *globals->options, {"x"}); },
       request(kRequestCookie, true, pid, {"x"}, nullptr)},
      {"words that are not UTF-8 travel as bytes",
       {},
       [] {
         return BuildRunRequest(kRequestCookie, *globals->options,
                                {"\xff", std::string("a\0b", 3)});
       },
       request(kRequestCookie, true, pid, {"\xff", std::string("a\0b", 3)},
               nullptr)},
      {"shutdown carries no policy, but the blocking choice",
       {"--invocation_policy=p", "--noblock_for_lock"},
       [] { return BuildShutdownRequest(kRequestCookie, *globals->options); },
       request(kRequestCookie, false, pid + " (for shutdown)", {"shutdown"},
               nullptr)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    ParseCommandLine(row.startup, {"info"});
    fake_->SetScript({SendFinished(0)});
    EXPECT_TRUE(CallRun(row.build()).status.ok());
    std::vector<command_server::RunRequest> runs = fake_->run_requests();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(RequestText(runs[0]), RequestText(row.expected));
    // The bytes as well: a field the text above does not name differs here.
    EXPECT_EQ(runs[0].SerializeAsString(), row.expected.SerializeAsString());
  }
}

// The words of a command: the command name and the logging arguments come
// first only when there is a command; the user's arguments always end the
// list unchanged.
TEST_F(StrelServerTest, CommandWordsEndWithTheUsersArguments) {
  ParseCommandLine({}, {"build", "//x", "--keep_going"});
  std::vector<std::string> logging;
  AddLoggingArgs(&logging);
  ASSERT_FALSE(logging.empty());
  const std::vector<std::string> words = CommandWords(*option_processor_);
  ASSERT_GE(words.size(), 1 + logging.size() + 2);
  EXPECT_EQ(words[0], "build");
  EXPECT_EQ(std::vector<std::string>(words.begin() + 1,
                                     words.begin() + 1 + logging.size()),
            logging);
  EXPECT_EQ(std::vector<std::string>(words.end() - 2, words.end()),
            (std::vector<std::string>{"//x", "--keep_going"}));

  ParseCommandLine({}, {});
  EXPECT_EQ(CommandWords(*option_processor_),
            option_processor_->GetCommandArguments());
}

// One response at a time, as the fake streams them: what is copied where,
// what is reported, and what the caller is told to do. Each effect is
// written as "<index>:<effect>" so that the whole sequence compares at once.
TEST_F(StrelServerTest, CommandStreamTakesOneResponseAtATime) {
  const std::string late =
      "\nServer returned messages after reporting exit code\n";
  struct Row {
    const char* name;
    std::vector<Step> script;
    std::vector<std::string> effects;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"output of each message, standard output first",
       {Send("o1", "e1", ""), Send("o2", "e2", "")},
       {},
       "o1o2",
       "e1e2"},
      {"the first command id is handed over once",
       {Send("", "", ""), Send("", "", "id-1"), Send("", "", "id-2")},
       {"1:id id-1"},
       "",
       ""},
      {"a wrong cookie abandons the stream and copies nothing of it",
       {Send("a", "", "id-1"),
        FakeCommandServer::Send(
            FakeCommandServer::Response(kWrongCookie, "b", "c", "id-2"))},
       {"0:id id-1", "1:abandon"},
       "a",
       "\nServer response cookie invalid, exiting\n"},
      {"messages after finished are copied, warned about once",
       {SendFinished(3), Send("x", "", ""), Send("y", "z", "")},
       {},
       "xy",
       late + "z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    fake_->SetScript(row.script);
    const RunCall call =
        CallRun(BuildRunRequest(kRequestCookie, *globals->options, {"x"}));
    ASSERT_TRUE(call.status.ok());

    CommandStream stream(kResponseCookie);
    std::vector<std::string> effects;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < call.responses.size(); ++i) {
      const CommandStream::Effects e =
          TakeAsReceived(&stream, call.responses[i]);
      const std::string at = std::to_string(i) + ":";
      if (!e.command_id.empty()) effects.push_back(at + "id " + e.command_id);
      if (e.cancel) effects.push_back(at + "cancel");
      if (e.abandon) {
        effects.push_back(at + "abandon");
        break;
      }
    }
    fflush(stdout);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(effects, row.effects);
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(err, row.err);
  }
}

// Once the call has ended, its status and what the stream said decide the
// client's exit code.
TEST_F(StrelServerTest, CommandStreamFinishDecidesTheExitCode) {
  const std::string no_exit_code =
      "\nServer finished RPC without an explicit exit code (log file: '" +
      globals->jvm_log_file +
      "')\n\nThe command may have started before the server went away; it "
      "is not run again.\n";
  const std::string abrupt =
      "\nServer terminated abruptly (error code: 14, error message: 'gone', "
      "log file: '" +
      globals->jvm_log_file + "')\n\n";
  struct Row {
    const char* name;
    grpc::Status status;
    int finished_exit_code;  // -2: no finished message
    const char* abrupt_exit_file;
    unsigned int result;
    std::string err;
  };
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "gone");
  const std::vector<Row> rows = {
      {"finished", grpc::Status::OK, 7, "5", 7, ""},
      {"finished with the highest code", grpc::Status::OK, 255, nullptr, 255,
       ""},
      {"no finished message, abrupt-exit file", grpc::Status::OK, -2, "5", 5,
       no_exit_code},
      {"no finished message, no file", grpc::Status::OK, -2, nullptr,
       strel_util::kInternalError, no_exit_code},
      {"failed call wins over finished", unavailable, 0, "3", 3, abrupt},
      {"failed call, no file", unavailable, 0, nullptr,
       strel_util::kInternalError, abrupt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string abrupt_file =
        strel_util::JoinPath(output_base_, kAbruptExitFile);
    unlink(abrupt_file.c_str());
    if (row.abrupt_exit_file != nullptr) {
      WriteWholeFile(abrupt_file, row.abrupt_exit_file);
    }
    CommandStream stream(kResponseCookie);
    if (row.finished_exit_code != -2) {
      TakeAsReceived(
          &stream, FakeCommandServer::Finished(kResponseCookie,
                                               row.finished_exit_code, false));
    }
    testing::internal::CaptureStderr();
    const unsigned int result = stream.Finish(row.status, *globals);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    EXPECT_EQ(result, row.result);
  }
}

}  // namespace
}  // namespace strel
