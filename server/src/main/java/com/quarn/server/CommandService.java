// The CommandServer gRPC service. Every call must carry the request cookie;
// a call with any other cookie is refused with PERMISSION_DENIED before
// anything else happens. Handlers run on the transport's threads and never
// block there: Ping and Cancel answer at once, and Run hands the command to
// a thread of its own, so commands run concurrently (a program started by
// exec may call this server again) and a slow command never delays a Ping.
// Only a quick command (one that formats text in memory, like version) runs
// where its request arrived: handing it over and waking the transport again
// for its answer cost more than the command itself, 0.1 to 0.2 ms of a warm
// version's Run measured side by side.
package com.quarn.server;

import com.google.protobuf.ByteString;
import com.quarn.server.proto.CommandProtos.CancelRequest;
import com.quarn.server.proto.CommandProtos.CancelResponse;
import com.quarn.server.proto.CommandProtos.PingRequest;
import com.quarn.server.proto.CommandProtos.PingResponse;
import com.quarn.server.proto.CommandProtos.RunRequest;
import com.quarn.server.proto.CommandProtos.RunResponse;
import com.quarn.server.proto.CommandServerGrpc;
import io.grpc.Status;
import io.grpc.stub.ServerCallStreamObserver;
import io.grpc.stub.StreamObserver;
import java.nio.charset.Charset;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.logging.Logger;

final class CommandService extends CommandServerGrpc.CommandServerImplBase {
  private static final Logger LOG = Logger.getLogger("com.quarn.server");

  private final StartupArgs options;
  private final ServerState state;
  private final Cookies cookies;
  private final Charset charset;
  private final ExecutorService commandThreads;

  CommandService(StartupArgs options, ServerState state, Cookies cookies,
      Charset charset, ExecutorService commandThreads) {
    this.options = options;
    this.state = state;
    this.cookies = cookies;
    this.charset = charset;
    this.commandThreads = commandThreads;
  }

  @Override
  public void ping(PingRequest request, StreamObserver<PingResponse> response) {
    if (!cookies.isRequestCookie(request.getCookie())) {
      refuse(response);
      return;
    }
    state.touch();
    response.onNext(
        PingResponse.newBuilder().setCookie(cookies.response).build());
    response.onCompleted();
  }

  @Override
  public void cancel(
      CancelRequest request, StreamObserver<CancelResponse> response) {
    if (!cookies.isRequestCookie(request.getCookie())) {
      refuse(response);
      return;
    }
    if (!state.cancel(request.getCommandId())) {
      // Answered OK all the same: the command may just have ended, and the
      // client goes on reading its stream either way.
      LOG.info("Cancel of command id '" + request.getCommandId()
          + "', which is not running; answered OK");
    }
    response.onNext(
        CancelResponse.newBuilder().setCookie(cookies.response).build());
    response.onCompleted();
  }

  @Override
  public void run(RunRequest request, StreamObserver<RunResponse> response) {
    if (!cookies.isRequestCookie(request.getCookie())) {
      refuse(response);
      return;
    }
    RunStream stream =
        new RunStream((ServerCallStreamObserver<RunResponse>) response,
            cookies.response, charset);
    Cancellation cancellation = new Cancellation();
    String id = state.registerUnlessStopping(cancellation);
    if (id == null) {
      stream.refuse();
      return;
    }
    stream.setOnClientGone(cancellation::cancel);
    List<String> args = new ArrayList<>(request.getArgCount());
    for (ByteString arg : request.getArgList()) {
      args.add(arg.toString(charset));
    }
    Command word = Commands.find(args.isEmpty() ? "" : args.get(0));
    if (word != null && word.quick) {
      runCommand(id, args, request, stream, cancellation, false);
      return;
    }
    try {
      commandThreads.execute(
          () -> runCommand(id, args, request, stream, cancellation, true));
    } catch (RuntimeException e) {
      // The command threads are gone: the server is stopping, and nothing
      // of this command has started.
      state.unregister(id);
      stream.refuse();
    }
  }

  /**
   * Runs one command and ends its stream. On a thread of its own
   * (ownThread) a cancel interrupts it; a quick command runs on the
   * transport's thread, which no cancel may interrupt.
   */
  private void runCommand(String id, List<String> args, RunRequest sent,
      RunStream stream, Cancellation cancellation, boolean ownThread) {
    String client = sent.getClientDescription();
    if (ownThread) {
      cancellation.bind(Thread.currentThread());
    }
    try {
      CommandRequest request;
      try {
        request = CommandRequest.parse(args);
      } catch (UsageException e) {
        stream.sendCommandId(id);
        stream.printErr("ERROR: " + e.getMessage() + "\n");
        stream.finish(CommandContext.EXIT_USAGE, false);
        return;
      }
      LOG.info("running " + id + " (" + request.command + ") for " + client);
      Command command = Commands.find(request.command);
      if (command == null || !command.sendsOwnId) {
        stream.sendCommandId(id);
      }
      CommandContext context = new CommandContext(
          options, state, request, stream, cancellation, stream);
      context.commandId = id;
      context.clientDescription = client;
      context.blockForLock = Boolean.toString(sent.getBlockForLock());
      context.invocationPolicy = sent.getInvocationPolicy();
      int code = CommandRunner.execute(context, command);
      long stopDelayMillis =
          context.shutdownRequested ? state.consumeShutdownDelay() : -1;
      // A command cancelled because the server stops is followed by the
      // server's exit too, and its client should wait for that.
      boolean terminationExpected = context.shutdownRequested
          || cancellation.reason() != null || state.stopping();
      stream.finish(code, terminationExpected);
      LOG.info(id + " finished with exit code " + code);
      if (stopDelayMillis >= 0) {
        stopAfter(stopDelayMillis, context.stopReason);
      }
    } finally {
      cancellation.unbind();
      state.unregister(id);
      if (ownThread) {
        Thread.interrupted();
      }
    }
  }

  /** Stops the server now, or after a delay a fault command asked for. */
  private void stopAfter(long delayMillis, String reason) {
    if (delayMillis == 0) {
      state.stop(reason);
      return;
    }
    Thread t = new Thread(() -> {
      try {
        Thread.sleep(delayMillis);
      } catch (InterruptedException e) {
        // Stop at once.
      }
      state.stop(reason);
    }, "late-shutdown");
    t.setDaemon(true);
    t.start();
  }

  private static void refuse(StreamObserver<?> response) {
    response.onError(
        Status.PERMISSION_DENIED.withDescription("wrong request cookie")
            .asRuntimeException());
  }
}
