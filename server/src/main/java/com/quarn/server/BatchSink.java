// Output of a command run in batch mode: the process's own standard output
// and standard error, written straight to the file descriptors without a
// buffer, so output appears as it is produced.
package com.quarn.server;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.Charset;

final class BatchSink implements OutputSink {
  private final FileOutputStream out = new FileOutputStream(FileDescriptor.out);
  private final FileOutputStream err = new FileOutputStream(FileDescriptor.err);
  private final Charset charset;

  BatchSink(Charset charset) {
    this.charset = charset;
  }

  @Override
  public Charset charset() {
    return charset;
  }

  @Override
  public synchronized boolean stdout(byte[] data, int offset, int length) {
    return write(out, data, offset, length);
  }

  @Override
  public synchronized boolean stderr(byte[] data, int offset, int length) {
    return write(err, data, offset, length);
  }

  private static boolean write(
      FileOutputStream s, byte[] data, int offset, int length) {
    try {
      s.write(data, offset, length);
      return true;
    } catch (IOException e) {
      return false;
    }
  }
}
