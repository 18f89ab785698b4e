// One entry of the command table: the word, its help texts, whether it is
// listed by "help", whether it may run on the transport's thread, and the
// code that runs it.
package com.quarn.server;

final class Command {
  /** Runs a command; returns its exit code. */
  interface Handler {
    int run(CommandContext context) throws UsageException;
  }

  final String name;
  final String usage;
  final String summary;
  final String details;
  /** Hidden commands exist only for the client's fault tests. */
  final boolean hidden;
  /** True when the command sends its command id itself (late on purpose). */
  final boolean sendsOwnId;
  /** True when the command needs the Run stream (not in batch mode). */
  final boolean needsServer;
  /**
   * True when the command only formats text the server holds in memory, so
   * it is run on the transport's thread that received its request instead
   * of being handed to a command thread: it must never block, never look
   * at its cancellation, and send fewer messages than the Run stream lets
   * through without waiting for the transport (RunStream's credit), since
   * on that thread nothing could wake it.
   */
  final boolean quick;
  final Handler handler;

  Command(String name, String usage, String summary, String details,
      boolean hidden, boolean sendsOwnId, boolean needsServer, boolean quick,
      Handler handler) {
    this.name = name;
    this.usage = usage;
    this.summary = summary;
    this.details = details;
    this.hidden = hidden;
    this.sendsOwnId = sendsOwnId;
    this.needsServer = needsServer;
    this.quick = quick;
    this.handler = handler;
  }

  static Command visible(String name, String usage, String summary,
      String details, Handler handler) {
    return new Command(
        name, usage, summary, details, false, false, false, false, handler);
  }

  /** A visible command that may run on the transport's thread (quick). */
  static Command quick(String name, String usage, String summary,
      String details, Handler handler) {
    return new Command(
        name, usage, summary, details, false, false, false, true, handler);
  }

  static Command fault(String name, String usage, String summary,
      boolean sendsOwnId, Handler handler) {
    return new Command(name, usage, summary, summary, true, sendsOwnId, true,
        false, handler);
  }
}
