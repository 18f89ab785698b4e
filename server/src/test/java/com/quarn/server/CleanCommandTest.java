// Checks the two guards of "clean --expunge" on real directories: which
// directories pass for an output base (a table of layouts, each refused one
// with the reason it must give), and that the removal takes links for links
// and never touches what they point to; and that the expunge waits for the
// commands it cancelled, not for those that arrive after.
package com.quarn.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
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
        new Row("with the JVM's heap dump", b -> {
          Files.createFile(b.resolve("java_pid4242.hprof"));
        }, null),
        new Row("a heap dump that is a directory",
            b -> Files.createDirectory(b.resolve("dump.hprof")),
            "it holds dump.hprof, which no output base holds"),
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
    Path linkedAncestor = Files.createSymbolicLink(root.resolve("up"), root);
    assertEquals("the way to it passes a symbolic link (it is really "
            + base + ")",
        CleanCommand.refusal(linkedAncestor.resolve("real")));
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

  /**
   * Files that appear beside the lock file while the base is emptied (the
   * stopping server's own) are swept again; the lock file goes last, once
   * nothing else is left, and the removal ends with the base gone.
   */
  @Test
  public void theLockFileGoesLastAfterRepeatedSweeps() throws Exception {
    Path base = outputBase("busy");
    int[] arrivals = {0};
    List<String> leftAtLastSweep = new ArrayList<>();
    HeldOutputBase.Outcome outcome;
    try (HeldOutputBase held = HeldOutputBase.open(base)) {
      assertNull(held.refusal());
      outcome = held.removeAll(() -> {
        if (arrivals[0]++ < 3) {
          try {
            Files.createDirectories(base.resolve("server"));
            Files.createFile(base.resolve("server/jvm.out." + arrivals[0]));
          } catch (IOException e) {
            throw new AssertionError(e);
          }
        }
      }, new HeldOutputBase.Steps() {
        @Override
        public void swept() {
          leftAtLastSweep.addAll(names(base));
        }
      });
    }
    assertEquals("sweeps", 4, arrivals[0]);
    assertEquals(List.of("lock"), leftAtLastSweep);
    assertEquals(HeldOutputBase.Outcome.REMOVED, outcome);
    assertFalse(Files.exists(base, LinkOption.NOFOLLOW_LINKS));
  }

  /**
   * A client that comes once the lock file is gone creates a new one and
   * sets up in the empty directory: that new output base is left to it.
   */
  @Test
  public void aClientArrivingAfterTheLockFileWentKeepsItsNewBase()
      throws Exception {
    Path base = outputBase("taken");
    HeldOutputBase.Outcome outcome;
    try (HeldOutputBase held = HeldOutputBase.open(base)) {
      outcome = held.removeAll(() -> {}, new HeldOutputBase.Steps() {
        @Override
        public void lockRemoved() {
          try {
            Files.createFile(base.resolve("lock"));
            Files.createDirectories(base.resolve("server"));
          } catch (IOException e) {
            throw new AssertionError(e);
          }
        }
      });
    }
    assertEquals(HeldOutputBase.Outcome.TAKEN_OVER, outcome);
    assertEquals(List.of("lock", "server"), names(base));
  }

  private static List<String> names(Path dir) {
    try (java.util.stream.Stream<Path> s = Files.list(dir)) {
      List<String> n = new ArrayList<>();
      s.forEach(p -> n.add(p.getFileName().toString()));
      n.sort(null);
      return n;
    } catch (IOException e) {
      throw new AssertionError(e);
    }
  }

  /** Runs argv as the user nobody (we are root); returns its exit code. */
  private static int asNobody(String... argv) throws Exception {
    List<String> cmd = new ArrayList<>(List.of("setpriv", "--reuid=nobody",
        "--regid=nogroup", "--clear-groups", "--"));
    cmd.addAll(Arrays.asList(argv));
    Process p = new ProcessBuilder(cmd).inheritIO().start();
    assertTrue(String.join(" ", argv),
        p.waitFor(ServerProcess.WAIT_MILLIS, TimeUnit.MILLISECONDS));
    return p.exitValue();
  }

  private static void assumeRootWithSetpriv() throws Exception {
    Object self = Files.getAttribute(Paths.get("/proc/self"), "unix:uid");
    Assume.assumeTrue("acting as another user needs root",
        Integer.valueOf(0).equals(self));
    Assume.assumeTrue("setpriv runs", new ProcessBuilder("setpriv", "--help")
                                          .redirectErrorStream(true)
                                          .redirectOutput(new File("/dev/null"))
                                          .start()
                                          .waitFor() == 0);
  }

  /**
   * Another user owns a directory on the way to the output base and, once
   * the expunge has judged the base, puts a link to a directory of the
   * victim in its place. What is removed is the directory that was judged;
   * the victim's directory behind the link keeps every file.
   */
  @Test
  public void aDirectorySwappedOnTheWayAfterTheChecksIsNotEntered()
      throws Exception {
    assumeRootWithSetpriv();
    Files.setPosixFilePermissions(root, PosixFilePermissions.fromString("rwxr-xr-x"));
    Path shared = Files.createDirectory(root.resolve("shared"));
    Files.setAttribute(shared, "unix:mode", 01777);
    Path team = shared.resolve("team");
    assertEquals(0, asNobody("mkdir", "-m", "0755", team.toString()));
    Path base = outputBase("shared/team/build");
    Path victim = Files.createDirectories(root.resolve("projects/build"));
    Path precious =
        Files.createFile(Files.createDirectory(victim.resolve("src")).resolve("precious"));
    Path pause = root.resolve("paused");

    List<String> cmd = List.of(ServerProcess.java(), "-jar",
        ServerProcess.jar().toString(), "--batch", "--output_base=" + base,
        "--product_name=Quarn", "--option_sources=", "clean", "--expunge");
    ProcessBuilder builder = new ProcessBuilder(cmd)
                                 .redirectErrorStream(true)
                                 .redirectOutput(root.resolve("out").toFile());
    builder.environment().put(ExpungePause.VARIABLE, pause.toString());
    Process expunge = builder.start();
    try {
      ServerProcess.waitFor(() -> Files.exists(pause) || !expunge.isAlive(),
          "the expunge to pass its checks");
      assertTrue("the expunge ended before its pause: "
              + Files.readString(root.resolve("out")),
          expunge.isAlive());
      assertEquals(0,
          asNobody("sh", "-c", "mv \"$1\" \"$1.real\" && ln -s \"$2\" \"$1\"",
              "swap", team.toString(), victim.getParent().toString()));
      assertTrue(Files.isSymbolicLink(team));
      Files.delete(pause);
      assertTrue(expunge.waitFor(ServerProcess.WAIT_MILLIS, TimeUnit.MILLISECONDS));
    } finally {
      expunge.destroyForcibly();
    }
    String out = Files.readString(root.resolve("out"));
    assertTrue("the victim's file survives: " + out, Files.exists(precious));
    assertTrue(Files.isDirectory(victim));
    assertFalse("the judged output base is gone: " + out,
        Files.exists(shared.resolve("team.real/build"), LinkOption.NOFOLLOW_LINKS));
    assertEquals(out, 0, expunge.exitValue());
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

  @Test
  public void theExpungeWaitsForTheCommandsItCancelledNotForNewcomers()
      throws Exception {
    // The deadline is an hour away: a wait that also counted the newcomer
    // would not return while it runs.
    ServerState state = new ServerState();
    String expunge = state.register(new Cancellation());
    String other = state.register(new Cancellation());
    Set<String> cancelled = state.runningExcept(expunge);
    assertEquals(Set.of(other), cancelled);
    String newcomer = state.register(new Cancellation());
    Thread ender = new Thread(() -> state.unregister(other));
    ender.start();
    CleanCommand.awaitOthers(
        state, cancelled, System.nanoTime() + TimeUnit.HOURS.toNanos(1));
    ender.join();
    assertFalse(state.anyRunning(cancelled));
    assertTrue(state.anyRunning(Set.of(newcomer)));
  }
}
