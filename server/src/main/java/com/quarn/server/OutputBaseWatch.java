// Ends a server whose files are gone. A server is found only through its
// output base: the server directory, its server.pid.txt and its port and
// cookie files. When somebody removes the output base (rm -rf, an expunge
// by hand), removes or replaces the server directory, or a new pid file
// names another process, no client can reach this server again, yet it
// would live on for its whole idle time while the next client starts a
// second one. So once a second the watch looks at the three (one lstat
// each, and a read of the small pid file) and stops the server when any of
// them is no longer what it was when the server published its files.
//
// A pid file that did not name this process at start (a server started by
// hand or by a test, without a client) is not watched; the directories are.
// While this server removes its own output base (clean --expunge) the watch
// stands aside: that command ends the server itself.
package com.quarn.server;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.Objects;
import java.util.logging.Logger;

final class OutputBaseWatch {
  static final long PERIOD_MILLIS = 1000;
  static final String PID_FILE = "server.pid.txt";
  /** Longer than any pid file a client writes. */
  private static final long MAX_PID_FILE_BYTES = 64;

  private final Path base;
  private final Path serverDirectory;
  private final Path pidFile;
  private final long pid;
  private final Object baseKey;
  private final Object serverDirectoryKey;
  private final boolean pidFileNamedUs;

  private OutputBaseWatch(String outputBase, long pid) {
    this.base = Paths.get(outputBase);
    this.serverDirectory = ServerFiles.serverDirectory(outputBase);
    this.pidFile = serverDirectory.resolve(PID_FILE);
    this.pid = pid;
    this.baseKey = identity(base);
    this.serverDirectoryKey = identity(serverDirectory);
    this.pidFileNamedUs = Objects.equals(pidIn(pidFile), pid);
  }

  /** Records the output base of the server with that pid as it is now. */
  static OutputBaseWatch record(String outputBase, long pid) {
    return new OutputBaseWatch(outputBase, pid);
  }

  /** What changed since the record, or null when nothing did. */
  String change() {
    Object b = identity(base);
    if (b == null || !b.equals(baseKey)) {
      return b == null ? "the output base " + base + " is gone"
                       : "the output base " + base + " was replaced";
    }
    Object d = identity(serverDirectory);
    if (d == null || !d.equals(serverDirectoryKey)) {
      return d == null ? "the server directory " + serverDirectory + " is gone"
                       : "the server directory " + serverDirectory
              + " was replaced";
    }
    if (pidFileNamedUs) {
      Long named = pidIn(pidFile);
      if (named == null) {
        return pidFile + " is gone or unreadable";
      }
      if (named != pid) {
        return pidFile + " names pid " + named + ", not this server";
      }
    }
    return null;
  }

  /** Starts the thread that stops the server once change() says so. */
  void start(ServerState state) {
    Thread t = new Thread(() -> {
      while (true) {
        try {
          Thread.sleep(PERIOD_MILLIS);
        } catch (InterruptedException e) {
          return;
        }
        if (state.removingOwnOutputBase()) {
          continue;
        }
        String what = change();
        if (what != null) {
          Logger.getLogger("com.quarn.server")
              .info(what + "; no client can reach this server, exiting");
          state.stop(Cancellation.BY_LOST_FILES);
          return;
        }
      }
    }, "output-base-watch");
    t.setDaemon(true);
    t.start();
  }

  /**
   * The device and inode of the directory the path leads to, or null when
   * it leads to none. A link is followed: what counts is whether a client
   * following the path still reaches this server's files (whether it may
   * trust a link there is the client's judgement, not a reason to exit).
   */
  private static Object identity(Path dir) {
    try {
      BasicFileAttributes a =
          Files.readAttributes(dir, BasicFileAttributes.class);
      return a.isDirectory() ? a.fileKey() : null;
    } catch (IOException e) {
      return null;
    }
  }

  /** The pid the file names, or null when it is missing or malformed. */
  private static Long pidIn(Path file) {
    try {
      if (Files.size(file) > MAX_PID_FILE_BYTES) {
        return null;
      }
      String text =
          new String(Files.readAllBytes(file), StandardCharsets.US_ASCII).trim();
      if (text.isEmpty() || text.length() > 19
          || !text.chars().allMatch(c -> c >= '0' && c <= '9')) {
        return null;
      }
      return Long.parseLong(text);
    } catch (IOException e) {
      return null;
    }
  }
}
