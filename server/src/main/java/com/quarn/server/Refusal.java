// How a server says that it refused a Run call without starting anything of
// its command: the call ends UNAVAILABLE with the trailer quarn-refused set
// to "not-started". Only the refusal paths of a stopping server set it, each
// before a command id is made or any program runs, so a client may send such
// a command to the next server. Any other end of a call (a broken
// connection, a reset, a process that died) says nothing about whether the
// command started, and its client reports it instead of sending it again.
package com.quarn.server;

import io.grpc.Metadata;
import io.grpc.Status;

final class Refusal {
  static final Metadata.Key<String> KEY =
      Metadata.Key.of("quarn-refused", Metadata.ASCII_STRING_MARSHALLER);
  static final String NOT_STARTED = "not-started";
  static final Status STATUS =
      Status.UNAVAILABLE.withDescription("the server is shutting down");

  private Refusal() {}

  /** The trailers of a refused call: the marker alone. */
  static Metadata trailers() {
    Metadata trailers = new Metadata();
    trailers.put(KEY, NOT_STARTED);
    return trailers;
  }
}
