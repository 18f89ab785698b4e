// Checks how a real server process starts and ends: shutdown, the idle
// time-out, a fixed --command_port, a refused command line, the abrupt
// halt with its exit-code file, an ignored shutdown, the hook that delays
// the exit after a shutdown, and batch mode.
package com.quarn.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.io.File;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

public class LifecycleTest {
  private Path base;

  @Before
  public void makeOutputBase() throws Exception {
    base = Files.createTempDirectory("quarn-lifecycle-test");
  }

  @After
  public void removeOutputBase() throws Exception {
    ServerProcess.deleteTree(base);
  }

  private ServerProcess start(String... options) throws Exception {
    return ServerProcess.start(
        ServerProcess.jar(), base, base.toFile(), options);
  }

  @Test
  public void shutdownEndsTheStreamAndTheProcess() throws Exception {
    try (ServerProcess s = start()) {
      ServerProcess.RunResult sleeper = s.startRun("sleep", "600");
      sleeper.awaitCommandId();
      ServerProcess.RunResult r = s.shutdown();
      assertEquals(0, r.exitCode());
      assertTrue(r.finished().getTerminationExpected());
      assertEquals(0, s.process.exitValue());
      assertFalse(Files.exists(base.resolve("server/command_port")));
      assertFalse(Files.exists(base.resolve("server/request_cookie")));
    }
  }

  @Test
  public void theExitDelayHookKeepsTheProcessAfterItStoppedServing()
      throws Exception {
    // A delay no test waits out: the process is ended by hand below.
    Map<String, String> env = Map.of(ExitDelay.VARIABLE, "600000");
    try (ServerProcess s = ServerProcess.start(
             ServerProcess.jar(), base, base.toFile(), env)) {
      ServerProcess.RunResult r = s.run("shutdown");
      assertTrue(r.finished().getTerminationExpected());
      ServerProcess.waitFor(() -> !listening(s.address),
          "the listener to close after the shutdown");
      assertTrue("alive while it delays its exit", s.process.isAlive());
      assertTrue("its port file still names it",
          Files.exists(base.resolve("server/command_port")));
      s.process.destroy();
      assertTrue(s.process.waitFor(ServerProcess.WAIT_MILLIS,
          TimeUnit.MILLISECONDS));
    }
  }

  /** Whether something accepts a connection at "127.0.0.1:port". */
  private static boolean listening(String address) {
    int port = Integer.parseInt(address.substring(address.indexOf(':') + 1));
    try (Socket socket = new Socket()) {
      socket.connect(new InetSocketAddress("127.0.0.1", port), 5000);
      return true;
    } catch (IOException e) {
      return false;
    }
  }

  @Test
  public void exitsWhenIdle() throws Exception {
    // Started directly: the server may be gone again before a client could
    // read its files.
    Process p = new ProcessBuilder(ServerProcess.java(), "-jar",
        ServerProcess.jar().toString(), "--max_idle_secs=1",
        "--output_base=" + base)
                    .redirectErrorStream(true)
                    .redirectOutput(base.resolve("jvm.out").toFile())
                    .start();
    try {
      assertTrue(p.waitFor(ServerProcess.WAIT_MILLIS, TimeUnit.MILLISECONDS));
      assertEquals(0, p.exitValue());
      assertTrue(Files.isDirectory(base.resolve("server")));
      assertFalse(Files.exists(base.resolve("server/command_port")));
    } finally {
      p.destroyForcibly();
    }
  }

  /**
   * The idle time is counted from the moment the server is ready (its port
   * published), not from the start of its process: on a loaded machine the
   * time before it is ready can exceed a short --max_idle_secs, and the
   * server then left before its client could call it once.
   */
  @Test
  public void theIdleTimeCountsFromReadiness() throws Exception {
    Path port = base.resolve("server/command_port");
    Process p = new ProcessBuilder(ServerProcess.java(), "-jar",
        ServerProcess.jar().toString(), "--max_idle_secs=1",
        "--output_base=" + base)
                    .redirectErrorStream(true)
                    .redirectOutput(base.resolve("jvm.out").toFile())
                    .start();
    try {
      // The last look that did not find the port yet precedes readiness.
      long lastUnready = System.nanoTime();
      long deadline = lastUnready + TimeUnit.MILLISECONDS.toNanos(
          ServerProcess.WAIT_MILLIS);
      while (!Files.exists(port) && p.isAlive()
          && System.nanoTime() < deadline) {
        lastUnready = System.nanoTime();
        Thread.sleep(2);
      }
      assertTrue(p.waitFor(ServerProcess.WAIT_MILLIS, TimeUnit.MILLISECONDS));
      long readyToExit =
          TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - lastUnready);
      assertEquals(0, p.exitValue());
      assertTrue("exited " + readyToExit + " ms after it was ready",
          readyToExit >= 1000);
    } finally {
      p.destroyForcibly();
    }
  }

  @Test
  public void listensOnTheGivenPort() throws Exception {
    int port;
    try (ServerSocket probe = new ServerSocket(0)) {
      port = probe.getLocalPort();
    }
    try (ServerProcess s = start("--command_port=" + port)) {
      assertEquals("127.0.0.1:" + port, s.address);
    }
  }

  @Test
  public void haltLeavesTheAbruptExitCode() throws Exception {
    try (ServerProcess s = start()) {
      ServerProcess.RunResult r = s.run("fault_halt", "42");
      assertFalse(r.status().isOk());
      assertTrue(
          s.process.waitFor(ServerProcess.WAIT_MILLIS, TimeUnit.MILLISECONDS));
      assertEquals("42",
          ServerProcess.read(base.resolve("exit_code_to_use_on_abrupt_exit")));
    }
  }

  @Test
  public void anIgnoredShutdownIsAnsweredButTheServerStays() throws Exception {
    try (ServerProcess s = start()) {
      assertEquals(0, s.run("fault_ignore_shutdown").exitCode());
      assertTrue(s.run("shutdown").finished().getTerminationExpected());
      assertEquals(s.responseCookie,
          s.blocking.ping(s.ping(s.requestCookie)).getCookie());
      s.shutdown();
    }
  }

  /** Runs the jar in batch mode; returns exit code, stdout, stderr. */
  private List<Object> batch(String... commandArgs) throws Exception {
    List<String> cmd = new ArrayList<>(List.of(ServerProcess.java(), "-jar",
        ServerProcess.jar().toString(), "--batch", "--output_base=" + base,
        "--product_name=Quarn", "--option_sources="));
    cmd.addAll(Arrays.asList(commandArgs));
    File out = base.resolve("batch.out").toFile();
    File err = base.resolve("batch.err").toFile();
    Process p = new ProcessBuilder(cmd)
                    .redirectOutput(out)
                    .redirectError(err)
                    .redirectInput(new File("/dev/null"))
                    .start();
    if (!p.waitFor(ServerProcess.WAIT_MILLIS, TimeUnit.MILLISECONDS)) {
      p.destroyForcibly();
      throw new AssertionError("batch run did not end");
    }
    return Arrays.asList(p.exitValue(),
        Files.readString(out.toPath(), StandardCharsets.UTF_8),
        Files.readString(err.toPath(), StandardCharsets.UTF_8));
  }

  @Test
  public void batchModeRunsOneCommandInTheForeground() throws Exception {
    assertEquals(Arrays.asList(3, "hi\n", ""),
        batch("exec", "--startup_time=1", "--binary_path=/q",
            "--rc_source=client", "--client_cwd=" + base, "--", "sh", "-c",
            "echo hi; exit 3"));
    assertEquals(Arrays.asList(2, "",
                     "ERROR: Command 'nope' not found. Try 'quarn help'.\n"),
        batch("nope", "--startup_time=1"));
    assertEquals(0, batch("shutdown", "--startup_time=1").get(0));
    assertFalse(Files.exists(base.resolve("server/command_port")));
  }

  @Test
  public void refusesABadCommandLine() throws Exception {
    Process p = new ProcessBuilder(ServerProcess.java(), "-jar",
        ServerProcess.jar().toString(), "--output_base=" + base,
        "--max_idle_secs=soon")
                    .redirectErrorStream(true)
                    .start();
    String text =
        new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(ServerProcess.WAIT_MILLIS, TimeUnit.MILLISECONDS));
    assertEquals(text, 2, p.exitValue());
    assertTrue(text, text.contains("--max_idle_secs=soon"));
  }
}
