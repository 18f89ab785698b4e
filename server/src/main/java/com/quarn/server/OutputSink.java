// Where a command's output goes: the client's Run stream in server mode,
// the process's own standard streams in batch mode. Implementations are
// safe to call from several threads (an exec copies its program's standard
// output and standard error on two threads) and apply back-pressure: a
// write returns once the bytes are handed on, so memory stays bounded.
package com.quarn.server;

import java.nio.charset.Charset;

interface OutputSink {
  /** Writes bytes to standard output; false once nobody is listening. */
  boolean stdout(byte[] data, int offset, int length);

  /** Writes bytes to standard error; false once nobody is listening. */
  boolean stderr(byte[] data, int offset, int length);

  /** The charset that turns the server's texts into the client's bytes. */
  Charset charset();

  default boolean print(String text) {
    byte[] b = text.getBytes(charset());
    return stdout(b, 0, b.length);
  }

  default boolean printErr(String text) {
    byte[] b = text.getBytes(charset());
    return stderr(b, 0, b.length);
  }
}
