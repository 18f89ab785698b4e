// Gathering writes of a command's output (see strel_output.h).
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "src/main/cpp/strel_output.h"
#include "src/main/cpp/util/file.h"

namespace strel {

namespace {

// At most this many runs go into one writev; a large message may have
// more pieces than the system takes at once.
constexpr size_t kRunsPerWrite = IOV_MAX < 1024 ? IOV_MAX : 1024;

}  // namespace

int WriteRunsToStdOutErr(const std::vector<ByteRun>& runs, bool to_stdout) {
  // What the client printed through stdio must come out first. The
  // client's streams are unbuffered, so this finds nothing to flush.
  if (fflush(to_stdout ? stdout : stderr) != 0) {
    return errno == EPIPE ? strel_util::WRITE_BROKEN_PIPE
                          : strel_util::WRITE_OTHER_ERROR;
  }
  const int fd = to_stdout ? STDOUT_FILENO : STDERR_FILENO;
  struct iovec iov[kRunsPerWrite];
  size_t next = 0;    // the first run not yet written whole
  size_t offset = 0;  // what of it was written
  while (true) {
    size_t count = 0;
    for (size_t i = next; i < runs.size() && count < kRunsPerWrite; ++i) {
      const size_t skip = i == next ? offset : 0;
      if (runs[i].size == skip) continue;
      iov[count].iov_base = const_cast<char*>(runs[i].data + skip);
      iov[count].iov_len = runs[i].size - skip;
      ++count;
    }
    if (count == 0) return strel_util::WRITE_OK;
    const ssize_t written = writev(fd, iov, static_cast<int>(count));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      return errno == EPIPE ? strel_util::WRITE_BROKEN_PIPE
                            : strel_util::WRITE_OTHER_ERROR;
    }
    size_t left = static_cast<size_t>(written);
    while (left > 0) {
      const size_t rest = runs[next].size - offset;
      if (left < rest) {
        offset += left;
        left = 0;
      } else {
        left -= rest;
        ++next;
        offset = 0;
      }
    }
  }
}

}  // namespace strel
