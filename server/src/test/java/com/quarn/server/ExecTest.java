// Checks "exec" on a real server: the program runs in the client's
// directory with the client's environment and PATH, its output streams
// while it runs, large output arrives whole, its exit code is passed on,
// and a cancel stops it (and a program that ignores SIGTERM too).
package com.quarn.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import org.junit.After;
import org.junit.AfterClass;
import org.junit.Before;
import org.junit.BeforeClass;
import org.junit.Test;

public class ExecTest {
  private static ServerProcess server;
  private Path dir;

  @BeforeClass
  public static void startServer() throws Exception {
    server = ServerProcess.start();
  }

  @AfterClass
  public static void stopServer() throws Exception {
    server.close();
  }

  @Before
  public void makeDirectory() throws Exception {
    dir = Files.createTempDirectory("quarn-exec-test").toRealPath();
  }

  @After
  public void removeDirectory() throws Exception {
    ServerProcess.deleteTree(dir);
  }

  /** The argument list the client sends for "exec -- program...". */
  private String[] exec(List<String> env, String... program) {
    List<String> args =
        new ArrayList<>(List.of("exec", "--startup_time=3", "--binary_path=/q",
            "--rc_source=client", "--default_override=0:common=--isatty=0"));
    for (String e : env) {
      args.add("--client_env=" + e);
    }
    args.add("--client_cwd=" + dir);
    args.add("--");
    args.addAll(List.of(program));
    return args.toArray(new String[0]);
  }

  private String[] exec(String... program) {
    return exec(List.of("PATH=" + System.getenv("PATH")), program);
  }

  @Test
  public void runsInTheClientsDirectoryWithTheClientsEnvironment()
      throws Exception {
    Path bin = Files.createDirectory(dir.resolve("bin"));
    Path tool = bin.resolve("quarn-test-tool");
    Files.writeString(tool,
        "#!/bin/sh\necho \"tool in $(pwd) with [$Q_VALUE] [$HOME]\" \"$@\"\n");
    Files.setPosixFilePermissions(
        tool, PosixFilePermissions.fromString("rwx------"));
    ServerProcess.RunResult r = server.run(
        exec(List.of("PATH=" + bin + ":/usr/bin:/bin", "Q_VALUE=a=b c"),
            "quarn-test-tool", "--client_env=X=1", "--client_cwd=/"));
    assertEquals(
        "tool in " + dir + " with [a=b c] [] --client_env=X=1 --client_cwd=/\n",
        r.stdout());
    assertEquals(0, r.exitCode());
  }

  @Test
  public void passesExitCodesOnAndReportsWhatCannotRun() {
    String path = "PATH=" + System.getenv("PATH");
    String gone = "--client_cwd=" + dir.resolve("gone");
    // Each row: the arguments, the expected exit code, a text of stderr.
    List<List<Object>> rows =
        List.of(List.of(exec("sh", "-c", "echo oops >&2; exit 7"), 7, "oops"),
            List.of(exec("no-such-program-here"), ExecCommand.EXIT_NOT_FOUND,
                "'no-such-program-here' not found"),
            List.of(exec(List.of(path, "BAD=a\0b"), "true"), 2,
                "cannot be passed to a program"),
            List.of(new String[] {"exec", gone, "--", "/bin/true"},
                ExecCommand.EXIT_CANNOT_RUN, "does not exist"));
    for (List<Object> row : rows) {
      ServerProcess.RunResult r = server.run((String[]) row.get(0));
      String name = List.of((String[]) row.get(0)).toString();
      assertEquals(name, row.get(1), r.exitCode());
      assertTrue(
          name + ": " + r.stderr(), r.stderr().contains((String) row.get(2)));
    }
  }

  @Test
  public void streamsOutputWhileTheProgramRuns() throws Exception {
    Path go = dir.resolve("go");
    ServerProcess.RunResult r = server.startRun(exec("sh", "-c",
        "echo ready; echo to-stderr >&2; while [ ! -e go ]; do sleep 0.05; done; echo done"));
    r.awaitStdout("ready\n");
    assertEquals(null, r.status());
    Files.createFile(go);
    r.awaitEnd();
    assertEquals("ready\ndone\n", r.stdout());
    assertEquals("to-stderr\n", r.stderr());
    assertEquals(0, r.exitCode());
  }

  @Test
  public void largeOutputArrivesWhole() {
    long size = 50L * 1024 * 1024 + 17;
    ServerProcess.RunResult r =
        server.run(exec("head", "-c", Long.toString(size), "/dev/zero"));
    assertEquals(size, r.stdoutBytes());
    assertEquals(0, r.exitCode());
  }

  @Test
  public void aFileCopiedByCatArrivesByteForByte() throws Exception {
    // cat writes more than a pipe holds at a time, so the copier gathers
    // several reads into each message; sizes around the pipe's and the
    // message's capacity, and random bytes, so that a lost, repeated or
    // reordered piece shows.
    java.util.Random random = new java.util.Random(29);
    long[] sizes = {PipeCopier.PIPE_BYTES, PipeCopier.PIPE_BYTES + 1,
        ExecCommand.CHUNK_BYTES, 3L * ExecCommand.CHUNK_BYTES + 4097,
        24L * 1024 * 1024 + 5};
    for (long size : sizes) {
      byte[] content = new byte[(int) size];
      random.nextBytes(content);
      Path file = dir.resolve("data-" + size);
      Files.write(file, content);
      ServerProcess.RunResult r = server.run(exec("cat", file.toString()));
      assertEquals("size " + size, 0, r.exitCode());
      assertTrue("size " + size,
          java.util.Arrays.equals(content, r.stdoutByteArray()));
    }
  }

  @Test
  public void blocksAndLinesInTurnArriveInOrder() throws Exception {
    // Blocks of many sizes (full pipes, partial ones, several messages'
    // worth) with a short line after each: reads that find the pipe full
    // and reads that do not take turns, and messages of every length up to
    // the largest are cut from the copier's buffer.
    java.util.Random random = new java.util.Random(31);
    byte[] data = new byte[3 * ExecCommand.CHUNK_BYTES];
    random.nextBytes(data);
    Path file = dir.resolve("blocks");
    Files.write(file, data);
    java.io.ByteArrayOutputStream expected = new java.io.ByteArrayOutputStream();
    StringBuilder script = new StringBuilder();
    for (int i = 0; i < 24; i++) {
      int size = (int) ((i * 524_287L) % data.length);
      script.append("head -c ").append(size).append(" '").append(file).append("'; echo ").append(i)
          .append(";");
      expected.write(data, 0, size);
      expected.write((i + "\n").getBytes(StandardCharsets.US_ASCII));
    }
    ServerProcess.RunResult r =
        server.run(exec("sh", "-c", script.toString()));
    assertEquals(0, r.exitCode());
    assertEquals(expected.size(), r.stdoutBytes());
    assertTrue(java.util.Arrays.equals(
        expected.toByteArray(), r.stdoutByteArray()));
  }

  @Test
  public void aFullPipeFollowedByAPauseIsNotHeldBack() throws Exception {
    // Exactly a pipe's worth, then the program waits for the test: the
    // copier must send what it has instead of waiting for more.
    Path go = dir.resolve("go");
    ServerProcess.RunResult r = server.startRun(exec("sh", "-c",
        "head -c " + PipeCopier.PIPE_BYTES + " /dev/zero;"
            + " while [ ! -e go ]; do sleep 0.05; done; echo done"));
    r.awaitStdoutBytes(PipeCopier.PIPE_BYTES);
    assertEquals(null, r.status());
    Files.createFile(go);
    r.awaitEnd();
    assertEquals(PipeCopier.PIPE_BYTES + 5, r.stdoutBytes());
    assertEquals(0, r.exitCode());
  }

  @Test
  public void cancelStopsTheProgram() throws Exception {
    // The second program ignores SIGTERM, so only the SIGKILL stops it.
    List<String> scripts = List.of("echo $$; exec sleep 600",
        "trap '' TERM; echo $$; while :; do sleep 0.1; done");
    for (String script : scripts) {
      ServerProcess.RunResult r = server.startRun(exec("sh", "-c", script));
      r.awaitStdout("\n");
      long pid = Long.parseLong(r.stdout().trim());
      server.blocking.cancel(server.cancelRequest(r.awaitCommandId()));
      r.awaitEnd();
      assertEquals(script, CommandContext.EXIT_CANCELLED, r.exitCode());
      ServerProcess.waitFor(
          () -> ServerProcess.ended(pid), "the end of the cancelled program");
    }
  }

  @Test
  public void aClientThatGoesAwayStopsTheProgram() throws Exception {
    io.grpc.ManagedChannel own =
        io.grpc.netty.NettyChannelBuilder.forTarget(server.address)
            .usePlaintext()
            .build();
    try {
      ServerProcess.RunResult r = new ServerProcess.RunResult();
      com.quarn.server.proto.CommandServerGrpc.newStub(own).run(
          ServerProcess.request(server.requestCookie,
              exec("sh", "-c", "echo $$; exec sleep 600")),
          r);
      r.awaitStdout("\n");
      long pid = Long.parseLong(r.stdout().trim());
      own.shutdownNow();
      ServerProcess.waitFor(
          () -> ServerProcess.ended(pid), "the end of the abandoned program");
    } finally {
      own.shutdownNow();
    }
  }

  @Test
  public void aProgramMayCallTheServerAgain() {
    // The program runs a second command on the same server while the first
    // is still open; it must not wait for the first one.
    ServerProcess.RunResult outer =
        server.startRun(exec("sh", "-c", "echo started; sleep 600"));
    outer.awaitStdout("started");
    ServerProcess.RunResult inner = server.run(exec("echo", "inner"));
    assertEquals("inner\n", inner.stdout());
    server.blocking.cancel(server.cancelRequest(outer.awaitCommandId()));
    outer.awaitEnd();
    assertFalse(outer.stdout().contains("inner"));
  }
}
