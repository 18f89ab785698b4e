// Hidden commands that break the protocol on purpose, so that the client's
// handling of a misbehaving server can be tested against a real one. They
// are not listed by "help" and exist only in server mode.
package com.quarn.server;

import io.grpc.Status;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.List;

final class FaultCommands {
  /** The cookie fault_wrong_cookie sends instead of the response cookie. */
  static final String WRONG_COOKIE = "this-is-not-the-response-cookie";

  private FaultCommands() {}

  /** Output, then one message with a wrong cookie, then a normal finish. */
  static int wrongCookie(CommandContext c) throws UsageException {
    noArguments(c);
    c.out.print("output before the wrong cookie\n");
    c.stream.send(
        c.stream.message()
            .setCookie(WRONG_COOKIE)
            .setStandardOutput(com.google.protobuf.ByteString.copyFromUtf8(
                "output with a wrong cookie\n")));
    return 0;
  }

  /** A finished message with the given code (default 0), then more output. */
  static int outputAfterFinished(CommandContext c) throws UsageException {
    int code = optionalCode(c, 0);
    c.out.print("output before finished\n");
    c.stream.send(c.stream.message().setFinished(true).setExitCode(code));
    c.out.print("output after finished\n");
    c.out.printErr("error after finished\n");
    c.stream.complete();
    return code;
  }

  /**
   * Output, then an OK end without finished; optionally an abrupt-exit file.
   */
  static int noFinished(CommandContext c) throws UsageException {
    if (!c.request.ownArgs.isEmpty()) {
      ServerFiles.writeAbruptExitCode(c.options.outputBase, optionalCode(c, 0));
    }
    c.out.print("output without a finished message\n");
    c.stream.complete();
    return 0;
  }

  /** Output, then a non-OK status. */
  static int errorStatus(CommandContext c) throws UsageException {
    noArguments(c);
    c.out.print("output before an error status\n");
    c.stream.fail(Status.INTERNAL.withDescription(
        "deliberate failure of fault_error_status"));
    return 0;
  }

  /**
   * Writes the abrupt-exit file (default code 37), sends some output and
   * halts the JVM, so that the client sees the call break off.
   */
  static int halt(CommandContext c) throws UsageException {
    int code = optionalCode(c, CommandContext.EXIT_INTERNAL);
    ServerFiles.writeAbruptExitCode(c.options.outputBase, code);
    c.out.print("halting the server\n");
    // Give the transport a moment to put the output on the wire first.
    Commands.waitOrCancel(c, 200_000_000L);
    Runtime.getRuntime().halt(1);
    return code;
  }

  /**
   * Appends one line to the given file (relative to the client's working
   * directory) and halts the JVM before sending anything, not even the
   * command id: a server that dies under a command it has begun, so that a
   * test can count how often one command reached a server.
   */
  static int haltUnanswered(CommandContext c) throws UsageException {
    List<String> args = c.request.ownArgs;
    if (args.size() != 1) {
      throw new UsageException("usage: fault_halt_unanswered <file>");
    }
    Path file = Paths.get(c.request.clientCwd).resolve(args.get(0));
    try {
      Files.write(file, "ran\n".getBytes(StandardCharsets.UTF_8),
          StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    } catch (IOException e) {
      throw new UsageException("cannot append to " + file + ": " + e);
    }
    Runtime.getRuntime().halt(1);
    return CommandContext.EXIT_INTERNAL;
  }

  /**
   * Loses a thread of the server to an exception nobody catches, then waits
   * for the end that loss must bring; the server is not to run on without
   * the thread.
   */
  static int uncaught(CommandContext c) {
    c.out.print("losing a thread\n");
    Thread thread = new Thread(() -> {
      throw new IllegalStateException("deliberate failure of fault_uncaught");
    }, "fault-uncaught");
    thread.start();
    Commands.waitOrCancel(c, 60_000_000_000L);
    return CommandContext.EXIT_INTERNAL;
  }

  /**
   * The next shutdown is answered as usual (termination expected) but the
   * server exits only after the given seconds, or never without them, so
   * the client's wait for the process and its kill can be tested.
   */
  static int ignoreShutdown(CommandContext c) throws UsageException {
    List<String> args = c.request.ownArgs;
    long delayMillis = args.isEmpty()
        ? -1
        : secondsInMillis(c, "usage: fault_ignore_shutdown [<seconds>]");
    c.state.setIgnoreNextShutdown(delayMillis);
    c.out.print(delayMillis < 0
            ? "the next shutdown will be answered but not carried out\n"
            : "the next shutdown will be carried out " + args.get(0)
                + " seconds late\n");
    return 0;
  }

  /**
   * Sends a command id that names no running command, prints "ready" and
   * waits up to a minute, so that the client's Cancel reaches nothing.
   * The command still ends when its client goes away.
   */
  static int staleCommandId(CommandContext c) throws UsageException {
    noArguments(c);
    c.stream.sendCommandId(c.commandId + "-stale");
    c.out.print("ready\n");
    return Commands.waitOrCancel(c, 60_000_000_000L)
        ? 0
        : CommandContext.EXIT_CANCELLED;
  }

  /**
   * Output, a wait of the given seconds, then the command id; then waits up
   * to a minute for a cancel (exit 8 when it comes, 0 otherwise).
   */
  static int lateCommandId(CommandContext c) throws UsageException {
    long delayMillis =
        secondsInMillis(c, "usage: fault_late_command_id <seconds>");
    c.out.print("the command id follows later\n");
    sleepUninterruptibly(delayMillis);
    c.stream.sendCommandId(c.commandId);
    if (Commands.waitOrCancel(c, 60_000_000_000L)) {
      return 0;
    }
    c.out.printErr("cancelled after the late command id\n");
    return CommandContext.EXIT_CANCELLED;
  }

  private static void sleepUninterruptibly(long millis) {
    long deadline = System.currentTimeMillis() + millis;
    long left;
    while ((left = deadline - System.currentTimeMillis()) > 0) {
      try {
        Thread.sleep(left);
      } catch (InterruptedException e) {
        // Before its id is out the command cannot be cancelled by the client.
      }
    }
  }

  /**
   * The command's one argument, a number of seconds from 0 to 3600, in
   * milliseconds; anything else is refused with the given usage line.
   */
  private static long secondsInMillis(CommandContext c, String usage)
      throws UsageException {
    List<String> args = c.request.ownArgs;
    double seconds;
    try {
      seconds = args.size() == 1 ? Double.parseDouble(args.get(0)) : -1;
    } catch (NumberFormatException e) {
      seconds = -1;
    }
    if (!(seconds >= 0) || seconds > 3600) {
      throw new UsageException(usage);
    }
    return (long) (seconds * 1000);
  }

  private static int optionalCode(CommandContext c, int defaultCode)
      throws UsageException {
    List<String> args = c.request.ownArgs;
    if (args.isEmpty()) {
      return defaultCode;
    }
    try {
      if (args.size() == 1) {
        return Integer.parseInt(args.get(0));
      }
    } catch (NumberFormatException e) {
      // Reported below.
    }
    throw new UsageException(
        c.request.command + " takes at most one exit code");
  }

  private static void noArguments(CommandContext c) throws UsageException {
    if (!c.request.ownArgs.isEmpty()) {
      throw new UsageException(c.request.command + " takes no arguments");
    }
  }
}
