// The state one server process shares between its calls: when it started,
// which commands run (by command id, for Cancel), when it last did any
// work (for the idle time-out), and how it stops. Commands run
// concurrently and hold this object's lock only for these small updates.
package com.quarn.server;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Consumer;

final class ServerState {
  final long pid = ProcessHandle.current().pid();
  final long startMillis = System.currentTimeMillis();
  private final Map<String, Cancellation> running = new HashMap<>();
  private long nextId = 1;
  private long lastActivityNanos = System.nanoTime();
  /** How late the next shutdown is carried out: -1 never, -2 not delayed. */
  private long nextShutdownDelayMillis = -2;
  private Consumer<String> stopper = reason -> {};

  /**
   * Sets what stopping the server does (stop serving, cancel the running
   * commands for the given reason, then exit).
   */
  synchronized void setStopper(Consumer<String> stopper) {
    this.stopper = stopper;
  }

  /** Records a call, so that the idle time-out starts again. */
  synchronized void touch() {
    lastActivityNanos = System.nanoTime();
  }

  /** Registers a new command and returns its id (never empty). */
  synchronized String register(Cancellation cancellation) {
    String id = "command-" + pid + "-" + nextId++;
    running.put(id, cancellation);
    lastActivityNanos = System.nanoTime();
    return id;
  }

  synchronized void unregister(String id) {
    running.remove(id);
    lastActivityNanos = System.nanoTime();
  }

  /**
   * Cancels the command with that id for its own client; false when no
   * such command runs.
   */
  boolean cancel(String id) {
    Cancellation c;
    synchronized (this) {
      c = running.get(id);
      lastActivityNanos = System.nanoTime();
    }
    if (c == null) {
      return false;
    }
    c.cancel();
    return true;
  }

  /**
   * Cancels every running command except the one with the given id; reason
   * is the line each command's client is shown (null for none).
   */
  void cancelAllExcept(String id, String reason) {
    List<Cancellation> others = new ArrayList<>();
    synchronized (this) {
      for (Map.Entry<String, Cancellation> e : running.entrySet()) {
        if (!e.getKey().equals(id)) {
          others.add(e.getValue());
        }
      }
    }
    for (Cancellation c : others) {
      c.cancel(reason);
    }
  }

  synchronized int runningCount() {
    return running.size();
  }

  /** Nanoseconds since the last call, or -1 while a command runs. */
  synchronized long idleNanos() {
    return running.isEmpty() ? System.nanoTime() - lastActivityNanos : -1;
  }

  /**
   * Makes the next shutdown take effect only after delayMillis, or never
   * when it is negative.
   */
  synchronized void setIgnoreNextShutdown(long delayMillis) {
    nextShutdownDelayMillis = Math.max(delayMillis, -1);
  }

  /**
   * The delay of the shutdown being carried out now, once after
   * setIgnoreNextShutdown: 0 for none, -1 when it is not carried out.
   */
  synchronized long consumeShutdownDelay() {
    long result = nextShutdownDelayMillis == -2 ? 0 : nextShutdownDelayMillis;
    nextShutdownDelayMillis = -2;
    return result;
  }

  /**
   * Stops the server; commands still running are cancelled with reason,
   * the line their clients are shown (null when none is owed to anybody).
   */
  void stop(String reason) {
    Consumer<String> r;
    synchronized (this) {
      r = stopper;
    }
    r.accept(reason);
  }
}
