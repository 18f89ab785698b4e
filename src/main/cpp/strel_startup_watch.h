// What the client learns about a server it has just started and that never
// became ready: how it ended, and how much room the output base had for
// its log. The server is a grandchild of the client (it is started by a
// double fork), so normally the client could never reap it and learn its
// exit status; while it waits for the server, the client therefore makes
// itself the reaper of its orphaned descendants. Implemented in
// strel_startup_watch_linux.cc.
//
// Covered by src/test/cpp/strel_startup_watch_test.cc.
#ifndef QUARN_SRC_MAIN_CPP_STREL_STARTUP_WATCH_H_
#define QUARN_SRC_MAIN_CPP_STREL_STARTUP_WATCH_H_

#include <cstdint>
#include <string>

namespace strel {

// Makes the client (on) the parent of the processes its children leave
// behind, or stops that (off): a daemon started meanwhile becomes the
// client's child and can be reaped. Returns false when the host does not
// allow it; the client then simply knows less.
bool AdoptOrphanedDescendants(bool on);

// Reaps the ended process pid, a child of the client, waiting at most
// wait_ms for it to end. Returns true with *how describing the end ("exited
// with status 1", "was killed by signal 9 (Killed)"); false when pid is no
// ended child of the client within that time.
bool ReapEndedChild(int pid, int wait_ms, std::string* how);

// The bytes free to the user on the file system that holds path; false,
// with errno, when the host cannot tell.
bool FreeBytesOnFileSystemOf(const std::string& path, uint64_t* free_bytes);

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_STREL_STARTUP_WATCH_H_
