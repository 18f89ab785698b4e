// The command table: every command the server knows, with its help text,
// in one place; "help" is generated from it. The simple commands live
// here; exec, info and the fault commands have files of their own.
package com.quarn.server;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;

final class Commands {
  static final String VERSION = BuildInfo.version();

  private static final List<Command> TABLE = Collections.unmodifiableList(List.of(
      Command.visible("clean", "clean [--expunge]",
          "Removes output; --expunge removes the whole output base.",
          CleanCommand.DETAILS, CleanCommand::run),
      Command.visible("exec", "exec -- <program> [<argument>...]",
          "Runs a program in the client's directory and streams its output.",
          "Runs <program> with the given arguments in the client's working directory\n"
              + "and with the client's environment. A <program> without a \"/\" is looked\n"
              + "up in the PATH of that environment. Its standard output and standard\n"
              + "error are streamed to the client as they are produced, and the exit code\n"
              + "is the program's. Cancelling (Ctrl-C in the client) sends SIGTERM to\n"
              + "the program and its children, then SIGKILL after a short grace period;\n"
              + "what the program prints while it stops still reaches the client. A\n"
              + "cancelled exec exits with 8; a program that had already ended keeps\n"
              + "its own exit code. A program that cannot be found exits with 127, one\n"
              + "that cannot be started with 126.",
          ExecCommand::run),
      Command.visible("help", "help [<command> | startup_options]",
          "Prints help for a command, or the startup options.",
          "Without an argument, lists the commands. With a command name, describes\n"
              + "that command. \"help startup_options\" lists every startup option with\n"
              + "its default.",
          Commands::help),
      Command.visible("info", "info [<key>...]",
          "Prints information about the server.",
          "Without an argument, prints every key with its value, one \"key: value\"\n"
              + "line each. With one key, prints only that value; with several keys,\n"
              + "a \"key: value\" line for each. Keys: "
              + String.join(", ", InfoCommand.KEYS) + ".",
          InfoCommand::run),
      Command.visible("shutdown", "shutdown", "Stops the server.",
          "Ends the command stream and stops the server process within seconds;\n"
              + "other running commands are cancelled.",
          Commands::shutdown),
      Command.visible("sleep", "sleep <seconds>", "Waits; can be cancelled.",
          "Waits the given number of seconds (a decimal number, fractions allowed)\n"
              + "and exits with 0, or with 8 when cancelled first.",
          Commands::sleep),
      Command.quick("version", "version", "Prints the version of the server.",
          "Prints the server's version and the Java runtime it runs on.",
          Commands::version),
      Command.fault("fault_wrong_cookie", "fault_wrong_cookie",
          "Sends one output message with a wrong response cookie.", false,
          FaultCommands::wrongCookie),
      Command.fault("fault_output_after_finished",
          "fault_output_after_finished [<exit code>]",
          "Sends more output after the finished message.", false,
          FaultCommands::outputAfterFinished),
      Command.fault("fault_no_finished",
          "fault_no_finished [<abrupt exit code>]",
          "Ends the stream with an OK status but without a finished message.",
          false, FaultCommands::noFinished),
      Command.fault("fault_error_status", "fault_error_status",
          "Ends the stream with a non-OK status.", false,
          FaultCommands::errorStatus),
      Command.fault("fault_halt", "fault_halt [<abrupt exit code>]",
          "Leaves the abrupt-exit file and halts the server mid-command.",
          false, FaultCommands::halt),
      Command.fault("fault_halt_unanswered", "fault_halt_unanswered <file>",
          "Appends a line to the file and halts the server before answering.",
          true, FaultCommands::haltUnanswered),
      Command.fault("fault_ignore_shutdown",
          "fault_ignore_shutdown [<seconds>]",
          "Makes the server answer the next shutdown without exiting (or "
              + "exit only the given seconds later).",
          false, FaultCommands::ignoreShutdown),
      Command.fault("fault_stale_command_id", "fault_stale_command_id",
          "Names itself by an id that no command has, then waits for a minute.",
          true, FaultCommands::staleCommandId),
      Command.fault("fault_late_command_id", "fault_late_command_id <seconds>",
          "Sends output, waits, and only then sends its command id.", true,
          FaultCommands::lateCommandId),
      Command.fault("fault_uncaught", "fault_uncaught",
          "Throws an exception that no one catches in a thread of its own.",
          false, FaultCommands::uncaught)));

  private Commands() {}

  /** The command with that name, or null. "--help", "-help", "-h" mean help. */
  static Command find(String name) {
    if (name.isEmpty() || name.equals("--help") || name.equals("-help")
        || name.equals("-h")) {
      name = "help";
    }
    for (Command c : TABLE) {
      if (c.name.equals(name)) {
        return c;
      }
    }
    return null;
  }

  static List<Command> visibleCommands() {
    List<Command> result = new ArrayList<>();
    for (Command c : TABLE) {
      if (!c.hidden) {
        result.add(c);
      }
    }
    return result;
  }

  private static int version(CommandContext c) throws UsageException {
    noArguments(c);
    c.out.print(c.options.productName + " reference server " + VERSION
        + "\nJava " + System.getProperty("java.version") + " ("
        + System.getProperty("java.home") + ")\n");
    return 0;
  }

  private static int help(CommandContext c) throws UsageException {
    List<String> args = c.request.ownArgs;
    String product = c.options.lowerCaseProductName();
    if (args.isEmpty()) {
      c.out.print(overview(product));
      return 0;
    }
    if (args.size() > 1) {
      throw new UsageException("help takes at most one topic");
    }
    String topic = args.get(0);
    if (topic.equals("startup_options")) {
      c.out.print(StartupOptionHelp.text(product));
      return 0;
    }
    Command command = find(topic);
    if (command == null || command.hidden) {
      throw new UsageException(
          "no help for '" + topic + "'. Try '" + product + " help'.");
    }
    c.out.print("Usage: " + product + " " + command.usage + "\n\n"
        + command.details + "\n");
    return 0;
  }

  private static String overview(String product) {
    StringBuilder s = new StringBuilder();
    s.append("Usage: ").append(product).append(
        " <startup options> <command> <args>\n\n");
    s.append("Available commands:\n");
    for (Command c : visibleCommands()) {
      s.append(String.format(Locale.ROOT, "  %-10s %s\n", c.name, c.summary));
    }
    s.append("\nGetting more help:\n");
    s.append("  ").append(product).append(" help <command>\n");
    s.append("  ").append(product).append(" help startup_options\n");
    return s.toString();
  }

  private static int shutdown(CommandContext c) throws UsageException {
    noArguments(c);
    c.shutdownRequested = !c.batch();
    // A client that replaces the server (other startup options, another
    // version, a moved workspace) says so in its description.
    if (c.clientDescription.endsWith("(for shutdown)")) {
      c.stopReason = ServerFiles.outputBaseIntact(c.options.outputBase)
          ? Cancellation.BY_RESTART
          : Cancellation.BY_LOST_FILES;
    }
    return 0;
  }

  private static int sleep(CommandContext c) throws UsageException {
    List<String> args = c.request.ownArgs;
    if (args.size() != 1) {
      throw new UsageException("usage: sleep <seconds>");
    }
    double seconds;
    try {
      seconds = Double.parseDouble(args.get(0));
    } catch (NumberFormatException e) {
      seconds = -1;
    }
    if (!(seconds >= 0) || seconds > 1e9) {
      throw new UsageException(
          "sleep: '" + args.get(0) + "' is not a number of seconds");
    }
    return waitOrCancel(c, (long) (seconds * 1e9))
        ? 0
        : CommandContext.EXIT_CANCELLED;
  }

  /**
   * Waits the given time; returns false when the command was cancelled
   * (after telling its client why, when somebody else cancelled it).
   */
  static boolean waitOrCancel(CommandContext c, long nanos) {
    long deadline = System.nanoTime() + nanos;
    while (true) {
      if (c.cancellation.isCancelled()) {
        c.explainCancellation();
        return false;
      }
      long left = deadline - System.nanoTime();
      if (left <= 0) {
        return true;
      }
      try {
        Thread.sleep(Math.min(left / 1_000_000 + 1, 1000));
      } catch (InterruptedException e) {
        // A cancel interrupts the sleep; the loop sees it.
      }
    }
  }

  private static void noArguments(CommandContext c) throws UsageException {
    if (!c.request.ownArgs.isEmpty()) {
      throw new UsageException(c.request.command + " takes no arguments");
    }
  }
}
