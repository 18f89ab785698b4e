// The cancel state of one running command. Cancelling interrupts the thread
// that runs the command, so that blocking waits (a sleep, waiting for a
// program to end) return at once; commands also poll isCancelled().
package com.quarn.server;

final class Cancellation {
  private boolean cancelled = false;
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

  synchronized void cancel() {
    cancelled = true;
    if (worker != null) {
      worker.interrupt();
    }
  }

  synchronized boolean isCancelled() {
    return cancelled;
  }
}
