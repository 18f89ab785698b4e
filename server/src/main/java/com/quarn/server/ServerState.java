// The state one server process shares between its calls: when it started,
// which commands run (by command id, for Cancel), when it last did any
// work (for the idle time-out), and how it stops. Commands run
// concurrently and hold this object's lock only for these small updates.
package com.quarn.server;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

final class ServerState {
  final long pid = ProcessHandle.current().pid();
  final long startMillis = System.currentTimeMillis();
  private final Map<String, Cancellation> running = new HashMap<>();
  private long nextId = 1;
  private long lastActivityNanos = System.nanoTime();
  private boolean ignoreNextShutdown = false;
  private Runnable stopper = () -> {};

  /** Sets what stopping the server does (stop serving, then exit). */
  synchronized void setStopper(Runnable stopper) {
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

  /** Cancels the command with that id; false when no such command runs. */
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

  /** Cancels every running command except the one with the given id. */
  void cancelAllExcept(String id) {
    List<Cancellation> others = new ArrayList<>();
    synchronized (this) {
      for (Map.Entry<String, Cancellation> e : running.entrySet()) {
        if (!e.getKey().equals(id)) {
          others.add(e.getValue());
        }
      }
    }
    for (Cancellation c : others) {
      c.cancel();
    }
  }

  synchronized int runningCount() {
    return running.size();
  }

  /** Nanoseconds since the last call, or -1 while a command runs. */
  synchronized long idleNanos() {
    return running.isEmpty() ? System.nanoTime() - lastActivityNanos : -1;
  }

  synchronized void setIgnoreNextShutdown() {
    ignoreNextShutdown = true;
  }

  /** True once after setIgnoreNextShutdown: that shutdown is ignored. */
  synchronized boolean consumeIgnoreShutdown() {
    boolean result = ignoreNextShutdown;
    ignoreNextShutdown = false;
    return result;
  }

  void stop() {
    Runnable r;
    synchronized (this) {
      r = stopper;
    }
    r.run();
  }
}
