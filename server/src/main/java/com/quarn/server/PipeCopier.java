// Copies one of an exec'd program's output pipes to the Run stream. A fast
// program's output is gathered into large messages: each message costs the
// server a hand-off to the network thread and the client a window update,
// and a pipe moves at most PIPE_BYTES at a time, so a program like cat would
// otherwise go out in 64 KiB messages. Interactive output must still go out
// as soon as it is written.
//
// A read that finds less than a full pipe means the program is not blocked
// on it, and what was read goes at once. A read that finds the pipe full
// means the program most likely has more to give, so the copier reads again
// at once, a plain blocking read: the program's next write wakes it. Waiting
// that way costs nothing while the program keeps writing; polling the pipe
// for bytes instead takes the pipe's lock again and again, the lock the
// program needs for its writes, and made the copier the slowest party of the
// stream. Should the program pause instead, a helper thread (started on the
// first full pipe, so a program that never fills one never pays for it) sends
// what was gathered once the read has waited HOLD_NANOS; the copier then
// goes on gathering behind it.
package com.quarn.server;

import java.io.IOException;
import java.io.InputStream;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.ReentrantLock;

final class PipeCopier {
  /**
   * What a pipe holds on Linux unless its owner resized it. A read that
   * returns this much found the pipe full, so the program was most likely
   * blocked writing and has more to give at once.
   */
  static final int PIPE_BYTES = 64 * 1024;
  /**
   * How long gathered output may wait for the program's next write. A
   * program that was blocked on a full pipe writes again within
   * microseconds of the pipe being drained; one that has paused gets what
   * it wrote to the client this late at most (plus the timer's slack). Each
   * such wait that a streaming program's reads outlast costs the helper one
   * wake-up, so it is not much shorter.
   */
  static final long HOLD_NANOS = 200_000;

  private final InputStream in;
  private final OutputSink sink;
  private final boolean isStdout;
  private final ExecCommand.Gate gate;
  private final byte[] buf;

  /**
   * Orders the two senders (the copier and the helper) and guards what
   * follows. A sender holds it while it sends, so the other's message can
   * never overtake.
   */
  private final ReentrantLock lock = new ReentrantLock();
  private final Condition helperWake = lock.newCondition();
  /** buf[sent, filled) has been read and not yet sent. */
  private int sent;
  private int filled;
  /** The copier is in a read with bytes gathered before it, since readStart. */
  private boolean waiting;
  private long readStart;
  private boolean helperIdle;
  private boolean done;
  private boolean listening = true;
  private Thread helper;

  private PipeCopier(InputStream in, OutputSink sink, boolean isStdout,
      ExecCommand.Gate gate, int chunkBytes) {
    this.in = in;
    this.sink = sink;
    this.isStdout = isStdout;
    this.gate = gate;
    this.buf = new byte[chunkBytes];
  }

  /** Starts a thread that copies `in` to the sink until end of file. */
  static Thread start(InputStream in, OutputSink sink, boolean isStdout,
      ExecCommand.Gate gate, int chunkBytes) {
    PipeCopier c = new PipeCopier(in, sink, isStdout, gate, chunkBytes);
    Thread t = new Thread(c::copyAll, threadName(isStdout));
    t.setDaemon(true);
    t.start();
    return t;
  }

  private static String threadName(boolean isStdout) {
    return isStdout ? "exec-stdout" : "exec-stderr";
  }

  /**
   * Copies until end of file. When the client is gone the rest is read and
   * dropped, so the program never blocks. The JDK's process streams are
   * buffered streams whose read already goes on while the pipe has bytes
   * waiting.
   */
  private void copyAll() {
    try (in) {
      while (copyMessage()) {
      }
    } catch (IOException e) {
      // The pipe broke: the program has gone, and its exit code tells why.
    } finally {
      stopHelper();
    }
  }

  /** Reads and sends one message; false at end of file. */
  private boolean copyMessage() throws IOException {
    int n = in.read(buf, 0, buf.length);
    if (n < 0) {
      return false;
    }
    lock.lock();
    try {
      sent = 0;
      filled = n;
    } finally {
      lock.unlock();
    }
    while (n >= PIPE_BYTES && filled < buf.length) {
      int at = beginWaitingRead();
      try {
        n = in.read(buf, at, buf.length - at);
      } finally {
        endWaitingRead();
      }
      if (n < 0) {
        break;
      }
      lock.lock();
      try {
        filled += n;
      } finally {
        lock.unlock();
      }
    }
    lock.lock();
    try {
      sendGathered();
    } finally {
      lock.unlock();
    }
    return n >= 0;
  }

  /**
   * Marks the copier as waiting in a read with output gathered, waking the
   * helper (starting it the first time). Returns where the read goes.
   */
  private int beginWaitingRead() {
    lock.lock();
    try {
      waiting = true;
      readStart = System.nanoTime();
      if (helper == null) {
        helper = new Thread(this::helpUntilDone, threadName(isStdout) + "-hold");
        helper.setDaemon(true);
        helper.start();
      } else if (helperIdle) {
        helperWake.signal();
      }
      return filled;
    } finally {
      lock.unlock();
    }
  }

  private void endWaitingRead() {
    lock.lock();
    try {
      waiting = false;
    } finally {
      lock.unlock();
    }
  }

  /** Sends buf[sent, filled), with the lock held. */
  private void sendGathered() {
    if (filled == sent) {
      return;
    }
    gate.awaitOpen();
    if (listening) {
      int length = filled - sent;
      listening = isStdout ? sink.stdout(buf, sent, length)
                           : sink.stderr(buf, sent, length);
    }
    sent = filled;
  }

  /**
   * The helper: sends what was gathered once the copier's read has waited
   * HOLD_NANOS for the program, and sleeps while the copier does not wait.
   */
  private void helpUntilDone() {
    lock.lock();
    try {
      while (!done) {
        if (!waiting || filled == sent) {
          helperIdle = true;
          helperWake.awaitUninterruptibly();
          helperIdle = false;
          continue;
        }
        long due = readStart + HOLD_NANOS - System.nanoTime();
        if (due > 0) {
          awaitNanos(due);
          continue;
        }
        sendGathered();
      }
    } finally {
      lock.unlock();
    }
  }

  private void awaitNanos(long nanos) {
    try {
      helperWake.await(nanos, TimeUnit.NANOSECONDS);
    } catch (InterruptedException e) {
      // Nobody interrupts the helper; look again.
    }
  }

  private void stopHelper() {
    lock.lock();
    try {
      done = true;
      helperWake.signal();
    } finally {
      lock.unlock();
    }
  }
}
