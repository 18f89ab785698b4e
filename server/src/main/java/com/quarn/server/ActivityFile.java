// The server's activity, kept in <output_base>/server/activity for a
// listing of a user's servers that must not need to call any of them: one
// line "<commands running now> <epoch millis>\n", the millis being when the
// last command started or ended (the server's start until one has). It is
// rewritten whole (a temporary file renamed over it) at start and whenever
// a command starts or ends, so a reader sees one state or the next, never
// half of one.
//
// A rewrite costs a fifth of a millisecond or more (the rename over the old
// file makes ext4 allocate and start writing the new file's block at once),
// and a command's start is on the way of its first answer. So the states of
// commands are written by a thread of this file's own: starting or ending a
// command only hands it the new state, and the file follows within the time
// of one rewrite. When states come faster than the disk takes them, only
// the latest is written: a command that ends before its start was written
// leaves the one line of its end, which carries the later time. The
// server's first state is written at once, before the port is published, so
// a client that finds the server also finds the file.
//
// Commands start and end on many threads at once. Each change takes a
// sequence number under the server state's lock, and a state older than one
// already handed over or written is dropped, so the file never goes back to
// an earlier state.
package com.quarn.server;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.logging.Logger;

final class ActivityFile {
  static final String NAME = "activity";

  private final Path file;
  /** Held while the file is rewritten, so that rewrites never overlap. */
  private final Object diskLock = new Object();
  /** The last state written or given up on; guarded by diskLock. */
  private long lastWritten = -1;
  private boolean warned = false;

  /** The newest state handed over, and its numbers; guarded by this. */
  private long pendingSequence = -1;
  private int pendingRunning;
  private long pendingMillis;
  /** The newest state the writer thread has finished with; guarded by this. */
  private long doneSequence = -1;
  private Thread writer;

  ActivityFile(Path serverDirectory) {
    this.file = serverDirectory.resolve(NAME);
  }

  Path path() {
    return file;
  }

  /** The file's whole content for that state. */
  static String line(int running, long epochMillis) {
    return running + " " + epochMillis + "\n";
  }

  /**
   * Writes the state numbered sequence now, on the calling thread, unless a
   * later one was written already. For the server's first state, which must
   * be on disk before any client can find the server.
   */
  void writeNow(long sequence, int running, long epochMillis) {
    writeUnlessOlder(sequence, running, epochMillis);
  }

  /**
   * Hands the state numbered sequence to the writer thread and returns at
   * once; a state older than one handed over before is dropped.
   */
  synchronized void record(long sequence, int running, long epochMillis) {
    if (sequence <= pendingSequence) {
      return;
    }
    pendingSequence = sequence;
    pendingRunning = running;
    pendingMillis = epochMillis;
    if (writer == null) {
      writer = new Thread(this::writeHandedStates, "activity-writer");
      writer.setDaemon(true);
      writer.start();
    }
    notifyAll();
  }

  /**
   * Waits until every state handed over so far is written (or its write
   * has failed), at most timeoutMillis; returns whether it is.
   */
  synchronized boolean awaitWritten(long timeoutMillis)
      throws InterruptedException {
    long deadline = System.nanoTime() + timeoutMillis * 1_000_000;
    while (doneSequence < pendingSequence) {
      long left = deadline - System.nanoTime();
      if (left <= 0) {
        return false;
      }
      wait(left / 1_000_000 + 1);
    }
    return true;
  }

  /** The writer thread: writes the newest state handed over, forever. */
  private void writeHandedStates() {
    while (true) {
      long sequence;
      int running;
      long millis;
      synchronized (this) {
        while (pendingSequence <= doneSequence) {
          try {
            wait();
          } catch (InterruptedException e) {
            // Nobody stops this thread; it ends with the process.
          }
        }
        sequence = pendingSequence;
        running = pendingRunning;
        millis = pendingMillis;
      }
      writeUnlessOlder(sequence, running, millis);
      synchronized (this) {
        doneSequence = sequence;
        notifyAll();
      }
    }
  }

  /**
   * Rewrites the file with the state unless a later one was written. A
   * failure to write is logged once and otherwise ignored: the file informs
   * a listing, and no command should fail for it.
   */
  private void writeUnlessOlder(long sequence, int running, long epochMillis) {
    synchronized (diskLock) {
      if (sequence <= lastWritten) {
        return;
      }
      lastWritten = sequence;
      try {
        ServerFiles.writeAtomically(file,
            line(running, epochMillis).getBytes(StandardCharsets.US_ASCII));
      } catch (IOException e) {
        if (!warned) {
          warned = true;
          Logger.getLogger("com.quarn.server")
              .warning("cannot write " + file + ": " + e);
        }
      }
    }
  }
}
