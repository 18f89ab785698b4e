// Checks the activity file a listing of servers reads without calling them:
// in process, that concurrent starts and ends leave the file at the last
// state (never an earlier one) and no temporary file behind, and that a
// reader meanwhile finds one whole line each time; against a real
// server, that it says 0 at start, 1 while a command runs and 0 after, with
// the time of the last start or end, in a private file.
package com.quarn.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.stream.Stream;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

public class ActivityFileTest {
  private Path dir;

  @Before
  public void makeDirectory() throws Exception {
    dir = Files.createTempDirectory("quarn-activity-test");
  }

  @After
  public void removeDirectory() throws Exception {
    ServerProcess.deleteTree(dir);
  }

  /** The two numbers of the file's one line, which must end in a newline. */
  private static long[] numbers(Path file) throws Exception {
    String content = Files.readString(file);
    assertTrue("no newline at the end: '" + content + "'",
        content.endsWith("\n") && content.indexOf('\n') == content.length() - 1);
    String[] parts = content.trim().split(" ");
    assertEquals("fields of '" + content + "'", 2, parts.length);
    return new long[] {Long.parseLong(parts[0]), Long.parseLong(parts[1])};
  }

  @Test
  public void concurrentCommandsLeaveTheLastStateAndNoTemporaryFile()
      throws Exception {
    ServerState state = new ServerState();
    ActivityFile file = new ActivityFile(dir);
    state.recordActivityIn(file);
    assertEquals(ActivityFile.line(0, state.startMillis),
        Files.readString(file.path()));

    int threads = 8;
    int rounds = 50;
    CountDownLatch go = new CountDownLatch(1);
    List<Thread> started = new ArrayList<>();
    for (int i = 0; i < threads; i++) {
      Thread t = new Thread(() -> {
        try {
          go.await();
        } catch (InterruptedException e) {
          return;
        }
        for (int r = 0; r < rounds; r++) {
          state.unregister(state.register(new Cancellation()));
        }
      });
      t.start();
      started.add(t);
    }
    // A listing reads the file while it is being rewritten: every read must
    // find one whole line, and the times must never go back.
    AtomicBoolean writing = new AtomicBoolean(true);
    List<String> badReads = Collections.synchronizedList(new ArrayList<>());
    Thread reader = new Thread(() -> {
      long lastMillis = 0;
      while (writing.get() && badReads.isEmpty()) {
        try {
          long millis = numbers(file.path())[1];
          if (millis < lastMillis) {
            badReads.add("went back from " + lastMillis + " to " + millis);
          }
          lastMillis = millis;
        } catch (Throwable e) {
          badReads.add(e.toString());
        }
      }
    });
    reader.setDaemon(true);
    reader.start();
    String held = state.register(new Cancellation());
    long before = System.currentTimeMillis();
    go.countDown();
    for (Thread t : started) {
      t.join();
    }
    assertTrue("the writer caught up", file.awaitWritten(60_000));
    long[] busy = numbers(file.path());
    assertEquals("one command still runs", 1, busy[0]);
    state.unregister(held);
    assertTrue("the writer caught up", file.awaitWritten(60_000));
    writing.set(false);
    reader.join();
    assertEquals("reads while rewriting", List.of(), badReads);
    long[] idle = numbers(file.path());
    assertEquals("none runs", 0, idle[0]);
    assertTrue("the time of the last end", idle[1] >= before);
    assertTrue("written no earlier than the state before", idle[1] >= busy[1]);
    assertEquals("rw-------", PosixFilePermissions.toString(
        Files.getPosixFilePermissions(file.path())));
    try (Stream<Path> left = Files.list(dir)) {
      assertEquals(List.of(file.path()), left.toList());
    }
  }

  @Test
  public void aServerRecordsItsStartAndEachCommand() throws Exception {
    try (ServerProcess s = ServerProcess.start()) {
      Path file = s.outputBase.resolve("server").resolve(ActivityFile.NAME);
      long[] atStart = numbers(file);
      assertEquals("at start", 0, atStart[0]);
      assertTrue("the start time", atStart[1] > 0
          && atStart[1] <= System.currentTimeMillis());

      ServerProcess.RunResult sleeping = s.startRun("sleep", "60");
      sleeping.awaitCommandId();
      ServerProcess.waitFor(() -> {
        try {
          return numbers(file)[0] == 1;
        } catch (Exception e) {
          return false;
        }
      }, "the running command in the activity file");
      long[] running = numbers(file);
      assertTrue("the command's start", running[1] >= atStart[1]);

      s.blocking.cancel(s.cancelRequest(sleeping.commandId()));
      sleeping.awaitEnd();
      ServerProcess.waitFor(() -> {
        try {
          return numbers(file)[0] == 0;
        } catch (Exception e) {
          return false;
        }
      }, "the ended command in the activity file");
      assertTrue("the command's end", numbers(file)[1] >= running[1]);
      assertEquals("rw-------",
          PosixFilePermissions.toString(Files.getPosixFilePermissions(file)));
      s.shutdown();
    }
  }
}
