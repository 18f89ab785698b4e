// Waiting for a file to appear in a directory. A client that starts a
// server waits for the server's port file; polling for it at a fixed
// interval finds a file written at 114 ms only at the next poll, at 200 ms.
// A watch wakes the waiter as soon as an entry is created in the directory
// or renamed into it, so the wait costs no more than the server's own start.
// The Linux implementation (strel_directory_watch_linux.cc) uses inotify;
// where a watch cannot be set up, waiting falls back to sleeping until the
// deadline, that is to polling at the caller's interval.
#ifndef QUARN_SRC_MAIN_CPP_STREL_DIRECTORY_WATCH_H_
#define QUARN_SRC_MAIN_CPP_STREL_DIRECTORY_WATCH_H_

#include <string>

namespace strel {

class DirectoryWatch {
 public:
  // Watches dir from now on; a directory that cannot be watched (missing,
  // no inotify instance left) gives a watch that only sleeps.
  explicit DirectoryWatch(const std::string& dir);
  // Stops watching at once; the descriptor itself, close-on-exec and
  // watching nothing, stays open until the process ends (closing it would
  // wait for the kernel, see strel_directory_watch_linux.cc).
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Returns once an entry was created in the directory, renamed into it or
  // written and closed since the last call (at once when that happened
  // already), or after timeout_ms; true when something changed. Without a
  // watch, sleeps timeout_ms and returns false.
  bool AwaitChange(int timeout_ms);

  // Whether the directory is watched.
  bool watching() const { return fd_ >= 0; }

  // The watch's descriptor, -1 without one; for tests.
  int descriptor() const { return fd_; }

 private:
  int fd_;
  int wd_;
};

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_DIRECTORY_WATCH_H_
