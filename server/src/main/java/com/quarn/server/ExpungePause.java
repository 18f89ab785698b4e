// A hook for tests of what "clean --expunge" does when the output base or
// the way to it changes after it was judged: when the server's environment
// sets QUARN_TEST_EXPUNGE_PAUSE_FILE to a path, the expunge creates that
// file once its checks have passed and waits until the file is gone (at
// most WAIT_MILLIS) before it removes anything. A test swaps what it likes
// meanwhile and then removes the file; no fixed sleep is needed on either
// side.
//
// QUARN_TEST_EXPUNGE_STEP_DIR names a directory for tests of clients that
// arrive while the removal runs: at each of its steps the expunge creates
// a file of the step's name there and waits, in the same way, until the
// test removes it. The steps: "locked" (the output-base lock is taken,
// nothing removed yet), "swept" (everything but the lock file is gone) and
// "lock-removed" (the lock file is gone, the directory not yet).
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
  static final String STEP_VARIABLE = "QUARN_TEST_EXPUNGE_STEP_DIR";
  static final long WAIT_MILLIS = 60_000;

  private ExpungePause() {}

  /** The steps of an expunge, held as described above when env says so. */
  static final class Steps implements HeldOutputBase.Steps {
    private final Path dir;

    private Steps(Path dir) {
      this.dir = dir;
    }

    static Steps fromEnvironment(Map<String, String> env) {
      String name = env.get(STEP_VARIABLE);
      return new Steps(name == null || name.isEmpty() ? null : Paths.get(name));
    }

    void locked() {
      hold("locked");
    }

    @Override
    public void swept() {
      hold("swept");
    }

    @Override
    public void lockRemoved() {
      hold("lock-removed");
    }

    private void hold(String step) {
      if (dir != null) {
        holdOn(dir.resolve(step));
      }
    }
  }

  /** Pauses as described above when env names a file; else returns. */
  static void afterChecks(Map<String, String> env) {
    String name = env.get(VARIABLE);
    if (name == null || name.isEmpty()) {
      return;
    }
    holdOn(Paths.get(name));
  }

  /** Creates file and waits (bounded) until it is gone. */
  private static void holdOn(Path file) {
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
