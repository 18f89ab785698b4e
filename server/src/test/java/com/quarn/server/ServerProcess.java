// Test helper: a real reference server started as a child process with
// "java -jar" and a fresh temporary output base, a gRPC channel to it on
// 127.0.0.1, and calls that collect a Run stream. close() shuts the server
// down (killing it if it does not go) and removes the output base.
package com.quarn.server;

import com.google.protobuf.ByteString;
import com.quarn.server.proto.CommandProtos.CancelRequest;
import com.quarn.server.proto.CommandProtos.PingRequest;
import com.quarn.server.proto.CommandProtos.RunRequest;
import com.quarn.server.proto.CommandProtos.RunResponse;
import com.quarn.server.proto.CommandServerGrpc;
import io.grpc.ManagedChannel;
import io.grpc.Metadata;
import io.grpc.Status;
import io.grpc.netty.NettyChannelBuilder;
import io.grpc.stub.StreamObserver;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;
import java.util.stream.Stream;

final class ServerProcess implements AutoCloseable {
  /** Generous bound for anything a test waits for. */
  static final long WAIT_MILLIS = 60_000;

  final Path outputBase;
  final Process process;
  final String address;
  final String requestCookie;
  final String responseCookie;
  final ManagedChannel channel;
  final CommandServerGrpc.CommandServerBlockingStub blocking;
  final CommandServerGrpc.CommandServerStub async;

  private ServerProcess(Path outputBase, Process process) throws IOException {
    this.outputBase = outputBase;
    this.process = process;
    Path dir = outputBase.resolve("server");
    Path port = dir.resolve("command_port");
    BooleanSupplier published = () -> Files.exists(port) || !process.isAlive();
    waitFor(published, "the command_port file");
    if (!process.isAlive()) {
      throw new IOException("server exited early with " + process.exitValue());
    }
    address = read(port);
    requestCookie = read(dir.resolve("request_cookie"));
    responseCookie = read(dir.resolve("response_cookie"));
    channel = NettyChannelBuilder.forTarget(address).usePlaintext().build();
    blocking = CommandServerGrpc.newBlockingStub(channel);
    async = CommandServerGrpc.newStub(channel);
  }

  /** Takes over a server process already started on that output base. */
  static ServerProcess attach(Path outputBase, Process process)
      throws IOException {
    return new ServerProcess(outputBase, process);
  }

  /** Starts a server with a new temporary output base and extra options. */
  static ServerProcess start(String... options) throws IOException {
    Path base = Files.createTempDirectory("quarn-server-test");
    try {
      return start(jar(), base, base.toFile(), options);
    } catch (IOException | RuntimeException e) {
      deleteTree(base);
      throw e;
    }
  }

  /** Starts the given jar in cwd with the output base and extra options. */
  static ServerProcess start(Path jar, Path outputBase, File cwd,
      String... options) throws IOException {
    return start(jar, outputBase, cwd, Map.of(), options);
  }

  /** The same, with variables added to the server's environment. */
  static ServerProcess start(Path jar, Path outputBase, File cwd,
      Map<String, String> env, String... options) throws IOException {
    List<String> cmd = new ArrayList<>(List.of(java(), "-jar", jar.toString(),
        "--max_idle_secs=600", "--output_base=" + outputBase));
    cmd.addAll(Arrays.asList(options));
    ProcessBuilder builder = new ProcessBuilder(cmd);
    builder.environment().putAll(env);
    Process p =
        builder
            .directory(cwd)
            .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
            .redirectOutput(outputBase.resolve("jvm.out").toFile())
            .redirectErrorStream(true)
            .start();
    try {
      return new ServerProcess(outputBase, p);
    } catch (IOException | RuntimeException e) {
      p.destroyForcibly();
      throw e;
    }
  }

  static Path jar() {
    return Paths.get(System.getenv("QUARN_SERVER_JAR"));
  }

  static String java() {
    String java = System.getenv("QUARN_JAVA");
    return java != null ? java : "java";
  }

  static String read(Path p) throws IOException {
    return new String(Files.readAllBytes(p), StandardCharsets.ISO_8859_1);
  }

  /** Waits until the condition holds; fails the test after WAIT_MILLIS. */
  static void waitFor(BooleanSupplier condition, String what) {
    long deadline = System.currentTimeMillis() + WAIT_MILLIS;
    while (!condition.getAsBoolean()) {
      if (System.currentTimeMillis() > deadline) {
        throw new AssertionError("timed out waiting for " + what);
      }
      try {
        Thread.sleep(20);
      } catch (InterruptedException e) {
        throw new AssertionError(e);
      }
    }
  }

  /** True when no process with that id is alive. */
  static boolean ended(long pid) {
    return ProcessHandle.of(pid).map(h -> !h.isAlive()).orElse(true);
  }

  static RunRequest request(String cookie, String... args) {
    RunRequest.Builder b =
        RunRequest.newBuilder().setCookie(cookie).setClientDescription("pid=1");
    for (String a : args) {
      b.addArg(ByteString.copyFromUtf8(a));
    }
    return b.build();
  }

  PingRequest ping(String cookie) {
    return PingRequest.newBuilder().setCookie(cookie).build();
  }

  CancelRequest cancelRequest(String id) {
    return CancelRequest.newBuilder()
        .setCookie(requestCookie)
        .setCommandId(id)
        .build();
  }

  /** Runs a command with the right cookie and collects the whole stream. */
  RunResult run(String... args) {
    RunResult r = startRun(args);
    r.awaitEnd();
    return r;
  }

  /** Starts a command; the result fills as the stream arrives. */
  RunResult startRun(String... args) {
    RunResult r = new RunResult();
    async.run(request(requestCookie, args), r);
    return r;
  }

  /** Asks for a shutdown and waits for the process to end. */
  RunResult shutdown() throws InterruptedException {
    RunResult r = run("shutdown");
    if (!process.waitFor(WAIT_MILLIS, TimeUnit.MILLISECONDS)) {
      throw new AssertionError("server did not exit after shutdown");
    }
    return r;
  }

  @Override
  public void close() throws Exception {
    try {
      if (process.isAlive()) {
        try {
          run("shutdown");
        } catch (RuntimeException | AssertionError e) {
          // Killed below.
        }
        if (!process.waitFor(10, TimeUnit.SECONDS)) {
          process.destroyForcibly();
          process.waitFor();
        }
      }
    } finally {
      channel.shutdownNow();
      deleteTree(outputBase);
    }
  }

  static void deleteTree(Path root) throws IOException {
    if (!Files.exists(root)) {
      return;
    }
    try (Stream<Path> s = Files.walk(root)) {
      s.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
    }
  }

  /** One Run stream as received. */
  static final class RunResult implements StreamObserver<RunResponse> {
    final List<RunResponse> messages = new ArrayList<>();
    private Status status = null;
    private Metadata trailers = null;

    @Override
    public synchronized void onNext(RunResponse r) {
      messages.add(r);
      notifyAll();
    }

    @Override
    public synchronized void onError(Throwable t) {
      status = Status.fromThrowable(t);
      trailers = Status.trailersFromThrowable(t);
      notifyAll();
    }

    @Override
    public synchronized void onCompleted() {
      status = Status.OK;
      notifyAll();
    }

    synchronized Status status() {
      return status;
    }

    /**
     * Whether the call ended refused with the marker that lets a client
     * send the command to another server, having received nothing.
     */
    synchronized boolean refusedBeforeStart() {
      return status != null && status.getCode() == Status.Code.UNAVAILABLE
          && messages.isEmpty() && trailers != null
          && Refusal.NOT_STARTED.equals(trailers.get(Refusal.KEY));
    }

    synchronized void awaitEnd() {
      await(() -> status != null, "the end of the Run stream");
    }

    /** Waits until the collected standard output contains the text. */
    void awaitStdout(String text) {
      await(() -> stdout().contains(text), "output " + text);
    }

    /** Waits until at least this many bytes of standard output came. */
    void awaitStdoutBytes(long bytes) {
      await(() -> stdoutBytes() >= bytes, bytes + " bytes of output");
    }

    /** The first non-empty command id, waiting for it. */
    String awaitCommandId() {
      await(() -> !commandId().isEmpty(), "a command id");
      return commandId();
    }

    private synchronized void await(BooleanSupplier condition, String what) {
      long deadline = System.currentTimeMillis() + WAIT_MILLIS;
      while (!condition.getAsBoolean()) {
        long left = deadline - System.currentTimeMillis();
        if (left <= 0) {
          throw new AssertionError(
              "timed out waiting for " + what + "; got " + messages);
        }
        try {
          wait(left);
        } catch (InterruptedException e) {
          throw new AssertionError(e);
        }
      }
    }

    synchronized String commandId() {
      for (RunResponse r : messages) {
        if (!r.getCommandId().isEmpty()) {
          return r.getCommandId();
        }
      }
      return "";
    }

    synchronized String stdout() {
      StringBuilder s = new StringBuilder();
      for (RunResponse r : messages) {
        s.append(r.getStandardOutput().toString(StandardCharsets.ISO_8859_1));
      }
      return s.toString();
    }

    synchronized String stderr() {
      StringBuilder s = new StringBuilder();
      for (RunResponse r : messages) {
        s.append(r.getStandardError().toString(StandardCharsets.ISO_8859_1));
      }
      return s.toString();
    }

    synchronized long stdoutBytes() {
      long n = 0;
      for (RunResponse r : messages) {
        n += r.getStandardOutput().size();
      }
      return n;
    }

    synchronized byte[] stdoutByteArray() {
      com.google.protobuf.ByteString all = com.google.protobuf.ByteString.EMPTY;
      for (RunResponse r : messages) {
        all = all.concat(r.getStandardOutput());
      }
      return all.toByteArray();
    }

    /** The finished message; fails when there is not exactly one. */
    synchronized RunResponse finished() {
      RunResponse found = null;
      for (RunResponse r : messages) {
        if (r.getFinished()) {
          if (found != null) {
            throw new AssertionError("two finished messages: " + messages);
          }
          found = r;
        }
      }
      if (found == null) {
        throw new AssertionError("no finished message: " + messages);
      }
      return found;
    }

    int exitCode() {
      return finished().getExitCode();
    }
  }
}
