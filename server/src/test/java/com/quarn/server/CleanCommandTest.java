// Checks the two guards of "clean --expunge" on real directories: which
// directories pass for an output base (a table of layouts, each refused one
// with the reason it must give), and that the removal takes links for links
// and never touches what they point to.
package com.quarn.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import org.junit.After;
import org.junit.Assume;
import org.junit.Before;
import org.junit.Test;

public class CleanCommandTest {
  private Path root;

  @Before
  public void makeRoot() throws Exception {
    root = Files.createTempDirectory("quarn-clean-test").toRealPath();
  }

  @After
  public void removeRoot() throws Exception {
    ServerProcess.deleteTree(root);
  }

  /** An output base as the client and server leave it. */
  private Path outputBase(String name) throws Exception {
    Path base = Files.createDirectory(root.resolve(name));
    Files.createFile(base.resolve("lock"));
    Files.createFile(base.resolve("javalog.properties"));
    Files.createFile(base.resolve("java.log"));
    Files.createFile(base.resolve("java.log.lck"));
    Files.createSymbolicLink(base.resolve("install"), root);
    Files.createDirectories(base.resolve("server"));
    Files.createFile(base.resolve("server/jvm.out"));
    return base;
  }

  private interface Spoiler {
    void spoil(Path base) throws Exception;
  }

  private static final class Row {
    final String name;
    final Spoiler spoiler;
    /** A text of the reason, or null when the directory must pass. */
    final String reason;

    Row(String name, Spoiler spoiler, String reason) {
      this.name = name;
      this.spoiler = spoiler;
      this.reason = reason;
    }
  }

  @Test
  public void onlyWhatLooksLikeAnOutputBaseMayBeRemoved() throws Exception {
    List<Row> rows = List.of(
        new Row("as left by client and server", b -> {}, null),
        new Row("with the abrupt-exit file and an older log", b -> {
          Files.createFile(b.resolve(ServerFiles.ABRUPT_EXIT));
          Files.createFile(b.resolve("java.log.1"));
        }, null),
        new Row("a user's file", b -> Files.createFile(b.resolve("notes.txt")),
            "it holds notes.txt, which no output base holds"),
        new Row("four strangers", b -> {
          for (String n : List.of("d", "c", "b", "a")) {
            Files.createFile(b.resolve(n));
          }
        }, "it holds a, b, c and more, which no output base holds"),
        new Row("install is a directory", b -> {
          Files.delete(b.resolve("install"));
          Files.createDirectory(b.resolve("install"));
        }, "it holds install, which no output base holds"),
        new Row("server is a link", b -> {
          ServerProcess.deleteTree(b.resolve("server"));
          Files.createSymbolicLink(b.resolve("server"), root);
        }, "it holds server, which no output base holds"),
        new Row("no lock file", b -> Files.delete(b.resolve("lock")),
            "it has no lock file"));
    int n = 0;
    for (Row row : rows) {
      Path base = outputBase("base" + n++);
      row.spoiler.spoil(base);
      String reason = CleanCommand.refusal(base);
      if (row.reason == null) {
        assertNull(row.name, reason);
      } else {
        assertEquals(row.name, row.reason, reason);
      }
    }
  }

  @Test
  public void refusesPathsThatAreNoDirectoryOfTheirOwn() throws Exception {
    Path base = outputBase("real");
    Path link = Files.createSymbolicLink(root.resolve("link"), base);
    Path file = Files.createFile(root.resolve("file"));
    assertEquals("it is a symbolic link", CleanCommand.refusal(link));
    assertEquals("not a directory", CleanCommand.refusal(file));
    assertEquals("not an absolute path below the root",
        CleanCommand.refusal(Paths.get("relative")));
    assertEquals("not an absolute path below the root",
        CleanCommand.refusal(Paths.get("/")));
    assertTrue(CleanCommand.refusal(root.resolve("missing"))
                   .startsWith("cannot be read"));
  }

  /** The owner is judged by number, so a uid without a name is no stranger. */
  @Test
  public void refusesAnOutputBaseOfAnotherUid() throws Exception {
    Object self = Files.getAttribute(Paths.get("/proc/self"), "unix:uid");
    Assume.assumeTrue("giving a directory away needs root",
        Integer.valueOf(0).equals(self));
    Path base = outputBase("foreign");
    Files.setAttribute(base, "unix:uid", 12345, LinkOption.NOFOLLOW_LINKS);
    assertEquals("owned by uid 12345, not by this user (uid 0)",
        CleanCommand.refusal(base));
  }

  @Test
  public void removalTakesLinksForLinks() throws Exception {
    Path outside = Files.createDirectories(root.resolve("outside/dir"));
    Path kept = Files.createFile(outside.resolve("kept"));
    Path base = outputBase("base");
    Files.createSymbolicLink(base.resolve("server/to_dir"), outside);
    Files.createSymbolicLink(base.resolve("server/to_file"), kept);
    Files.createDirectories(base.resolve("server/a/b"));
    Files.createSymbolicLink(base.resolve("server/a/b/up"), root);

    CleanCommand.removeTree(base);

    assertFalse(Files.exists(base, java.nio.file.LinkOption.NOFOLLOW_LINKS));
    assertTrue(Files.isRegularFile(kept));
    assertTrue(Files.isDirectory(outside));
    // The install link pointed at the directory holding everything.
    assertTrue(Files.isDirectory(root.resolve("outside")));
  }

  /** A link put in the output base's place after it was judged. */
  @Test
  public void removalRefusesALinkInTheOutputBasesPlace() throws Exception {
    Path target = outputBase("target");
    Path base = Files.createSymbolicLink(root.resolve("base"), target);
    try {
      CleanCommand.removeTree(base);
      fail("a link was taken for the output base");
    } catch (IOException expected) {
      // The link is not opened; nothing is removed.
    }
    assertTrue(Files.isSymbolicLink(base));
    assertTrue(Files.isRegularFile(target.resolve("server/jvm.out")));
    assertTrue(Files.isRegularFile(target.resolve("lock")));
  }
}
