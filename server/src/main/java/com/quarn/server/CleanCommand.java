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
// swapped for a link while the removal runs.
//
// In server mode the other running commands are cancelled first, with a
// line that tells their clients why, and the output-base lock is held while
// removing, so that a client arriving meanwhile waits instead of setting up
// in a half-removed directory.
package com.quarn.server;

import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;

final class CleanCommand {
  static final String DETAILS =
      "This server keeps no build outputs, so \"clean\" alone removes nothing.\n"
      + "\"clean --expunge\" stops the server and removes its whole output base\n"
      + "(server files, logs, the install link; never what a link points to).\n"
      + "It refuses a directory that does not look like an output base.";

  /** Exit code when the output base cannot be removed. */
  static final int EXIT_ENVIRONMENT = 36;
  /** How long the other commands get to end before the removal starts. */
  private static final long OTHERS_GRACE_MILLIS = 10_000;
  private static final LinkOption NOFOLLOW = LinkOption.NOFOLLOW_LINKS;
  /** This process's own directory, which belongs to the uid it runs as. */
  private static final Path OWN_PROCESS = Paths.get("/proc/self");

  /** What each name the client and this server create in an output base is. */
  private enum Kind { FILE, DIRECTORY, LINK }

  private static final Map<String, Kind> KNOWN = knownEntries();
  /** The server's log with its lock file and extra generations. */
  private static final Pattern LOG_FILE =
      Pattern.compile("java\\.log(\\.[0-9]+)?(\\.lck)?");
  /** A temporary file of an atomic write that was interrupted. */
  private static final Pattern TEMP_FILE =
      Pattern.compile("\\.exit_code_to_use_on_abrupt_exit\\..*\\.tmp");

  private CleanCommand() {}

  private static Map<String, Kind> knownEntries() {
    Map<String, Kind> m = new TreeMap<>();
    m.put("lock", Kind.FILE);
    m.put("install", Kind.LINK);
    m.put("javalog.properties", Kind.FILE);
    m.put(ServerFiles.ABRUPT_EXIT, Kind.FILE);
    m.put("server", Kind.DIRECTORY);
    return m;
  }

  static int run(CommandContext c) throws UsageException {
    List<String> args = c.request.ownArgs;
    if (args.isEmpty()) {
      return 0;
    }
    if (args.size() != 1 || !args.get(0).equals("--expunge")) {
      throw new UsageException("usage: clean [--expunge]");
    }
    Path base = Paths.get(c.options.outputBase);
    String refusal = refusal(base);
    if (refusal != null) {
      return c.fail(EXIT_ENVIRONMENT, "clean --expunge: '" + base
              + "' does not look like an output base (" + refusal
              + "); nothing was removed.");
    }
    if (!c.batch()) {
      c.state.cancelAllExcept(c.commandId, Cancellation.BY_EXPUNGE);
      awaitOthers(c.state);
      c.shutdownRequested = true;
      c.stopReason = Cancellation.BY_EXPUNGE;
    }
    try {
      removeWhileLocked(base, !c.batch());
    } catch (IOException e) {
      return c.fail(EXIT_ENVIRONMENT, "clean --expunge: cannot remove '"
              + base + "': " + e);
    }
    c.out.printErr("INFO: Output base " + base + " removed.\n");
    return 0;
  }

  /**
   * Why base must not be removed as an output base, or null when it looks
   * like one.
   */
  static String refusal(Path base) {
    if (!base.isAbsolute() || base.getNameCount() == 0) {
      return "not an absolute path below the root";
    }
    BasicFileAttributes attrs;
    try {
      attrs = Files.readAttributes(base, BasicFileAttributes.class, NOFOLLOW);
    } catch (IOException e) {
      return "cannot be read: " + e.getMessage();
    }
    if (!attrs.isDirectory()) {
      return attrs.isSymbolicLink() ? "it is a symbolic link"
                                    : "not a directory";
    }
    // By number: a user the user database does not know has no name to
    // compare, yet owns the output base its client made.
    try {
      Object owner = Files.getAttribute(base, "unix:uid", NOFOLLOW);
      Object self = Files.getAttribute(OWN_PROCESS, "unix:uid");
      if (!owner.equals(self)) {
        return "owned by uid " + owner + ", not by this user (uid " + self
            + ")";
      }
    } catch (IOException | UnsupportedOperationException
             | IllegalArgumentException e) {
      return "its owner cannot be read";
    }
    List<String> unexpected = new ArrayList<>();
    boolean hasLock = false;
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(base)) {
      for (Path entry : entries) {
        String name = entry.getFileName().toString();
        Kind kind = kindOf(entry);
        Kind expected = expectedKind(name);
        if (expected == null || expected != kind) {
          unexpected.add(name);
        } else if (name.equals("lock")) {
          hasLock = true;
        }
      }
    } catch (IOException e) {
      return "cannot be listed: " + e.getMessage();
    }
    if (!unexpected.isEmpty()) {
      unexpected.sort(null);
      List<String> shown = unexpected.subList(0, Math.min(3, unexpected.size()));
      return "it holds " + String.join(", ", shown)
          + (unexpected.size() > shown.size() ? " and more" : "")
          + ", which no output base holds";
    }
    if (!hasLock) {
      return "it has no lock file";
    }
    return null;
  }

  private static Kind expectedKind(String name) {
    Kind k = KNOWN.get(name);
    if (k != null) {
      return k;
    }
    if (LOG_FILE.matcher(name).matches() || TEMP_FILE.matcher(name).matches()) {
      return Kind.FILE;
    }
    return null;
  }

  private static Kind kindOf(Path entry) throws IOException {
    BasicFileAttributes a =
        Files.readAttributes(entry, BasicFileAttributes.class, NOFOLLOW);
    if (a.isSymbolicLink()) {
      return Kind.LINK;
    }
    return a.isDirectory() ? Kind.DIRECTORY : a.isRegularFile() ? Kind.FILE
                                                                 : null;
  }

  /** Waits (bounded) until this command is the only one running. */
  private static void awaitOthers(ServerState state) {
    long deadline = System.nanoTime()
        + TimeUnit.MILLISECONDS.toNanos(OTHERS_GRACE_MILLIS);
    while (state.runningCount() > 1 && System.nanoTime() < deadline) {
      try {
        Thread.sleep(10);
      } catch (InterruptedException e) {
        return;
      }
    }
  }

  /**
   * Removes base, holding the output-base lock meanwhile when lock is true
   * (in batch mode this very process holds it already).
   */
  private static void removeWhileLocked(Path base, boolean lock)
      throws IOException {
    if (!lock) {
      removeTree(base);
      return;
    }
    try (FileChannel ch = FileChannel.open(base.resolve("lock"),
             StandardOpenOption.WRITE, NOFOLLOW);
         FileLock held = lockBounded(ch)) {
      removeTree(base);
    }
  }

  /**
   * Takes the lock within the grace; null when another holder keeps it
   * (the removal goes ahead then: it was asked for).
   */
  private static FileLock lockBounded(FileChannel ch) throws IOException {
    long deadline = System.nanoTime()
        + TimeUnit.MILLISECONDS.toNanos(OTHERS_GRACE_MILLIS);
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

  /**
   * Removes the directory root and everything below it, never following a
   * symbolic link, root itself included: it is opened by name from its
   * parent, so a link swapped in for it after it was judged is refused.
   * Throws IOException when something cannot be removed.
   */
  static void removeTree(Path root) throws IOException {
    Path parent = root.getParent();
    Path name = root.getFileName();
    if (parent == null || name == null) {
      throw new IOException("it has no parent directory");
    }
    try (DirectoryStream<Path> ps = Files.newDirectoryStream(parent)) {
      if (!(ps instanceof SecureDirectoryStream)) {
        throw new IOException("this system offers no safe directory removal");
      }
      SecureDirectoryStream<Path> above = (SecureDirectoryStream<Path>) ps;
      try (SecureDirectoryStream<Path> ds =
               above.newDirectoryStream(name, NOFOLLOW)) {
        removeContents(ds);
      }
      above.deleteDirectory(name);
    }
  }

  private static void removeContents(SecureDirectoryStream<Path> dir)
      throws IOException {
    List<Path> names = new ArrayList<>();
    for (Path entry : dir) {
      names.add(entry.getFileName());
    }
    for (Path name : names) {
      BasicFileAttributes a = dir.getFileAttributeView(
                                     name, BasicFileAttributeView.class, NOFOLLOW)
                                  .readAttributes();
      if (a.isDirectory()) {
        try (SecureDirectoryStream<Path> sub =
                 dir.newDirectoryStream(name, NOFOLLOW)) {
          removeContents(sub);
        }
        dir.deleteDirectory(name);
      } else {
        dir.deleteFile(name);
      }
    }
  }
}
