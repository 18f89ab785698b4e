// Tests of the server directory watch on a real directory: a file renamed
// into place wakes the waiter, and a watch that ends stops watching at once
// while its descriptor, close-on-exec and watching nothing, is left for the
// process's exit (closing an inotify instance waits for the kernel; the
// time that costs belongs to bench/, not here).
#include "src/main/cpp/strel_directory_watch.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "src/test/temp_dir.h"

namespace strel {
namespace {

// How many marks the inotify instance behind fd holds, from the kernel's
// own account of the descriptor; -1 when it cannot be read.
int WatchesOf(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  if (!info) return -1;
  int watches = 0;
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("inotify wd:", 0) == 0) ++watches;
  }
  return watches;
}

bool WriteThenRename(const std::string& dir, const std::string& name) {
  const std::string temporary = dir + "/." + name + ".tmp";
  {
    std::ofstream out(temporary);
    out << "127.0.0.1:1";
    if (!out) return false;
  }
  return rename(temporary.c_str(), (dir + "/" + name).c_str()) == 0;
}

TEST(DirectoryWatchTest, FileRenamedIntoPlaceWakesTheWaiter) {
  quarn_test::TempDir dir;
  DirectoryWatch watch(dir.path());
  ASSERT_TRUE(watch.watching());
  EXPECT_FALSE(watch.AwaitChange(0)) << "nothing happened yet";
  ASSERT_TRUE(WriteThenRename(dir.path(), "command_port"));
  // A generous bound: a watch that missed the file sleeps out all of it.
  EXPECT_TRUE(watch.AwaitChange(60 * 1000));
  EXPECT_FALSE(watch.AwaitChange(0)) << "events are drained once seen";
}

TEST(DirectoryWatchTest, EndedWatchWatchesNothingAndStaysCloseOnExec) {
  quarn_test::TempDir dir;
  int fd = -1;
  {
    DirectoryWatch watch(dir.path());
    ASSERT_TRUE(watch.watching());
    fd = watch.descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WatchesOf(fd), 1);
  }
  // The mark is gone with the watch, so nothing more is queued on it.
  EXPECT_EQ(WatchesOf(fd), 0);
  ASSERT_TRUE(WriteThenRename(dir.path(), "command_port"));
  // The kernel's word that the mark went (IN_IGNORED) is all that is queued.
  alignas(struct inotify_event) char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  for (ssize_t at = 0; at < n;) {
    const auto* event =
        reinterpret_cast<const struct inotify_event*>(buffer + at);
    EXPECT_EQ(event->mask, static_cast<uint32_t>(IN_IGNORED))
        << "an event after the watch ended";
    at += static_cast<ssize_t>(sizeof *event + event->len);
  }
  EXPECT_LT(read(fd, buffer, sizeof buffer), 0);
  const int flags = fcntl(fd, F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  close(fd);
}

TEST(DirectoryWatchTest, MissingDirectoryGivesAWatchThatOnlySleeps) {
  quarn_test::TempDir dir;
  DirectoryWatch watch(dir.Join("missing"));
  EXPECT_FALSE(watch.watching());
  EXPECT_EQ(watch.descriptor(), -1);
  EXPECT_FALSE(watch.AwaitChange(1));
}

}  // namespace
}  // namespace strel
