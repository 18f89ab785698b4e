// The answer stream of one Run call, with flow control: a message is handed
// to gRPC while the transport says it is ready (or a small credit of
// messages beyond that is left), and writers wait for its onReady signal
// otherwise, so a fast program streaming gigabytes to a slow client holds at
// most a few messages in memory. Every message
// carries the response cookie, except where a fault command asks for a
// wrong one. Once the client has gone (the call was cancelled), writes
// return false and the command is cancelled.
package com.quarn.server;

import com.google.protobuf.ByteString;
import com.google.protobuf.UnsafeByteOperations;
import com.quarn.server.proto.CommandProtos.RunResponse;
import io.grpc.Status;
import io.grpc.stub.ServerCallStreamObserver;
import java.nio.charset.Charset;

final class RunStream implements OutputSink {
  private final ServerCallStreamObserver<RunResponse> call;
  private final String responseCookie;
  private final Charset charset;
  /**
   * Messages that may still be queued while the transport reports not
   * ready. The transport calls itself ready only below 32 KiB queued, far
   * less than one large output message, so strict waiting would stall the
   * stream on every message; this keeps a few messages in flight while
   * still bounding the memory held per call.
   */
  static final int MAX_UNREADY_MESSAGES = 8;

  private int credit = MAX_UNREADY_MESSAGES;
  private boolean clientGone = false;
  private boolean closed = false;
  private Runnable onClientGone = () -> {};

  RunStream(ServerCallStreamObserver<RunResponse> call, String responseCookie,
      Charset charset) {
    this.call = call;
    this.responseCookie = responseCookie;
    this.charset = charset;
    call.setOnReadyHandler(this::wakeWriters);
    call.setOnCancelHandler(this::clientCancelled);
  }

  /** Sets what happens when the client goes away: cancel the command. */
  synchronized void setOnClientGone(Runnable action) {
    onClientGone = action;
    if (clientGone) {
      action.run();
    }
  }

  @Override
  public Charset charset() {
    return charset;
  }

  @Override
  public boolean stdout(byte[] data, int offset, int length) {
    if (length == 0) {
      return true;
    }
    return send(message().setStandardOutput(borrow(data, offset, length)));
  }

  @Override
  public boolean stderr(byte[] data, int offset, int length) {
    if (length == 0) {
      return true;
    }
    return send(message().setStandardError(borrow(data, offset, length)));
  }

  /**
   * The caller's bytes as a ByteString without copying them. This is safe
   * because a message is serialised into the transport's own buffers
   * inside onNext, before send returns, and the response is not kept
   * anywhere else; so the caller may reuse its buffer once the write has
   * returned, as the sink's contract allows. The copy saved is one pass
   * over every byte a program streams.
   */
  private static ByteString borrow(byte[] data, int offset, int length) {
    return UnsafeByteOperations.unsafeWrap(data, offset, length);
  }

  boolean sendCommandId(String id) {
    return send(message().setCommandId(id));
  }

  /** Sends the finished message and ends the call with an OK status. */
  void finish(int exitCode, boolean terminationExpected) {
    send(message()
             .setFinished(true)
             .setExitCode(exitCode)
             .setTerminationExpected(terminationExpected));
    complete();
  }

  /** A response builder carrying the response cookie. */
  RunResponse.Builder message() {
    return RunResponse.newBuilder().setCookie(responseCookie);
  }

  /**
   * Sends one message once the transport is ready, or while credit for
   * messages beyond the transport's small ready threshold is left. Returns
   * false when the client is gone or the stream is already closed. An
   * interrupt (a cancel) does not drop the message; it is passed on
   * afterwards.
   */
  synchronized boolean send(RunResponse.Builder response) {
    boolean interrupted = false;
    while (!clientGone && !closed) {
      if (call.isReady()) {
        credit = MAX_UNREADY_MESSAGES;
        break;
      }
      if (credit > 0) {
        credit--;
        break;
      }
      try {
        wait();
      } catch (InterruptedException e) {
        interrupted = true;
      }
    }
    if (interrupted) {
      Thread.currentThread().interrupt();
    }
    if (clientGone || closed) {
      return false;
    }
    try {
      call.onNext(response.build());
      return true;
    } catch (RuntimeException e) {
      clientGone = true;
      return false;
    }
  }

  /** Ends the call with an OK status and no further message. */
  synchronized void complete() {
    end(() -> call.onCompleted());
  }

  /** Ends the call with a non-OK status. */
  synchronized void fail(Status status) {
    end(() -> call.onError(status.asRuntimeException()));
  }

  /**
   * Ends the call as refused before anything of its command started, with
   * the marker that lets its client send the command to the next server
   * (Refusal). Only for a call that has sent nothing.
   */
  synchronized void refuse() {
    end(() -> call.onError(
        Refusal.STATUS.asRuntimeException(Refusal.trailers())));
  }

  /**
   * Ends the call once, however many ways try to end it, waking the writers
   * so none waits for credit that will not come; the last word is said only
   * to a client still there.
   */
  private synchronized void end(Runnable lastWord) {
    if (closed) {
      return;
    }
    closed = true;
    notifyAll();
    if (!clientGone) {
      try {
        lastWord.run();
      } catch (RuntimeException e) {
        // The client went away meanwhile; nothing is left to tell it.
      }
    }
  }

  private synchronized void wakeWriters() {
    credit = MAX_UNREADY_MESSAGES;
    notifyAll();
  }

  private void clientCancelled() {
    Runnable action;
    synchronized (this) {
      clientGone = true;
      notifyAll();
      action = onClientGone;
    }
    action.run();
  }
}
