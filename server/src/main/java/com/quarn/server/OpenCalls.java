// Counts the calls the transport has handed to this server and not yet
// finished with, so that stopping can wait for them. A call counts from the
// moment its stream is opened, before its request has arrived and before
// any command is registered for it, until the transport reports it closed:
// for a completed call that is after its last message and its status have
// been written out, so a call that no longer counts has told its client
// everything. The connections may then be closed without cutting anybody
// off. Once stopping, a Run call opened from then on is refused before any
// answer, so that none slips in between the last call ending and the
// close. The refusal carries the marker of Refusal, and the refused call
// counts as open until the transport has written it, so that the close
// cannot cut it off: its client then sends the command to the next server.
package com.quarn.server;

import com.quarn.server.proto.CommandServerGrpc;
import io.grpc.ForwardingServerCallListener;
import io.grpc.Metadata;
import io.grpc.ServerCall;
import io.grpc.ServerCallHandler;
import io.grpc.ServerInterceptor;

final class OpenCalls implements ServerInterceptor {
  private static final String RUN_METHOD =
      CommandServerGrpc.getRunMethod().getFullMethodName();

  private int open = 0;
  private boolean refusingRuns = false;

  @Override
  public <Q, A> ServerCall.Listener<Q> interceptCall(
      ServerCall<Q, A> call, Metadata headers, ServerCallHandler<Q, A> next) {
    if (!openUnlessRefused(call.getMethodDescriptor().getFullMethodName())) {
      call.close(Refusal.STATUS, Refusal.trailers());
      return new ServerCall.Listener<Q>() {
        private boolean counted = true;

        @Override
        public void onComplete() {
          closeOnce();
        }

        @Override
        public void onCancel() {
          closeOnce();
        }

        private void closeOnce() {
          if (counted) {
            counted = false;
            closed();
          }
        }
      };
    }
    ServerCall.Listener<Q> listener;
    try {
      listener = next.startCall(call, headers);
    } catch (RuntimeException | Error e) {
      closed();
      throw e;
    }
    return new ForwardingServerCallListener.SimpleForwardingServerCallListener<
        Q>(listener) {
      private boolean counted = true;

      @Override
      public void onComplete() {
        try {
          super.onComplete();
        } finally {
          closeOnce();
        }
      }

      @Override
      public void onCancel() {
        try {
          super.onCancel();
        } finally {
          closeOnce();
        }
      }

      private void closeOnce() {
        if (counted) {
          counted = false;
          closed();
        }
      }
    };
  }

  /** From now on, refuses every new Run call. */
  synchronized void refuseNewRuns() {
    refusingRuns = true;
  }

  /**
   * Counts a new call, also one that is refused; false when it is a Run
   * that must be refused.
   */
  private synchronized boolean openUnlessRefused(String method) {
    open++;
    return !(refusingRuns && method.equals(RUN_METHOD));
  }

  private synchronized void closed() {
    open--;
    notifyAll();
  }

  synchronized int count() {
    return open;
  }

  /**
   * Waits until no call is open or the deadline (System.nanoTime) passes;
   * returns whether none is open.
   */
  synchronized boolean awaitNone(long deadlineNanos)
      throws InterruptedException {
    while (open > 0) {
      long left = deadlineNanos - System.nanoTime();
      if (left <= 0) {
        return false;
      }
      wait(left / 1_000_000 + 1);
    }
    return true;
  }
}
