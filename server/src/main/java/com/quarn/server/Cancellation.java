// The cancel state of one running command. Cancelling interrupts the thread
// that runs the command, so that blocking waits (a sleep, waiting for a
// program to end) return at once; commands also poll isCancelled(). A
// cancel that does not come from the command's own client (a shutdown or a
// restart asked for by another client) carries the line that tells the
// command's client why its command ended.
package com.quarn.server;

final class Cancellation {
  static final String BY_SHUTDOWN = "Command cancelled: the server is shutting "
      + "down at the request of another client.";
  static final String BY_RESTART = "Command cancelled: another client is "
      + "restarting the server for other startup options (or another "
      + "version or workspace).";
  static final String BY_EXPUNGE = "Command cancelled: another client is "
      + "removing this output base (clean --expunge); the server is shutting "
      + "down.";
  static final String BY_LOST_FILES = "Command cancelled: the server's output "
      + "base or its server files were removed or replaced; the server is "
      + "shutting down.";

  private boolean cancelled = false;
  private String reason = null;
  private Thread worker = null;

  /** Binds the cancellation to the thread running the command. */
  synchronized void bind(Thread thread) {
    worker = thread;
    if (cancelled) {
      thread.interrupt();
    }
  }

  /** Detaches the thread once the command has returned. */
  synchronized void unbind() {
    worker = null;
  }

  /** A cancel by the command's own client (or because it went away). */
  void cancel() {
    cancel(null);
  }

  /**
   * A cancel for the given reason (a line for the client), or null when
   * the command's own client asked. The first cancel decides the reason.
   */
  synchronized void cancel(String why) {
    if (!cancelled) {
      cancelled = true;
      reason = why;
    }
    if (worker != null) {
      worker.interrupt();
    }
  }

  synchronized boolean isCancelled() {
    return cancelled;
  }

  /** Why someone else cancelled the command; null when nobody else did. */
  synchronized String reason() {
    return reason;
  }
}
