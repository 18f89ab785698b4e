// Checks that a program's output reaches the Run stream byte for byte when
// the server hands its read buffer to the transport without copying it: a
// buffer reused before its message was sent would show up here as repeated
// or torn chunks, which output of constant bytes could not reveal.
package com.quarn.server;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.List;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

public class RunStreamTest {
  private static ServerProcess server;

  @BeforeClass
  public static void startServer() throws Exception {
    server = ServerProcess.start();
  }

  @AfterClass
  public static void stopServer() throws Exception {
    server.close();
  }

  private static String[] exec(String... program) {
    List<String> head = List.of("exec", "--startup_time=3", "--binary_path=/q",
        "--rc_source=client", "--default_override=0:common=--isatty=0",
        "--client_env=PATH=" + System.getenv("PATH"), "--client_cwd=/tmp",
        "--");
    String[] args = head.toArray(new String[head.size() + program.length]);
    System.arraycopy(program, 0, args, head.size(), program.length);
    return args;
  }

  private static byte[] stdoutOf(ServerProcess.RunResult r) {
    ByteArrayOutputStream all = new ByteArrayOutputStream();
    synchronized (r) {
      r.messages.forEach(m -> all.writeBytes(m.getStandardOutput().toByteArray()));
    }
    return all.toByteArray();
  }

  private static byte[] numberLines(int count) {
    StringBuilder s = new StringBuilder();
    for (int i = 1; i <= count; i++) {
      s.append(i).append('\n');
    }
    return s.toString().getBytes(StandardCharsets.US_ASCII);
  }

  @Test
  public void everyByteOfAFastProgramArrivesInOrder() {
    // About 16 MB: many full chunks, each different from the one before.
    int count = 2_000_000;
    ServerProcess.RunResult r =
        server.run(exec("seq", "1", Integer.toString(count)));
    assertEquals(0, r.exitCode());
    assertArrayEquals(numberLines(count), stdoutOf(r));
  }

  @Test
  public void interleavedStreamsKeepTheirOwnBytes() {
    // Both copiers fill their buffers at once: neither may see the other's.
    int count = 300_000;
    String n = Integer.toString(count);
    ServerProcess.RunResult r = server.run(
        exec("sh", "-c", "seq 1 " + n + " & seq 1 " + n + " >&2; wait"));
    assertEquals(0, r.exitCode());
    assertArrayEquals(numberLines(count), stdoutOf(r));
    assertEquals(new String(numberLines(count), StandardCharsets.ISO_8859_1),
        r.stderr());
  }
}
