// Copies one of an exec'd program's output pipes to the Run stream. A fast
// program's output is gathered into large messages: each message costs the
// server a hand-off to the network thread and the client a window update,
// and a pipe moves at most PIPE_BYTES at a time, so a program like cat would
// otherwise go out in 64 KiB messages. Interactive output must still go out
// as soon as it is written.
//
// A read that finds less than a full pipe means the program is not blocked
// on it, and what was read goes at once. A read that finds the pipe full
// means the program most likely has more to give: the copier waits up to
// REFILL_WAIT_NANOS for the next write and goes on gathering, up to a
// message's worth.
//
// Handing a large message to gRPC copies it into the transport's buffers
// and takes about a tenth of a millisecond; done by the reading thread, the
// program would sit blocked on its full pipe meanwhile. So a gathered
// message goes to a sending thread of the copier's own (started with the
// first one) while the copier reads the next into a second buffer. Short
// messages are sent by the copier itself, once the message before them is
// out, which costs an interactive program no thread hand-off. Two buffers
// bound what a copier holds; the stream's flow control paces both threads.
package com.quarn.server;

import java.io.IOException;
import java.io.InputStream;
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
   * How long a copier that found the pipe full waits for the program's next
   * write before it sends what it has. A program that was blocked on a full
   * pipe writes again within microseconds of the pipe being drained; one
   * that has paused leaves its output at most this late.
   */
  static final long REFILL_WAIT_NANOS = 50_000;

  private final InputStream in;
  private final OutputSink sink;
  private final boolean isStdout;
  private final ExecCommand.Gate gate;
  private final byte[][] buffers;

  private final ReentrantLock lock = new ReentrantLock();
  /** Signalled when a message is queued, or the copier is done. */
  private final Condition queued = lock.newCondition();
  /** Signalled when a send ends. */
  private final Condition sentOne = lock.newCondition();
  /** The message waiting for the sending thread, or null. */
  private byte[] queuedBuffer;
  private int queuedLength;
  /** The buffer being sent, by either thread, or null. */
  private byte[] sending;
  private boolean done;
  private boolean listening = true;
  private Thread sender;

  private PipeCopier(InputStream in, OutputSink sink, boolean isStdout,
      ExecCommand.Gate gate, int chunkBytes) {
    this.in = in;
    this.sink = sink;
    this.isStdout = isStdout;
    this.gate = gate;
    this.buffers = new byte[][] {new byte[chunkBytes], null};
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
   * Copies until end of file, and returns once all of it is sent. When the
   * client is gone the rest is read and dropped, so the program never
   * blocks. The JDK's process streams are buffered streams whose read
   * already goes on while the pipe has bytes waiting.
   */
  private void copyAll() {
    int next = 0;
    try (in) {
      while (true) {
        byte[] buf = buffers[next];
        int n = in.read(buf, 0, buf.length);
        if (n < 0) {
          return;
        }
        int filled = n;
        boolean gathered = false;
        while (n >= PIPE_BYTES && filled < buf.length && refilled()) {
          gathered = true;
          n = in.read(buf, filled, buf.length - filled);
          if (n < 0) {
            break;
          }
          filled += n;
        }
        if (pass(buf, filled, gathered)) {
          next = otherBuffer(next);
        }
        if (n < 0) {
          return;
        }
      }
    } catch (IOException e) {
      // The pipe broke: the program has gone, and its exit code tells why.
    } finally {
      finish();
    }
  }

  /** The index of the buffer to read into while buffers[i] is queued. */
  private int otherBuffer(int i) {
    int other = 1 - i;
    if (buffers[other] == null) {
      buffers[other] = new byte[buffers[i].length];
    }
    return other;
  }

  /**
   * Sends buf[0, length) or queues it for the sending thread, once the
   * message before it is out. Returns true when it was queued, so the
   * caller must read into the other buffer, which by then has been sent.
   */
  private boolean pass(byte[] buf, int length, boolean gathered) {
    lock.lock();
    try {
      while (queuedBuffer != null || sending != null) {
        sentOne.awaitUninterruptibly();
      }
      if (!gathered) {
        sending = buf;
      } else {
        startSender();
        queuedBuffer = buf;
        queuedLength = length;
        queued.signal();
        return true;
      }
    } finally {
      lock.unlock();
    }
    send(buf, length);
    return false;
  }

  private void startSender() {
    if (sender == null) {
      sender = new Thread(this::sendQueued, threadName(isStdout) + "-send");
      sender.setDaemon(true);
      sender.start();
    }
  }

  /**
   * Sends one message, with `sending` set by the caller, so that no other
   * send starts meanwhile, and clears it afterwards.
   */
  private void send(byte[] buf, int length) {
    boolean ok = false;
    try {
      gate.awaitOpen();
      if (listening()) {
        ok = isStdout ? sink.stdout(buf, 0, length)
                      : sink.stderr(buf, 0, length);
      }
    } catch (RuntimeException e) {
      // A sink that fails is one nobody listens to: the rest is read and
      // dropped, so neither thread stops and the program never blocks.
    } finally {
      lock.lock();
      try {
        listening &= ok;
        sending = null;
        sentOne.signalAll();
      } finally {
        lock.unlock();
      }
    }
  }

  private boolean listening() {
    lock.lock();
    try {
      return listening;
    } finally {
      lock.unlock();
    }
  }

  /** The sending thread: sends each queued message once the last is out. */
  private void sendQueued() {
    while (true) {
      byte[] buf;
      int length;
      lock.lock();
      try {
        while (queuedBuffer == null) {
          if (done) {
            return;
          }
          queued.awaitUninterruptibly();
        }
        buf = queuedBuffer;
        length = queuedLength;
        queuedBuffer = null;
        sending = buf;
        sentOne.signalAll();
      } finally {
        lock.unlock();
      }
      send(buf, length);
    }
  }

  /**
   * Waits until everything read has been sent, then lets the sending
   * thread end: the command's last message must follow all its output.
   */
  private void finish() {
    lock.lock();
    try {
      done = true;
      queued.signal();
      while (queuedBuffer != null || sending != null) {
        sentOne.awaitUninterruptibly();
      }
    } finally {
      lock.unlock();
    }
  }

  /**
   * Waits up to REFILL_WAIT_NANOS for the program to write into the pipe
   * again; true when bytes are waiting. It spins: a sleep this short would
   * take the kernel's timer slack, about as long again, and a blocking read
   * in its place (measured) left the copier waiting for a wake-up on every
   * refill. A stream that cannot say counts as empty, so what was read is
   * sent rather than lost.
   */
  private boolean refilled() {
    long deadline = System.nanoTime() + REFILL_WAIT_NANOS;
    try {
      while (in.available() == 0) {
        if (System.nanoTime() - deadline > 0) {
          return false;
        }
        Thread.onSpinWait();
      }
      return true;
    } catch (IOException e) {
      return false;
    }
  }
}
