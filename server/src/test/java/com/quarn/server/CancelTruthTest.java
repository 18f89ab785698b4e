// Checks that a real server reports cancellations as they happened: a
// program that has ended keeps its exit code, output printed after SIGTERM
// still arrives, a command ended by another client's shutdown or restart
// says why and announces the server's exit, a Cancel for an id that is not
// running is answered and logged, and info shows what the client sent.
package com.quarn.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.google.protobuf.ByteString;
import com.quarn.server.proto.CommandProtos.CancelResponse;
import com.quarn.server.proto.CommandProtos.RunRequest;
import java.io.File;
import java.nio.file.Files;
import java.util.List;
import org.junit.Test;

public class CancelTruthTest {
  /** A cancel checked against real programs, ended and running. */
  @Test
  public void aProgramThatHasEndedIsNotStopped() throws Exception {
    // Each row: the program, whether it must have ended before the cancel,
    // and what waitFor must answer (true: it ended on its own).
    List<List<Object>> rows = List.of(
        List.of(List.of("sh", "-c", "exit 3"), true, true),
        List.of(List.of("sleep", "600"), false, false));
    for (List<Object> row : rows) {
      @SuppressWarnings("unchecked")
      List<String> program = (List<String>) row.get(0);
      Process p = new ProcessBuilder(program)
                      .redirectOutput(new File("/dev/null"))
                      .start();
      try {
        if ((Boolean) row.get(1)) {
          ServerProcess.waitFor(() -> !p.isAlive(), "the end of " + program);
        }
        Cancellation cancelled = new Cancellation();
        cancelled.cancel();
        assertEquals(program.toString(), row.get(2),
            ExecCommand.waitFor(p, cancelled));
        if ((Boolean) row.get(2)) {
          assertEquals(3, p.exitValue());
        }
      } finally {
        p.destroyForcibly();
      }
    }
  }

  @Test
  public void outputPrintedWhileStoppingArrives() throws Exception {
    try (ServerProcess s = ServerProcess.start()) {
      ServerProcess.RunResult r = s.startRun("exec", "--", "sh", "-c",
          "trap 'echo cleaning up; echo bye >&2; exit 3' TERM; echo ready; "
              + "while :; do :; done");
      r.awaitStdout("ready\n");
      s.blocking.cancel(s.cancelRequest(r.awaitCommandId()));
      r.awaitEnd();
      assertEquals("ready\ncleaning up\n", r.stdout());
      assertEquals("bye\n", r.stderr());
      assertEquals(CommandContext.EXIT_CANCELLED, r.exitCode());
      // The command's own client asked: nothing to explain, no exit.
      assertFalse(r.finished().getTerminationExpected());
    }
  }

  @Test
  public void aCommandEndedByAnotherClientSaysWhy() throws Exception {
    // Each row: the description of the client asking for the shutdown,
    // whether the output base still has its install link, the line the
    // other command's client must get. A client that replaces the server
    // of an output base whose install link is gone found it removed under
    // the server (rm -rf), and the line says so.
    List<List<String>> rows = List.of(
        List.of("pid=2", "linked", Cancellation.BY_SHUTDOWN),
        List.of("pid=2 (for shutdown)", "linked", Cancellation.BY_RESTART),
        List.of("pid=2 (for shutdown)", "unlinked",
            Cancellation.BY_LOST_FILES));
    for (List<String> row : rows) {
      try (ServerProcess s = ServerProcess.start()) {
        if (row.get(1).equals("linked")) {
          Files.createSymbolicLink(s.outputBase.resolve("install"),
              s.outputBase.getRoot());
        }
        ServerProcess.RunResult sleeper = s.startRun("sleep", "600");
        sleeper.awaitCommandId();
        ServerProcess.RunResult shutdown = new ServerProcess.RunResult();
        s.async.run(RunRequest.newBuilder()
                        .setCookie(s.requestCookie)
                        .setClientDescription(row.get(0))
                        .addArg(ByteString.copyFromUtf8("shutdown"))
                        .build(),
            shutdown);
        sleeper.awaitEnd();
        assertEquals(row.toString(), row.get(2) + "\n", sleeper.stderr());
        assertEquals(CommandContext.EXIT_CANCELLED, sleeper.exitCode());
        assertTrue(row.toString(),
            sleeper.finished().getTerminationExpected());
        shutdown.awaitEnd();
        assertEquals(0, shutdown.exitCode());
      }
    }
  }

  @Test
  public void aCancelOfNoRunningCommandIsAnsweredAndLogged() throws Exception {
    try (ServerProcess s = ServerProcess.start()) {
      CancelResponse answer =
          s.blocking.cancel(s.cancelRequest("command-that-never-ran"));
      assertEquals(s.responseCookie, answer.getCookie());
      ServerProcess.waitFor(() -> {
        try {
          return Files.readString(s.outputBase.resolve("jvm.out"))
              .contains("Cancel of command id 'command-that-never-ran', "
                  + "which is not running; answered OK");
        } catch (java.io.IOException e) {
          return false;
        }
      }, "the log line of the stale cancel");
    }
  }

  @Test
  public void infoShowsWhatTheClientSent() throws Exception {
    try (ServerProcess s = ServerProcess.start()) {
      // Each row: block_for_lock, invocation_policy (empty: unset).
      for (List<Object> row : List.of(List.<Object>of(true, ""),
               List.<Object>of(false, "a policy\twith a tab"))) {
        RunRequest.Builder b = RunRequest.newBuilder()
                                   .setCookie(s.requestCookie)
                                   .setClientDescription("pid=77")
                                   .setBlockForLock((Boolean) row.get(0));
        if (!((String) row.get(1)).isEmpty()) {
          b.setInvocationPolicy((String) row.get(1));
        }
        for (String a : List.of("info", "client_description",
                 "block_for_lock", "invocation_policy")) {
          b.addArg(ByteString.copyFromUtf8(a));
        }
        ServerProcess.RunResult r = new ServerProcess.RunResult();
        s.async.run(b.build(), r);
        r.awaitEnd();
        assertEquals(row.toString(),
            "client_description: pid=77\nblock_for_lock: " + row.get(0)
                + "\ninvocation_policy: " + row.get(1) + "\n",
            r.stdout());
      }
    }
  }
}
