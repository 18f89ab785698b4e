// The state one server process shares between its calls: when it started,
// which commands run (by command id, for Cancel), when it last did any
// work (for the idle time-out), and how it stops. Commands run
// concurrently and hold this object's lock only for these small updates;
// the activity file that mirrors them is written by a thread of its own.
package com.quarn.server;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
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
  /** Where commands starting and ending are recorded; null for nowhere. */
  private ActivityFile activity;
  private long activitySequence = 0;
  /** The last change: its sequence number, commands running, its millis. */
  private long[] activitySnapshot;
  /** When the last command started or ended; the start until one has. */
  private long lastCommandMillis = startMillis;
  private boolean removingOwnOutputBase = false;
  /** Set once the server has begun to stop; commands then end at once. */
  private boolean stopping = false;

  /**
   * Sets what stopping the server does (stop serving, cancel the running
   * commands for the given reason, then exit).
   */
  synchronized void setStopper(Consumer<String> stopper) {
    this.stopper = stopper;
  }

  /**
   * Records from now on every command's start and end in file, beginning
   * with the state as it is (at start: none running, since the start).
   */
  void recordActivityIn(ActivityFile file) {
    long[] first;
    synchronized (this) {
      activity = file;
      takeActivitySnapshot();
      first = activitySnapshot;
    }
    file.writeNow(first[0], (int) first[1], first[2]);
  }

  /**
   * Says that this server is removing its own output base (the command
   * doing it stops the server), so that losing it is no reason to stop.
   */
  synchronized void expectOwnOutputBaseRemoval() {
    removingOwnOutputBase = true;
    // The activity file is written by name; once the base is gone that name
    // may be a newer server's, whose record is not this server's to write.
    activity = null;
  }

  synchronized boolean removingOwnOutputBase() {
    return removingOwnOutputBase;
  }

  /** Records a call, so that the idle time-out starts again. */
  synchronized void touch() {
    lastActivityNanos = System.nanoTime();
  }

  /**
   * Registers a new command and returns its id (never empty); for a server
   * that cannot have begun to stop (batch mode, tests).
   */
  String register(Cancellation cancellation) {
    String id = registerUnlessStopping(cancellation);
    if (id == null) {
      throw new IllegalStateException("a command registered after the stop");
    }
    return id;
  }

  /**
   * Registers a new command and returns its id, unless the server has begun
   * to stop: then nothing is registered and null is returned, so that the
   * caller refuses the command before anything of it starts, and the stop's
   * grace is spent only on the commands already running.
   */
  String registerUnlessStopping(Cancellation cancellation) {
    String id;
    synchronized (this) {
      if (stopping) {
        return null;
      }
      id = "command-" + pid + "-" + nextId++;
      running.put(id, cancellation);
      commandStartedOrEnded();
    }
    recordActivity();
    return id;
  }

  void unregister(String id) {
    synchronized (this) {
      if (running.remove(id) == null) {
        return;
      }
      commandStartedOrEnded();
    }
    recordActivity();
  }

  /** Called with this object's lock held. */
  private void commandStartedOrEnded() {
    lastActivityNanos = System.nanoTime();
    lastCommandMillis = System.currentTimeMillis();
    takeActivitySnapshot();
  }

  /** Called with this object's lock held. */
  private void takeActivitySnapshot() {
    activitySnapshot = new long[] {++activitySequence, running.size(),
        lastCommandMillis};
  }

  /**
   * Hands the state the last change left to the activity file's writer,
   * unless a later one was handed over already.
   */
  private void recordActivity() {
    ActivityFile file;
    long[] snapshot;
    synchronized (this) {
      file = activity;
      snapshot = activitySnapshot;
    }
    if (file != null && snapshot != null) {
      file.record(snapshot[0], (int) snapshot[1], snapshot[2]);
    }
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

  /**
   * Marks the server as stopping and cancels every running command for
   * reason (see cancelAllExcept); from now on registerUnlessStopping
   * refuses new commands, so none is missed between the two.
   */
  void beginStopping(String reason) {
    List<Cancellation> all;
    synchronized (this) {
      stopping = true;
      all = new ArrayList<>(running.values());
    }
    for (Cancellation c : all) {
      c.cancel(reason);
    }
  }

  /** The ids of the commands running now, but the one given. */
  synchronized Set<String> runningExcept(String id) {
    Set<String> ids = new HashSet<>(running.keySet());
    ids.remove(id);
    return ids;
  }

  /** Whether any of the given commands still runs. */
  synchronized boolean anyRunning(Set<String> ids) {
    for (String id : ids) {
      if (running.containsKey(id)) {
        return true;
      }
    }
    return false;
  }

  /** Whether the server has begun to stop, so exits after every command. */
  synchronized boolean stopping() {
    return stopping;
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
