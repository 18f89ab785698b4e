// Checks how a stopping server treats what it has not started: a Run whose
// call was open when another client asked for the shutdown, but whose
// request only arrives once the server has begun to stop, is refused with
// the marker that lets its client send it to the next server, before any
// answer and before anything of it runs; a command that was running is
// cancelled with the line saying why. The stop waits only for those.
// Until then the server is still there for a newcomer: it answers a ping on
// a new connection and refuses only new commands, so that the newcomer's
// client waits for it to exit instead of taking it for a hung server and
// killing it under the commands being drained.
package com.quarn.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.quarn.server.proto.CommandProtos.RunRequest;
import com.quarn.server.proto.CommandProtos.RunResponse;
import com.quarn.server.proto.CommandServerGrpc;
import io.grpc.CallOptions;
import io.grpc.ClientCall;
import io.grpc.ConnectivityState;
import io.grpc.ManagedChannel;
import io.grpc.Metadata;
import io.grpc.MethodDescriptor;
import io.grpc.Status;
import io.grpc.netty.NettyChannelBuilder;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.Test;

public class ShutdownDrainTest {
  /** Feeds a raw call's answers into a RunResult. */
  private static ClientCall.Listener<RunResponse> into(
      ServerProcess.RunResult result) {
    return new ClientCall.Listener<RunResponse>() {
      @Override
      public void onMessage(RunResponse message) {
        result.onNext(message);
      }

      @Override
      public void onClose(Status status, Metadata trailers) {
        if (status.isOk()) {
          result.onCompleted();
        } else {
          result.onError(status.asRuntimeException(trailers));
        }
      }
    };
  }

  /** Whether a new command is refused with the marker, nothing sent. */
  private static boolean refusesCommands(ServerProcess s) {
    return s.run("version").refusedBeforeStart();
  }

  /** The cookie a ping on a connection of its own is answered with. */
  private static String pingAnew(ServerProcess s) {
    ManagedChannel fresh =
        NettyChannelBuilder.forTarget(s.address).usePlaintext().build();
    try {
      return CommandServerGrpc.newBlockingStub(fresh)
          .withDeadlineAfter(ServerProcess.WAIT_MILLIS, TimeUnit.MILLISECONDS)
          .ping(s.ping(s.requestCookie))
          .getCookie();
    } finally {
      fresh.shutdownNow();
    }
  }

  @Test
  public void aCommandNotStartedWhenTheStopBeginsIsRefusedWithTheMarker()
      throws Exception {
    for (List<String> words :
        List.of(List.of("sleep", "600"), List.of("version"))) {
      try (ServerProcess s = ServerProcess.start()) {
        // A channel of its own, so that its state shows when this client
        // has been told that the server goes away.
        ManagedChannel own =
            NettyChannelBuilder.forTarget(s.address).usePlaintext().build();
        try {
          // Declared as streaming both ways, the call's headers leave at
          // once, ahead of its request, as a slow client's may.
          ClientCall<RunRequest, RunResponse> call = own.newCall(
              CommandServerGrpc.getRunMethod()
                  .toBuilder()
                  .setType(MethodDescriptor.MethodType.BIDI_STREAMING)
                  .build(),
              CallOptions.DEFAULT);
          ServerProcess.RunResult late = new ServerProcess.RunResult();
          call.start(into(late), new Metadata());
          call.request(Integer.MAX_VALUE);
          ServerProcess.waitFor(
              () -> own.getState(false) == ConnectivityState.READY,
              "the call's connection");

          ServerProcess.RunResult shutdown = s.run("shutdown");
          assertEquals(0, shutdown.exitCode());
          // The server has begun to stop once it refuses new commands.
          ServerProcess.waitFor(
              () -> refusesCommands(s), "the server's refusal of commands");
          // The open call holds the stop; meanwhile a newcomer still finds
          // the server answering.
          assertEquals(words.toString(), s.responseCookie, pingAnew(s));

          call.sendMessage(ServerProcess.request(
              s.requestCookie, words.toArray(new String[0])));
          call.halfClose();
          late.awaitEnd();
          assertTrue(words + " " + late.status() + " " + late.messages,
              late.refusedBeforeStart());
          assertTrue("server still running after the shutdown",
              s.process.waitFor(ServerProcess.WAIT_MILLIS,
                  TimeUnit.MILLISECONDS));
        } finally {
          own.shutdownNow();
        }
      }
    }
  }

  @Test
  public void aRunningCommandIsCancelledWithItsReason() throws Exception {
    try (ServerProcess s = ServerProcess.start()) {
      ServerProcess.RunResult sleeping = s.startRun("sleep", "600");
      sleeping.awaitCommandId();
      ServerProcess.RunResult shutdown = s.run("shutdown");
      assertEquals(0, shutdown.exitCode());
      sleeping.awaitEnd();
      assertEquals(Status.Code.OK, sleeping.status().getCode());
      assertEquals(CommandContext.EXIT_CANCELLED, sleeping.exitCode());
      assertEquals(Cancellation.BY_SHUTDOWN + "\n", sleeping.stderr());
      assertTrue(sleeping.finished().getTerminationExpected());
      assertTrue("server still running after the shutdown",
          s.process.waitFor(ServerProcess.WAIT_MILLIS, TimeUnit.MILLISECONDS));
    }
  }
}
