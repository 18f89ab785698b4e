// The server's activity, kept in <output_base>/server/activity for a
// listing of a user's servers that must not need to call any of them: one
// line "<commands running now> <epoch millis>\n", the millis being when the
// last command started or ended (the server's start until one has). It is
// rewritten whole (a temporary file renamed over it) at start and whenever
// a command starts or ends, so a reader sees one state or the next, never
// half of one.
//
// Commands start and end on many threads at once. Each change takes a
// sequence number under the server state's lock; the writes are made under
// this object's lock, and one whose number is older than the last written
// is dropped, so the file never goes back to an earlier state even when
// two threads reach the disk in the other order.
package com.quarn.server;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.logging.Logger;

final class ActivityFile {
  static final String NAME = "activity";

  private final Path file;
  private long lastWritten = -1;
  private boolean warned = false;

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
   * Records the state numbered sequence unless a later one was recorded
   * already. A failure to write is logged once and otherwise ignored: the
   * file informs a listing, and no command should fail for it.
   */
  synchronized void record(long sequence, int running, long epochMillis) {
    if (sequence <= lastWritten) {
      return;
    }
    lastWritten = sequence;
    try {
      ServerFiles.writeAtomically(
          file, line(running, epochMillis).getBytes(StandardCharsets.US_ASCII));
    } catch (IOException e) {
      if (!warned) {
        warned = true;
        Logger.getLogger("com.quarn.server")
            .warning("cannot write " + file + ": " + e);
      }
    }
  }
}
