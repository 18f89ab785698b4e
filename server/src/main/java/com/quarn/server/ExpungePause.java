// A hook for tests of what "clean --expunge" does when the output base or
// the way to it changes after it was judged: when the server's environment
// sets QUARN_TEST_EXPUNGE_PAUSE_FILE to a path, the expunge creates that
// file once its checks have passed and waits until the file is gone (at
// most WAIT_MILLIS) before it removes anything. A test swaps what it likes
// meanwhile and then removes the file; no fixed sleep is needed on either
// side.
package com.quarn.server;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Map;
import java.util.concurrent.TimeUnit;

final class ExpungePause {
  static final String VARIABLE = "QUARN_TEST_EXPUNGE_PAUSE_FILE";
  static final long WAIT_MILLIS = 60_000;

  private ExpungePause() {}

  /** Pauses as described above when env names a file; else returns. */
  static void afterChecks(Map<String, String> env) {
    String name = env.get(VARIABLE);
    if (name == null || name.isEmpty()) {
      return;
    }
    Path file = Paths.get(name);
    try {
      Files.createFile(file);
    } catch (IOException e) {
      return;
    }
    long deadline =
        System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(WAIT_MILLIS);
    while (Files.exists(file, LinkOption.NOFOLLOW_LINKS)
        && System.nanoTime() < deadline) {
      try {
        Thread.sleep(10);
      } catch (InterruptedException e) {
        return;
      }
    }
  }
}
