// WriteRunsToStdOutErr under the real conditions of a command's output: a
// pipe whose reader is slow while signals interrupt the writes, a file that
// may grow no further (short writes, then an error), /dev/full, a reader
// that has gone, and more pieces than one system call takes. Each case
// runs in a forked child whose descriptor 1 or 2 is the sink, and the
// bytes that arrived are compared whole.
#include "src/main/cpp/strel_output.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "src/main/cpp/util/file.h"
#include "src/test/cpp/platform_test_util.h"
#include "src/test/temp_dir.h"

namespace strel {
namespace {

using platform_test::ReadWholeFile;

// Bytes of a recognisable pattern, so that a byte written twice, lost or
// out of order shows in the comparison.
std::string Pattern(size_t size, int seed) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + (i * 7 + seed + i / 251) % 26);
  }
  return text;
}

// `text` as runs of the given sizes, cycled; empty runs included.
std::vector<ByteRun> RunsOf(const std::string& text,
                            const std::vector<size_t>& sizes) {
  std::vector<ByteRun> runs;
  size_t at = 0;
  for (size_t i = 0; at < text.size(); ++i) {
    size_t size = sizes[i % sizes.size()];
    if (size > text.size() - at) size = text.size() - at;
    runs.push_back(ByteRun{text.data() + at, size});
    at += size;
  }
  return runs;
}

// What a child reports of one write: its result and errno.
struct Report {
  int result = -1;
  int error = 0;
};

// Runs `prepare` and then the write in a forked child whose descriptor
// `fd` is `sink`; the child's exit status carries the result, a pipe errno.
Report WriteInChild(const std::vector<ByteRun>& runs, bool to_stdout, int sink,
                    const std::function<void()>& prepare) {
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    dup2(sink, to_stdout ? STDOUT_FILENO : STDERR_FILENO);
    prepare();
    const int result = WriteRunsToStdOutErr(runs, to_stdout);
    const int error = errno;
    if (write(report[1], &error, sizeof error) != sizeof error) _exit(100);
    _exit(result);
  }
  close(report[1]);
  Report out;
  if (read(report[0], &out.error, sizeof out.error) != sizeof out.error) {
    out.error = -1;
  }
  close(report[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  out.result = WEXITSTATUS(status);
  return out;
}

void Nothing() {}

void OnAlarm(int) {}

// Interrupts the child every 200 us with a handler that does not restart
// system calls, so its writes to a full pipe return early or fail with
// EINTR, and ignores SIGPIPE as the client's signal handling does.
void InterruptOften() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnAlarm;
  action.sa_flags = 0;
  sigaction(SIGALRM, &action, nullptr);
  struct itimerval every = {{0, 200}, {0, 200}};
  setitimer(ITIMER_REAL, &every, nullptr);
}

std::string ReadAll(int fd, bool slowly) {
  std::string got;
  char buffer[4096];
  while (true) {
    if (slowly) usleep(50);
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buffer, static_cast<size_t>(n));
  }
}

// Every byte arrives once and in order: through a pipe read slowly while
// signals break the writes into pieces, to standard output and to
// standard error, with more runs than one writev takes.
TEST(StrelOutputTest, EveryByteArrivesOnceInOrderDespiteInterruptions) {
  struct Row {
    const char* name;
    size_t size;
    std::vector<size_t> run_sizes;
    bool to_stdout;
  };
  const std::vector<Row> rows = {
      {"one run", 3 << 20, {3 << 20}, true},
      {"runs of odd sizes with empty ones",
       2 << 20,
       {8191, 0, 65536, 1, 0},
       true},
      {"more runs than one system call takes", 1 << 20, {100}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = Pattern(row.size, 3);
    const std::vector<ByteRun> runs = RunsOf(text, row.run_sizes);
    int through[2];
    ASSERT_EQ(pipe(through), 0);
    std::string got;
    const pid_t reader = fork();
    if (reader == 0) {
      close(through[1]);
      const std::string all = ReadAll(through[0], true);
      _exit(all == text ? 0 : 1);
    }
    close(through[0]);
    const Report report =
        WriteInChild(runs, row.to_stdout, through[1], InterruptOften);
    close(through[1]);
    int status = 0;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    EXPECT_EQ(report.result, strel_util::WRITE_OK);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the reader did not get exactly the bytes written";
  }
}

// Where the bytes cannot all be written, the result says why, and what
// reached the sink is an exact prefix of what was to be written.
TEST(StrelOutputTest, AFailedWriteLeavesAnExactPrefixAndSaysWhy) {
  quarn_test::TempDir dir;
  const std::string text = Pattern(300000, 5);
  const std::vector<ByteRun> runs = RunsOf(text, {70000, 4096, 1});
  {
    SCOPED_TRACE("a file that may grow only to 100000 bytes");
    const std::string path = dir.path() + "/limited";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const Report report = WriteInChild(runs, true, fd, [] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {100000, 100000};
      setrlimit(RLIMIT_FSIZE, &limit);
    });
    close(fd);
    EXPECT_EQ(report.result, strel_util::WRITE_OTHER_ERROR);
    EXPECT_EQ(report.error, EFBIG);
    EXPECT_EQ(ReadWholeFile(path), text.substr(0, 100000));
  }
  {
    SCOPED_TRACE("/dev/full");
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    const Report report = WriteInChild(runs, false, fd, Nothing);
    close(fd);
    EXPECT_EQ(report.result, strel_util::WRITE_OTHER_ERROR);
    EXPECT_EQ(report.error, ENOSPC);
  }
  {
    SCOPED_TRACE("a pipe whose reader has gone");
    int through[2];
    ASSERT_EQ(pipe(through), 0);
    close(through[0]);
    const Report report =
        WriteInChild(runs, true, through[1], [] { signal(SIGPIPE, SIG_IGN); });
    close(through[1]);
    EXPECT_EQ(report.result, strel_util::WRITE_BROKEN_PIPE);
    EXPECT_EQ(report.error, EPIPE);
  }
}

// What the process printed through stdio before, still buffered, comes
// out first; nothing to write writes nothing.
TEST(StrelOutputTest, BufferedTextGoesFirstAndNothingWritesNothing) {
  quarn_test::TempDir dir;
  const std::string path = dir.path() + "/out";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string text = "the command's output\n";
  const Report report = WriteInChild(RunsOf(text, {5}), true, fd, [] {
    WriteRunsToStdOutErr({}, true);
    WriteRunsToStdOutErr({ByteRun{"", 0}}, true);
    setvbuf(stdout, nullptr, _IOFBF, 4096);
    fputs("the client's line\n", stdout);
  });
  close(fd);
  EXPECT_EQ(report.result, strel_util::WRITE_OK);
  EXPECT_EQ(ReadWholeFile(path), "the client's line\n" + text);
}

}  // namespace
}  // namespace strel
