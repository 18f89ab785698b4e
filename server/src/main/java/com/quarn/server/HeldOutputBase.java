// An output base that "clean --expunge" holds open while it judges and
// removes it. The directory is opened once, from its parent and without
// following a link; every check (owner, kind, what it holds) and every
// removal below it then goes through that descriptor and descriptors
// opened relative to it, never through a path.
//
// Why: a path is only a way to a directory, and somebody who owns a
// directory on that way can change where it leads at any moment. Judging
// <shared>/team/build by name and then removing <shared>/team/build by name
// removed the victim's ~/projects/build once the owner of team had replaced
// team by a link to ~/projects in between. With a held descriptor the
// directory removed is the one judged, wherever its name now leads.
//
// The path still matters once, right after the opening: the directory must
// be reached from / without a symbolic link, and the name must still lead
// to the directory held, so what was judged is the output base the client
// named and not a directory somebody linked in its place.
//
// Clients arrive while the removal runs. The expunge holds the output-base
// lock, so a client waits on the lock file and sets up nothing; the lock
// file therefore goes last. Removed in directory order among the rest, it
// let a newcomer create a fresh lock inside the half-removed base, take it
// at once and set up there while the sweep went on removing its server
// directory and install link under it. So everything but the lock file is
// swept first (again, a bounded number of times, should something appear);
// then the lock file is removed and the directory with it. The waiting
// clients find their lock file gone once they get it and start afresh. A
// client that comes between those two removals finds no lock file, creates
// one in the now empty base and sets up a new output base there; the
// directory is then not empty, and it is left to that client.
package com.quarn.server;

import java.io.Closeable;
import java.io.IOException;
import java.nio.channels.FileChannel;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.DirectoryNotEmptyException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.TreeMap;
import java.util.regex.Pattern;

final class HeldOutputBase implements Closeable {
  /** Sweeps of the whole tree before new arrivals count as a failure. */
  static final int MAX_SWEEPS = 20;
  private static final LinkOption NOFOLLOW = LinkOption.NOFOLLOW_LINKS;
  private static final Path SELF = Paths.get(".");
  private static final Path LOCK = Paths.get("lock");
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
  /** A heap dump the JVM was told to write into the output base. */
  private static final Pattern HEAP_DUMP = Pattern.compile(".+\\.hprof");

  private final Path path;
  private final SecureDirectoryStream<Path> parent;
  private final Path name;
  private final SecureDirectoryStream<Path> dir;
  private final Object key;
  private final String refusal;

  private HeldOutputBase(Path path, SecureDirectoryStream<Path> parent,
      SecureDirectoryStream<Path> dir, Object key, String refusal) {
    this.path = path;
    this.parent = parent;
    this.name = path.getFileName();
    this.dir = dir;
    this.key = key;
    this.refusal = refusal;
  }

  private static Map<String, Kind> knownEntries() {
    Map<String, Kind> m = new TreeMap<>();
    m.put("lock", Kind.FILE);
    m.put("install", Kind.LINK);
    m.put("javalog.properties", Kind.FILE);
    m.put(ServerFiles.ABRUPT_EXIT, Kind.FILE);
    m.put("server", Kind.DIRECTORY);
    // The class-data archives of the server JVM, which the client names.
    m.put("class_data", Kind.DIRECTORY);
    return m;
  }

  /** Nothing held: the reason why base is not removed. */
  private static HeldOutputBase refused(Path base, String why) {
    return new HeldOutputBase(base, null, null, null, why);
  }

  /**
   * Opens base and judges it through the descriptor. Never throws: a base
   * that cannot be opened is returned refused, holding nothing.
   */
  static HeldOutputBase open(Path base) {
    if (!base.isAbsolute() || base.getNameCount() == 0) {
      return refused(base, "not an absolute path below the root");
    }
    BasicFileAttributes seen;
    try {
      seen = Files.readAttributes(base, BasicFileAttributes.class, NOFOLLOW);
    } catch (IOException e) {
      return refused(base, "cannot be read: " + e.getMessage());
    }
    if (!seen.isDirectory()) {
      return refused(base,
          seen.isSymbolicLink() ? "it is a symbolic link" : "not a directory");
    }
    SecureDirectoryStream<Path> parent = null;
    SecureDirectoryStream<Path> dir = null;
    try {
      DirectoryStream<Path> ps = Files.newDirectoryStream(base.getParent());
      if (!(ps instanceof SecureDirectoryStream)) {
        ps.close();
        return refused(base, "this system offers no safe directory removal");
      }
      parent = (SecureDirectoryStream<Path>) ps;
      dir = parent.newDirectoryStream(base.getFileName(), NOFOLLOW);
      PosixFileAttributes held =
          dir.getFileAttributeView(PosixFileAttributeView.class)
              .readAttributes();
      String why = judge(base, dir, held);
      return new HeldOutputBase(base, parent, dir, held.fileKey(), why);
    } catch (IOException | RuntimeException e) {
      closeQuietly(dir);
      closeQuietly(parent);
      return refused(base, "cannot be opened: " + e.getMessage());
    }
  }

  /** Why the directory held must not be removed, or null when it may. */
  private static String judge(Path base, SecureDirectoryStream<Path> dir,
      PosixFileAttributes held) throws IOException {
    // One lstat of the name gives its identity and owner together.
    Map<String, Object> byName;
    try {
      byName = Files.readAttributes(base, "unix:fileKey,uid", NOFOLLOW);
    } catch (IOException e) {
      return "cannot be read: " + e.getMessage();
    }
    if (!Objects.equals(byName.get("fileKey"), held.fileKey())) {
      return "it was replaced while it was being opened";
    }
    Path real = base.toRealPath();
    if (!real.equals(base.normalize())) {
      return "the way to it passes a symbolic link (it is really " + real
          + ")";
    }
    UserPrincipal self = Files.getOwner(OWN_PROCESS);
    if (!held.owner().equals(self)) {
      // By number: a user the user database does not know has no name to
      // compare, yet owns the output base its client made.
      return "owned by uid " + byName.get("uid") + ", not by this user (uid "
          + Files.getAttribute(OWN_PROCESS, "unix:uid") + ")";
    }
    return judgeEntries(dir);
  }

  private static String judgeEntries(SecureDirectoryStream<Path> dir)
      throws IOException {
    List<String> unexpected = new ArrayList<>();
    boolean hasLock = false;
    for (Path entry : list(dir)) {
      String entryName = entry.toString();
      Kind expected = expectedKind(entryName);
      Kind found;
      try {
        found = kindOf(dir, entry);
      } catch (NoSuchFileException e) {
        // Gone since the listing: a client replaces javalog.properties and
        // the server its files by rename while the base is judged, and
        // what is no longer there is nothing to object to.
        continue;
      }
      if (expected == null || expected != found) {
        unexpected.add(entryName);
      } else if (entryName.equals("lock")) {
        hasLock = true;
      }
    }
    if (!unexpected.isEmpty()) {
      unexpected.sort(null);
      List<String> shown = unexpected.subList(0, Math.min(3, unexpected.size()));
      return "it holds " + String.join(", ", shown)
          + (unexpected.size() > shown.size() ? " and more" : "")
          + ", which no output base holds";
    }
    return hasLock ? null : "it has no lock file";
  }

  private static Kind expectedKind(String entryName) {
    Kind k = KNOWN.get(entryName);
    if (k != null) {
      return k;
    }
    if (LOG_FILE.matcher(entryName).matches()
        || TEMP_FILE.matcher(entryName).matches()
        || HEAP_DUMP.matcher(entryName).matches()) {
      return Kind.FILE;
    }
    return null;
  }

  /** The kind of entry in dir, a link not followed; null for others. */
  private static Kind kindOf(SecureDirectoryStream<Path> dir, Path entry)
      throws IOException {
    BasicFileAttributes a = attributes(dir, entry);
    if (a.isSymbolicLink()) {
      return Kind.LINK;
    }
    return a.isDirectory() ? Kind.DIRECTORY : a.isRegularFile() ? Kind.FILE
                                                                 : null;
  }

  private static BasicFileAttributes attributes(
      SecureDirectoryStream<Path> dir, Path entry) throws IOException {
    return dir.getFileAttributeView(entry, BasicFileAttributeView.class,
                  NOFOLLOW)
        .readAttributes();
  }

  /**
   * The names in dir now, each a one-element relative path. A secure
   * stream can be iterated only once, so each listing goes through a new
   * descriptor of the same directory (opened as "." relative to it).
   */
  private static List<Path> list(SecureDirectoryStream<Path> dir)
      throws IOException {
    List<Path> names = new ArrayList<>();
    try (SecureDirectoryStream<Path> again =
             dir.newDirectoryStream(SELF, NOFOLLOW)) {
      for (Path entry : again) {
        names.add(entry.getFileName());
      }
    }
    return names;
  }

  /** Why the output base must not be removed, or null when it may be. */
  String refusal() {
    return refusal;
  }

  Path path() {
    return path;
  }

  /**
   * Opens the lock file of the held directory for writing, through its
   * descriptor; the caller closes the channel.
   */
  FileChannel openLock() throws IOException {
    SeekableByteChannel ch = dir.newByteChannel(Paths.get("lock"),
        Set.of(StandardOpenOption.WRITE, NOFOLLOW));
    if (!(ch instanceof FileChannel)) {
      ch.close();
      throw new IOException("the lock file gives no lockable channel");
    }
    return (FileChannel) ch;
  }

  /** What removeAll left behind. */
  enum Outcome {
    /** The output base is gone. */
    REMOVED,
    /**
     * Everything that was in it is gone, but a client that arrived after
     * the lock file had been removed began a new output base in the same
     * directory, which is left to it.
     */
    TAKEN_OVER,
  }

  /** The steps of removeAll at which a test may hold the removal. */
  interface Steps {
    /** Everything but the lock file is gone; the lock file is still there. */
    default void swept() {}

    /** The lock file is gone too; the directory itself is not yet. */
    default void lockRemoved() {}
  }

  private static final Steps NO_STEPS = new Steps() {};

  /**
   * Removes everything below the held directory, the lock file last, then
   * the directory itself from the parent held with it, provided the name
   * there still is this directory. What appears meanwhile beside the lock
   * file is swept too, up to MAX_SWEEPS times. Throws IOException when
   * something cannot be removed; only ever called on a base without a
   * refusal.
   */
  Outcome removeAll() throws IOException {
    return removeAll(() -> {}, NO_STEPS);
  }

  /**
   * The same; afterSweep runs after each sweep (tests create files there
   * as the server itself might), steps at the steps named there.
   */
  Outcome removeAll(Runnable afterSweep, Steps steps) throws IOException {
    if (refusal != null) {
      throw new IOException("refused: " + refusal);
    }
    for (int sweep = 1;; sweep++) {
      IOException notEmpty = null;
      try {
        removeBelow(dir, LOCK);
        afterSweep.run();
        if (holdsAtMostTheLock()) {
          break;
        }
      } catch (DirectoryNotEmptyException e) {
        notEmpty = e;
      }
      if (sweep >= MAX_SWEEPS) {
        throw new IOException(
            "new files kept appearing in it (" + sweep + " sweeps)", notEmpty);
      }
    }
    steps.swept();
    if (!Objects.equals(attributes(parent, name).fileKey(), key)) {
      throw new IOException("its name was given to another directory "
          + "meanwhile; what was below it was removed, the name kept");
    }
    try {
      dir.deleteFile(LOCK);
    } catch (NoSuchFileException e) {
      // Removed by somebody else meanwhile.
    }
    steps.lockRemoved();
    try {
      parent.deleteDirectory(name);
    } catch (DirectoryNotEmptyException e) {
      return Outcome.TAKEN_OVER;
    }
    return Outcome.REMOVED;
  }

  private boolean holdsAtMostTheLock() throws IOException {
    for (Path entry : list(dir)) {
      if (!entry.equals(LOCK)) {
        return false;
      }
    }
    return true;
  }

  /** Removes what dir holds now, never following a link. */
  private static void removeBelow(SecureDirectoryStream<Path> dir)
      throws IOException {
    removeBelow(dir, null);
  }

  /**
   * Removes what dir holds now but the entry kept (none when null), never
   * following a link.
   */
  private static void removeBelow(SecureDirectoryStream<Path> dir, Path kept)
      throws IOException {
    for (Path entry : list(dir)) {
      if (entry.equals(kept)) {
        continue;
      }
      BasicFileAttributes a;
      try {
        a = attributes(dir, entry);
      } catch (NoSuchFileException e) {
        continue; // Removed by somebody else meanwhile.
      }
      try {
        if (a.isDirectory()) {
          try (SecureDirectoryStream<Path> sub =
                   dir.newDirectoryStream(entry, NOFOLLOW)) {
            removeBelow(sub);
          }
          dir.deleteDirectory(entry);
        } else {
          dir.deleteFile(entry);
        }
      } catch (NoSuchFileException e) {
        // Removed by somebody else meanwhile.
      }
    }
  }

  @Override
  public void close() {
    closeQuietly(dir);
    closeQuietly(parent);
  }

  private static void closeQuietly(Closeable c) {
    if (c == null) {
      return;
    }
    try {
      c.close();
    } catch (IOException e) {
      // Nothing was written through it.
    }
  }
}
