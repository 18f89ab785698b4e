// The server program: parses its options, then either runs the one command
// of batch mode in the foreground and exits with its code, or serves the
// CommandServer service on 127.0.0.1 until it is shut down or has been idle
// for --max_idle_secs. The port and cookie files are published once the
// listener is bound and the warm-up (WarmUp) has made its own Ping and Run
// over it, at most WARM_UP_WAIT_MILLIS later. Before the client gave the JVM
// a class-data archive, publishing first was faster (a first client waited
// some 100 ms for its Ping and 150 ms for its Run beside the warm-up's
// connection; after it, the first Run ended 50-130 ms later counted from the
// server's start, FirstCallTimeline). With the archive the warm-up's
// connection takes some 20 ms, and a client that connects beside it waits
// those out anyway, behind it: published after it, the client's Ping took 6
// ms instead of 16, and the first command ended 2 to 9 ms sooner (four
// interleaved bench runs, load 2.5 to 9), although the port appears 11 to 17
// ms later; without the archive it was not slower (276 against 281 ms).

package com.quarn.server;

import io.grpc.Server;
import io.grpc.ServerInterceptors;
import io.grpc.netty.NettyServerBuilder;
import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.logging.Logger;

public final class ServerMain {
  /**
   * Time allowed, once the server stops, for the calls it has taken to send
   * their last message and end.
   */
  private static final long STOP_GRACE_SECONDS = 5;
  private static final int MAX_REQUEST_BYTES = 64 * 1024 * 1024;
  /**
   * How long a stopping server, once every call it took has ended and it
   * has told its clients that it goes away, leaves its transport to send
   * that word and to take what was already on the way. A graceful close
   * alone would wait for every client to hang up.
   */
  private static final long GOAWAY_SETTLE_MILLIS = 50;
  /**
   * How long publishing waits for the warm-up's own calls. They end within
   * tens of milliseconds; a warm-up that takes longer (a machine that busy,
   * or its socket waiting out its time-out) is not waited for any more.
   */
  private static final long WARM_UP_WAIT_MILLIS = 1000;

  private ServerMain() {}

  public static void main(String[] argv) throws InterruptedException {
    StartupArgs options;
    try {
      options = StartupArgs.parse(Arrays.asList(argv));
    } catch (UsageException e) {
      System.err.println("quarn-server: " + e.getMessage());
      System.exit(CommandContext.EXIT_USAGE);
      return;
    }
    Fatal.install(options.outputBase);
    System.exit(options.batch ? runBatch(options) : serve(options));
  }

  /**
   * The charset in which the JVM passes arguments and paths to the OS, used
   * for the bytes of arguments and of the server's own texts. Under the
   * plain C locale that would be ASCII, which loses every other byte, so
   * ISO-8859-1 (one char per byte, lossless) is used instead.
   */
  static Charset hostCharset() {
    Charset c;
    try {
      c = Charset.forName(System.getProperty("sun.jnu.encoding", "UTF-8"));
    } catch (RuntimeException e) {
      return StandardCharsets.UTF_8;
    }
    return c.equals(StandardCharsets.US_ASCII) ? StandardCharsets.ISO_8859_1
                                               : c;
  }

  private static int runBatch(StartupArgs options) {
    BatchSink sink = new BatchSink(hostCharset());
    CommandRequest request;
    try {
      request = CommandRequest.parse(options.commandArgs);
    } catch (UsageException e) {
      sink.printErr("ERROR: " + e.getMessage() + "\n");
      return sink.exitCode(CommandContext.EXIT_USAGE);
    }
    ServerState state = new ServerState();
    Cancellation cancellation = new Cancellation();
    state.register(cancellation);
    CommandContext context =
        new CommandContext(options, state, request, sink, cancellation, null);
    return sink.exitCode(
        CommandRunner.execute(context, Commands.find(request.command)));
  }

  private static int serve(StartupArgs options) throws InterruptedException {
    long exitDelayMillis = ExitDelay.fromEnvironment(System.getenv());
    WarmUp warmUp = WarmUp.start(options, hostCharset());
    ServerState state = new ServerState();
    Cookies cookies = Cookies.generate();
    ExecutorService commandThreads =
        Executors.newCachedThreadPool(daemonThreads());
    OpenCalls openCalls = new OpenCalls();
    Server server;
    try {
      server = NettyServerBuilder
                   .forAddress(new InetSocketAddress(
                       InetAddress.getByAddress(new byte[] {127, 0, 0, 1}),
                       options.commandPort))
                   .directExecutor()
                   .maxInboundMessageSize(MAX_REQUEST_BYTES)
                   .addService(ServerInterceptors.intercept(
                       new CommandService(options, state, cookies,
                           hostCharset(), commandThreads),
                       openCalls))
                   .build()
                   .start();
    } catch (IOException e) {
      System.err.println("quarn-server: cannot listen on 127.0.0.1:"
          + options.commandPort + ": " + e.getMessage());
      warmUp.notListening();
      return CommandContext.EXIT_INTERNAL;
    }
    warmUp.listening(server.getPort(), cookies);
    String address = "127.0.0.1:" + server.getPort();
    try {
      state.recordActivityIn(new ActivityFile(
          ServerFiles.createServerDirectory(options.outputBase)));
      warmUp.awaitFinished(WARM_UP_WAIT_MILLIS);
      ServerFiles.publish(options.outputBase, address, cookies);
    } catch (IOException e) {
      System.err.println("quarn-server: cannot write the server files under "
          + ServerFiles.serverDirectory(options.outputBase) + ": " + e);
      server.shutdownNow();
      return CommandContext.EXIT_INTERNAL;
    }
    Runtime.getRuntime().addShutdownHook(new Thread(
        () -> ServerFiles.unpublish(options.outputBase, address, cookies)));
    state.setStopper(
        reason -> stopInBackground(server, state, openCalls, reason));
    // The idle time counts from now, when a client can first call: the
    // time the start took (long on a loaded machine) is no idleness, and a
    // short --max_idle_secs spent on it ended the server before its client
    // could connect.
    state.touch();
    startIdleWatch(state, options.maxIdleSecs);
    OutputBaseWatch.record(options.outputBase, state.pid).start(state);
    Logger.getLogger("com.quarn.server")
        .info("serving on " + address + ", pid " + state.pid + ", output base "
            + options.outputBase);
    server.awaitTermination();
    commandThreads.shutdownNow();
    ExitDelay.pause(exitDelayMillis);
    return 0;
  }

  /**
   * Refuses new Run calls (the client sends a refused command to the next
   * server), cancels every command (and each one whose call was open but
   * whose request comes only now), and waits within the grace until every
   * call taken has written its last message and status; then closes the
   * listener and the connections at once.
   *
   * The listener stays open and Pings are answered until then. A client
   * arriving meanwhile so finds a live server that refuses its command,
   * and waits for it to exit; a closed port while the process still runs
   * looks to it like a hung server, which it kills, and that cut off the
   * last messages of the commands being drained. Closing the connections
   * earlier cut them off too; a graceful close instead would wait for each
   * client to hang up, and a client that asked for the shutdown keeps its
   * connection open until this process has exited.
   */
  private static void stopInBackground(
      Server server, ServerState state, OpenCalls openCalls, String reason) {
    Runnable stop = () -> {
      openCalls.refuseNewRuns();
      state.beginStopping(reason);
      long deadline =
          System.nanoTime() + TimeUnit.SECONDS.toNanos(STOP_GRACE_SECONDS);
      try {
        if (!openCalls.awaitNone(deadline)) {
          Logger.getLogger("com.quarn.server")
              .warning(openCalls.count() + " calls still open after "
                  + STOP_GRACE_SECONDS + " seconds of stopping; closing them");
        }
        // A call may be opening just now, between the last call's end and
        // the close: a graceful shutdown tells every client by GOAWAY which
        // calls it took (such a late Run is refused with the marker and its
        // answer written), and a call beyond that was never seen, which
        // the client knows; a forced close alone would reset it unanswered.
        // The transport sends the GOAWAY on its own threads: a call whose
        // headers it handled first is taken, and is waited for below.
        server.shutdown();
        server.awaitTermination(GOAWAY_SETTLE_MILLIS, TimeUnit.MILLISECONDS);
        openCalls.awaitNone(
            System.nanoTime() + TimeUnit.SECONDS.toNanos(STOP_GRACE_SECONDS));
      } catch (InterruptedException e) {
        // Stop at once.
      }
      server.shutdownNow();
    };
    Thread t = new Thread(stop, "server-stop");
    t.setDaemon(true);
    t.start();
  }

  /** Stops the server after maxIdleSecs without a call; 0 never does. */
  private static void startIdleWatch(ServerState state, int maxIdleSecs) {
    if (maxIdleSecs <= 0) {
      return;
    }
    long limit = TimeUnit.SECONDS.toNanos(maxIdleSecs);
    Thread t = new Thread(() -> {
      while (true) {
        long idle = state.idleNanos();
        if (idle >= limit) {
          Logger.getLogger("com.quarn.server")
              .info("idle for " + maxIdleSecs + " seconds, exiting");
          state.stop(null);
          return;
        }
        long waitMillis =
            idle < 0 ? 1000 : Math.min(1000, (limit - idle) / 1_000_000 + 1);
        try {
          Thread.sleep(waitMillis);
        } catch (InterruptedException e) {
          return;
        }
      }
    }, "idle-watch");
    t.setDaemon(true);
    t.start();
  }

  private static java.util.concurrent.ThreadFactory daemonThreads() {
    AtomicInteger n = new AtomicInteger();
    return r -> {
      Thread t = new Thread(r, "command-" + n.incrementAndGet());
      t.setDaemon(true);
      return t;
    };
  }
}
