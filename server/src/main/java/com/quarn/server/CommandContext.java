// Everything one running command may use: the server's options and state,
// the split request, the output sink, its cancellation, and (for the
// hidden fault commands only) the raw Run stream.
package com.quarn.server;

final class CommandContext {
  /** Exit code of a command that was cancelled. */
  static final int EXIT_CANCELLED = 8;
  /** Exit code of a bad command line. */
  static final int EXIT_USAGE = 2;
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

  /** Prints "ERROR: " and the message on standard error; returns code. */
  int fail(int code, String message) {
    out.printErr("ERROR: " + message + "\n");
    return code;
  }
}
