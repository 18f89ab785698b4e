// Output of a command run in batch mode: the process's own standard output
// and standard error, written straight to the file descriptors without a
// buffer, so output appears as it is produced.
//
// A write that fails (a full disk, /dev/full, the file size limit, a reader
// that went away) loses output, so the command must not end as a success:
// the first failure is kept, later writes to that stream are skipped, and
// the batch run ends with the message a client in server mode gives for the
// same failure and exit code 36 (failure()). The JVM ignores SIGXFSZ, so a
// file size limit shows here as an ordinary "File too large" error instead
// of killing the process.
package com.quarn.server;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.Charset;
import java.util.Map;

final class BatchSink implements OutputSink {
  /** The reason texts of write errors with their numbers, as clients show. */
  private static final Map<String, Integer> ERRNO = Map.of(
      "Input/output error", 5, "File too large", 27,
      "No space left on device", 28, "Broken pipe", 32,
      "Disk quota exceeded", 122);
  private static final String BROKEN_PIPE = "Broken pipe";

  private final FileOutputStream out = new FileOutputStream(FileDescriptor.out);
  private final FileOutputStream err = new FileOutputStream(FileDescriptor.err);
  private final Charset charset;
  private boolean outFailed = false;
  private boolean errFailed = false;
  /** The first failure: the stream's name and the error's text. */
  private String failedStream;
  private String failedReason;

  BatchSink(Charset charset) {
    this.charset = charset;
  }

  @Override
  public Charset charset() {
    return charset;
  }

  @Override
  public synchronized boolean stdout(byte[] data, int offset, int length) {
    if (outFailed) {
      return false;
    }
    outFailed = !write(out, "standard output", data, offset, length);
    return !outFailed;
  }

  @Override
  public synchronized boolean stderr(byte[] data, int offset, int length) {
    if (errFailed) {
      return false;
    }
    errFailed = !write(err, "standard error", data, offset, length);
    return !errFailed;
  }

  private boolean write(FileOutputStream s, String name, byte[] data,
      int offset, int length) {
    try {
      s.write(data, offset, length);
      return true;
    } catch (IOException e) {
      if (failedStream == null) {
        failedStream = name;
        failedReason = e.getMessage() == null ? "" : e.getMessage();
      }
      return false;
    }
  }

  /**
   * The line to end the run with when a write failed, or null when every
   * write went through. A reader that went away is told nothing (it left
   * on purpose): the line is then empty.
   */
  synchronized String failure() {
    if (failedStream == null) {
      return null;
    }
    if (failedReason.equals(BROKEN_PIPE)) {
      return "";
    }
    Integer errno = ERRNO.get(failedReason);
    String reason = errno == null ? "(" + failedReason + ")"
                                  : "(error: " + errno + "): " + failedReason;
    return "\nCannot write to " + failedStream + " " + reason
        + "; exiting...\n\n";
  }

  /**
   * Ends a batch run: the command's exit code when every write went
   * through, else the failure reported on standard error (where it can
   * still be written) and EXIT_LOCAL_ENVIRONMENT.
   */
  int exitCode(int commandExitCode) {
    String failure = failure();
    if (failure == null) {
      return commandExitCode;
    }
    if (!failure.isEmpty()) {
      printErr(failure);
    }
    return CommandContext.EXIT_LOCAL_ENVIRONMENT;
  }
}
