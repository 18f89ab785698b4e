// One entry of the command table: the word, its help texts, whether it is
// listed by "help", and the code that runs it.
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
  final Handler handler;

  Command(String name, String usage, String summary, String details,
      boolean hidden, boolean sendsOwnId, boolean needsServer,
      Handler handler) {
    this.name = name;
    this.usage = usage;
    this.summary = summary;
    this.details = details;
    this.hidden = hidden;
    this.sendsOwnId = sendsOwnId;
    this.needsServer = needsServer;
    this.handler = handler;
  }

  static Command visible(String name, String usage, String summary,
      String details, Handler handler) {
    return new Command(
        name, usage, summary, details, false, false, false, handler);
  }

  static Command fault(String name, String usage, String summary,
      boolean sendsOwnId, Handler handler) {
    return new Command(
        name, usage, summary, summary, true, sendsOwnId, true, handler);
  }
}
