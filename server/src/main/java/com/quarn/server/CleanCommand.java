// "clean [--expunge]". This server keeps no build outputs, so a plain clean
// has nothing to remove. "clean --expunge" removes the whole output base and
// stops the server, so that a user can reclaim the space of a workspace that
// is gone.
//
// Removing a directory tree on a user's word is dangerous, so two guards
// come first. The directory must look like an output base: a real directory
// (not a symbolic link) owned by this user, holding the client's lock file
// and nothing but the names the client and this server put there. A
// mistyped --output_base (a home directory, say) is refused with nothing
// touched. And removal goes through directory handles that never follow a
// symbolic link: the `install` link and any link found inside are removed
// as links, and what they point to is left alone, even if a directory is
// swapped for a link while the removal runs. The output base is held open
// from the first check to the last removal (HeldOutputBase), so what is
// removed is what was judged. Heap dumps the JVM was told to write there
// (*.hprof) count as its own content.
//
// In server mode the other running commands are cancelled first, with a
// line that tells their clients why, and waited for (not those that come
// after), and the output-base lock is held while
// removing, so that a client arriving meanwhile waits instead of setting up
// in a half-removed directory; the lock file is removed last
// (HeldOutputBase says why).
package com.quarn.server;

import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;

final class CleanCommand {
  static final String DETAILS =
      "This server keeps no build outputs, so \"clean\" alone removes nothing.\n"
      + "\"clean --expunge\" stops the server and removes its whole output base\n"
      + "(server files, logs, the install link; never what a link points to).\n"
      + "It refuses a directory that does not look like an output base.";

  /** Exit code when the output base cannot be removed. */
  static final int EXIT_ENVIRONMENT = CommandContext.EXIT_LOCAL_ENVIRONMENT;
  /** How long the other commands get to end before the removal starts. */
  private static final long OTHERS_GRACE_MILLIS = 10_000;
  /**
   * How long the removal waits for the output-base lock. A client holds it
   * while it sets up in the output base, at most as long as it waits for a
   * new server to start (120 s); removing the base under such a client left
   * it failing half-way ("failed to create installation symlink"), so the
   * removal waits that long before it goes ahead without the lock.
   */
  private static final long LOCK_GRACE_MILLIS = 120_000;

  private CleanCommand() {}

  static int run(CommandContext c) throws UsageException {
    List<String> args = c.request.ownArgs;
    if (args.isEmpty()) {
      return 0;
    }
    if (args.size() != 1 || !args.get(0).equals("--expunge")) {
      throw new UsageException("usage: clean [--expunge]");
    }
    Path base = Paths.get(c.options.outputBase);
    try (HeldOutputBase held = HeldOutputBase.open(base)) {
      if (held.refusal() != null) {
        return c.fail(EXIT_ENVIRONMENT, "clean --expunge: '" + base
                + "' does not look like an output base (" + held.refusal()
                + "); nothing was removed.");
      }
      if (!c.batch()) {
        c.state.expectOwnOutputBaseRemoval();
        Set<String> others = c.state.runningExcept(c.commandId);
        c.state.cancelAllExcept(c.commandId, Cancellation.BY_EXPUNGE);
        awaitOthers(c.state, others, System.nanoTime()
                + TimeUnit.MILLISECONDS.toNanos(OTHERS_GRACE_MILLIS));
        c.shutdownRequested = true;
        c.stopReason = Cancellation.BY_EXPUNGE;
      }
      ExpungePause.afterChecks(System.getenv());
      HeldOutputBase.Outcome outcome;
      try {
        outcome = removeWhileLocked(held, !c.batch(),
            ExpungePause.Steps.fromEnvironment(System.getenv()));
      } catch (IOException e) {
        return c.fail(EXIT_ENVIRONMENT, "clean --expunge: cannot remove '"
                + base + "': " + e);
      }
      if (outcome == HeldOutputBase.Outcome.TAKEN_OVER) {
        c.out.printErr("INFO: Output base " + base + " emptied; another "
            + "client has begun a new output base there meanwhile.\n");
        return 0;
      }
    }
    c.out.printErr("INFO: Output base " + base + " removed.\n");
    return 0;
  }

  /**
   * Why base must not be removed as an output base, or null when it looks
   * like one.
   */
  static String refusal(Path base) {
    try (HeldOutputBase held = HeldOutputBase.open(base)) {
      return held.refusal();
    }
  }

  /**
   * Removes the directory root and everything below it, never following a
   * symbolic link, after the same checks as an expunge. Throws IOException
   * when it is refused or something cannot be removed.
   */
  static void removeTree(Path root) throws IOException {
    try (HeldOutputBase held = HeldOutputBase.open(root)) {
      held.removeAll();
    }
  }

  /**
   * Waits (bounded) until the commands cancelled have ended. Only those:
   * under steady traffic newcomers keep arriving until the lock is taken,
   * and waiting until this command was the only one left spent the whole
   * grace on them.
   */
  static void awaitOthers(
      ServerState state, Set<String> cancelled, long deadlineNanos) {
    while (state.anyRunning(cancelled)
        && System.nanoTime() - deadlineNanos < 0) {
      try {
        Thread.sleep(10);
      } catch (InterruptedException e) {
        return;
      }
    }
  }

  /**
   * Removes the held base, holding the output-base lock meanwhile when lock
   * is true (in batch mode this very process holds it already).
   */
  private static HeldOutputBase.Outcome removeWhileLocked(
      HeldOutputBase held, boolean lock, ExpungePause.Steps steps)
      throws IOException {
    if (!lock) {
      steps.locked();
      return held.removeAll(() -> {}, steps);
    }
    try (FileChannel ch = held.openLock(); FileLock taken = lockBounded(ch)) {
      steps.locked();
      return held.removeAll(() -> {}, steps);
    }
  }

  /**
   * Takes the lock within the grace; null when another holder keeps it
   * (the removal goes ahead then: it was asked for).
   */
  private static FileLock lockBounded(FileChannel ch) throws IOException {
    long deadline = System.nanoTime()
        + TimeUnit.MILLISECONDS.toNanos(LOCK_GRACE_MILLIS);
    while (true) {
      FileLock l = ch.tryLock();
      if (l != null || System.nanoTime() >= deadline) {
        return l;
      }
      try {
        Thread.sleep(20);
      } catch (InterruptedException e) {
        return null;
      }
    }
  }
}
