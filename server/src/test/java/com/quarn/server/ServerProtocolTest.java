// Checks the server against the protocol the client relies on, over a real
// gRPC connection to a real server process: the server files, the cookies
// on every call and answer, the command id, concurrent commands, cancel,
// the command table's texts, and the hidden fault commands.
package com.quarn.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.quarn.server.proto.CommandProtos.RunResponse;
import io.grpc.Status;
import io.grpc.StatusRuntimeException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.List;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

public class ServerProtocolTest {
  private static ServerProcess server;

  @BeforeClass
  public static void startServer() throws Exception {
    server =
        ServerProcess.start("--workspace_directory=/w/ws", "--install_md5=abc");
  }

  @AfterClass
  public static void stopServer() throws Exception {
    server.close();
  }

  @Test
  public void publishesAddressAndPrivateCookies() throws Exception {
    assertTrue(
        server.address, server.address.matches("127\\.0\\.0\\.1:[1-9][0-9]*"));
    assertTrue(server.requestCookie.matches("[0-9a-f]{32}"));
    assertTrue(server.responseCookie.matches("[0-9a-f]{32}"));
    assertFalse(server.requestCookie.equals(server.responseCookie));
    Path dir = server.outputBase.resolve("server");
    for (String name : List.of("request_cookie", "response_cookie")) {
      assertEquals(name, "rw-------",
          PosixFilePermissions.toString(
              Files.getPosixFilePermissions(dir.resolve(name))));
    }
    String jvmOut = ServerProcess.read(server.outputBase.resolve("jvm.out"));
    assertFalse(
        "cookie in the server's output", jvmOut.contains(server.requestCookie));
  }

  @Test
  public void pingAnswersWithTheResponseCookie() {
    assertEquals(server.responseCookie,
        server.blocking.ping(server.ping(server.requestCookie)).getCookie());
  }

  private static Path marker() {
    return server.outputBase.resolve("must-not-exist");
  }

  private static void pingWithWrongCookie() {
    server.blocking.ping(server.ping("wrong"));
  }

  private static void cancelWithEmptyCookie() {
    server.blocking.cancel(
        server.cancelRequest("x").toBuilder().setCookie("").build());
  }

  private static void runWithWrongCookie() {
    String wrong = server.requestCookie + "x";
    server.blocking
        .run(ServerProcess.request(
            wrong, "exec", "--", "touch", marker().toString()))
        .forEachRemaining(r -> {});
  }

  @Test
  public void refusesAWrongCookieOnEveryCall() throws Exception {
    List<Runnable> calls = List.of(ServerProtocolTest::pingWithWrongCookie,
        ServerProtocolTest::cancelWithEmptyCookie,
        ServerProtocolTest::runWithWrongCookie);
    for (Runnable call : calls) {
      try {
        call.run();
        throw new AssertionError("a call with a wrong cookie was answered");
      } catch (StatusRuntimeException e) {
        assertEquals(Status.Code.PERMISSION_DENIED, e.getStatus().getCode());
      }
    }
    assertFalse(Files.exists(marker()));
  }

  @Test
  public void everyAnswerCarriesTheCookieAndTheIdComesFirst() {
    ServerProcess.RunResult r =
        server.run("version", "--startup_time=1", "--binary_path=/q");
    assertEquals(Status.Code.OK, r.status().getCode());
    assertFalse(r.messages.get(0).getCommandId().isEmpty());
    for (RunResponse m : r.messages) {
      assertEquals(server.responseCookie, m.getCookie());
    }
    assertEquals(0, r.exitCode());
    assertFalse(r.finished().getTerminationExpected());
    assertTrue(r.stdout(), r.stdout().startsWith("Quarn reference server "));
  }

  /**
   * A quick command runs on the transport's thread, where a wait for the
   * transport would never end: each must end its stream, whatever its
   * arguments, within the messages the stream sends without waiting.
   */
  @Test
  public void quickCommandsEndWithinTheStreamsCredit() {
    int quick = 0;
    for (Command c : Commands.visibleCommands()) {
      if (!c.quick) {
        continue;
      }
      quick++;
      for (List<String> args : List.of(List.of(c.name),
               List.of(c.name, "--client_cwd=/w", "extra"),
               List.of(c.name, "--default_override=x"))) {
        ServerProcess.RunResult r = server.run(args.toArray(new String[0]));
        assertEquals(args.toString(), Status.Code.OK, r.status().getCode());
        r.finished();
        assertTrue(args + ": " + r.messages.size() + " messages",
            r.messages.size() <= RunStream.MAX_UNREADY_MESSAGES);
      }
    }
    assertTrue("no quick command in the table", quick > 0);
  }

  @Test
  public void commandTexts() {
    /**
     * A command, a text its standard output or error must hold, its exit code.
     */
    final class Row {
      final List<String> args;
      final String expected;
      final int code;

      Row(List<String> args, String expected, int code) {
        this.args = args;
        this.expected = expected;
        this.code = code;
      }
    }
    List<Row> rows = List.of(new Row(List.of("help"), "  exec ", 0),
        new Row(List.of("--help"), "Available commands:", 0),
        new Row(List.of("help", "exec"), "Usage: quarn exec -- <program>", 0),
        new Row(List.of("help", "startup_options"),
            "--connect_timeout_secs=<1..120> (default: 10)", 0),
        new Row(List.of("help", "fault_halt"),
            "ERROR: no help for 'fault_halt'", 2),
        new Row(List.of("frobnicate"),
            "ERROR: Command 'frobnicate' not found. Try 'quarn help'.", 2),
        new Row(List.of("info", "workspace"), "/w/ws\n", 0),
        new Row(List.of("info", "install_md5", "max_idle_secs"),
            "install_md5: abc\nmax_idle_secs: 600\n", 0),
        new Row(List.of("info", "nokey"), "ERROR: unknown info key 'nokey'", 2),
        new Row(List.of("sleep", "x"), "ERROR: sleep: 'x' is not a number", 2),
        new Row(List.of("exec"), "ERROR: usage: exec", 2),
        new Row(List.of("fault_late_command_id"),
            "ERROR: usage: fault_late_command_id <seconds>", 2),
        new Row(List.of("fault_late_command_id", "soon"),
            "ERROR: usage: fault_late_command_id <seconds>", 2),
        new Row(List.of("fault_ignore_shutdown", "-1"),
            "ERROR: usage: fault_ignore_shutdown [<seconds>]", 2),
        new Row(List.of("fault_ignore_shutdown", "3601"),
            "ERROR: usage: fault_ignore_shutdown [<seconds>]", 2),
        new Row(List.of("fault_ignore_shutdown", "1", "2"),
            "ERROR: usage: fault_ignore_shutdown [<seconds>]", 2));
    for (Row row : rows) {
      ServerProcess.RunResult r = server.run(row.args.toArray(new String[0]));
      String text = r.stdout() + r.stderr();
      assertTrue(row.args + ": " + text, text.contains(row.expected));
      assertEquals(row.args.toString(), row.code, r.exitCode());
    }
  }

  @Test
  public void helpListsEveryStartupOption() {
    String text = server.run("help", "startup_options").stdout();
    for (String name : List.of("allow_configurable_attributes", "batch",
             "batch_cpu_scheduling", "block_for_lock", "client_debug",
             "deep_execroot", "experimental_oom_more_eagerly",
             "fatal_event_bus_exceptions", "host_jvm_debug", "master_quarnrc",
             "master_strelrc", "watchfs", "write_command_log",
             "quarnrc=", "strelrc=", "command_port=", "connect_timeout_secs=",
             "experimental_oom_more_eagerly_threshold=", "host_javabase=",
             "host_jvm_args=", "host_jvm_profile=", "invocation_policy=",
             "io_nice_level=", "install_base=", "max_idle_secs=",
             "output_base=", "output_user_root=")) {
      assertTrue(name,
          text.matches("(?s).*--(\\[no\\]|no)?"
              + java.util.regex.Pattern.quote(name) + ".*"));
    }
  }

  @Test
  public void infoShowsPidAndTheRcOptionsOfTheCommand() throws Exception {
    ServerProcess.RunResult r = server.run("info", "--startup_time=1",
        "--rc_source=client", "--default_override=0:common=--isatty=0",
        "--rc_source=/h/.quarnrc", "--default_override=1:build=--nope",
        "--default_override=1:info=--yes", "--client_cwd=/w", "rc_options");
    assertEquals(
        "--isatty=0 (common, from client)\n--yes (info, from /h/.quarnrc)\n",
        r.stdout());
    assertEquals(
        server.process.pid() + "\n", server.run("info", "server_pid").stdout());
  }

  @Test
  public void commandsRunConcurrentlyAndCancelStopsOne() throws Exception {
    ServerProcess.RunResult sleeper = server.startRun("sleep", "600");
    String id = sleeper.awaitCommandId();
    assertEquals("2\n", server.run("info", "commands_running").stdout());
    assertEquals(server.responseCookie,
        server.blocking.ping(server.ping(server.requestCookie)).getCookie());
    server.blocking.cancel(server.cancelRequest(id));
    sleeper.awaitEnd();
    assertEquals(CommandContext.EXIT_CANCELLED, sleeper.exitCode());
    // Cancelling an id that is gone is harmless.
    server.blocking.cancel(server.cancelRequest(id));
  }

  @Test
  public void faultCommandsMisbehaveAsAsked() throws Exception {
    ServerProcess.RunResult wrong = server.run("fault_wrong_cookie");
    assertEquals(Arrays.asList(server.responseCookie, server.responseCookie,
                     FaultCommands.WRONG_COOKIE, server.responseCookie),
        wrong.messages.stream()
            .map(RunResponse::getCookie)
            .collect(java.util.stream.Collectors.toList()));

    ServerProcess.RunResult late =
        server.run("fault_output_after_finished", "4");
    RunResponse last = late.messages.get(late.messages.size() - 1);
    assertEquals(4, late.exitCode());
    assertEquals(
        "error after finished\n", last.getStandardError().toStringUtf8());

    ServerProcess.RunResult none = server.run("fault_no_finished", "5");
    assertEquals(Status.Code.OK, none.status().getCode());
    assertFalse(none.messages.stream().anyMatch(RunResponse::getFinished));
    Path abrupt = server.outputBase.resolve("exit_code_to_use_on_abrupt_exit");
    assertEquals("5", ServerProcess.read(abrupt));
    Files.delete(abrupt);

    assertEquals(Status.Code.INTERNAL,
        server.run("fault_error_status").status().getCode());

    ServerProcess.RunResult lateId =
        server.startRun("fault_late_command_id", "0.2");
    lateId.awaitStdout("the command id follows later");
    String id = lateId.awaitCommandId();
    assertTrue(lateId.messages.get(0).getCommandId().isEmpty());
    server.blocking.cancel(server.cancelRequest(id));
    lateId.awaitEnd();
    assertEquals(CommandContext.EXIT_CANCELLED, lateId.exitCode());
  }
}
