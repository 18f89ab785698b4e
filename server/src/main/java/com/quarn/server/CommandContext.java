// Everything one running command may use: the server's options and state,
// the split request and what else its client sent with it, the output
// sink, its cancellation, and (for the hidden fault commands only) the raw
// Run stream.
package com.quarn.server;

final class CommandContext {
  /** Exit code of a command that was cancelled. */
  static final int EXIT_CANCELLED = 8;
  /** Exit code of a bad command line. */
  static final int EXIT_USAGE = 2;
  /**
   * Exit code of a failure of the local environment: output that cannot be
   * written, an output base that cannot be removed.
   */
  static final int EXIT_LOCAL_ENVIRONMENT = 36;
  /** Exit code of a failure inside the server. */
  static final int EXIT_INTERNAL = 37;

  final StartupArgs options;
  final ServerState state;
  final CommandRequest request;
  final OutputSink out;
  final Cancellation cancellation;
  /** The raw Run stream, or null in batch mode. */
  final RunStream stream;
  /** The id sent to the client; empty in batch mode. */
  String commandId = "";
  /** Set by the shutdown command: the server exits after this command. */
  boolean shutdownRequested = false;
  /** With shutdownRequested: why the other running commands are cancelled. */
  String stopReason = Cancellation.BY_SHUTDOWN;
  /** The request's client_description; empty in batch mode. */
  String clientDescription = "";
  /** The request's block_for_lock as text; empty in batch mode. */
  String blockForLock = "";
  /** The request's invocation_policy; empty when unset or in batch mode. */
  String invocationPolicy = "";
  private boolean cancellationExplained = false;

  CommandContext(StartupArgs options, ServerState state, CommandRequest request,
      OutputSink out, Cancellation cancellation, RunStream stream) {
    this.options = options;
    this.state = state;
    this.request = request;
    this.out = out;
    this.cancellation = cancellation;
    this.stream = stream;
  }

  boolean batch() {
    return stream == null;
  }

  /**
   * Called where a cancel ends the command: when somebody other than the
   * command's own client cancelled it, says why in one line on standard
   * error, once, before anything the command prints while it stops.
   */
  void explainCancellation() {
    String why = cancellation.reason();
    if (why != null && !cancellationExplained) {
      cancellationExplained = true;
      out.printErr(why + "\n");
    }
  }

  /** Prints "ERROR: " and the message on standard error; returns code. */
  int fail(int code, String message) {
    out.printErr("ERROR: " + message + "\n");
    return code;
  }
}
