// Loads and runs, on a background thread while the server starts, the code
// the first command needs, so that the client's first Ping and Run do not
// wait for it. A new JVM spends most of a first call loading and
// initialising classes: protobuf's descriptors and the request messages,
// the command table, and grpc-java's and Netty's HTTP/2 server path, which
// only a real connection reaches. So while the main thread binds the
// listener, the thread builds and parses the messages, runs the version
// command into a sink that drops its output, and loads (without
// initialising) the classes of the HTTP/2 and grpc-netty jars; then it sends
// one Ping (with the request cookie, so the answer takes the path of a
// real one) and one Run with a wrong cookie (refused before anything runs)
// over a plain socket to the server itself. Nothing here changes what a
// client sees; a failure only means the first command is slower. The server
// publishes its port only once this has ended (awaitFinished), so that a
// client's first calls find that path warm instead of queueing behind it.
package com.quarn.server;

import com.google.protobuf.ByteString;
import com.quarn.server.proto.CommandProtos.PingRequest;
import com.quarn.server.proto.CommandProtos.PingResponse;
import com.quarn.server.proto.CommandProtos.RunRequest;
import com.quarn.server.proto.CommandProtos.RunResponse;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.logging.Logger;

final class WarmUp {
  /** Bound on the whole exchange with the server. */
  private static final int SOCKET_TIMEOUT_MILLIS = 2000;
  private static final String SERVICE = "/command_server.CommandServer/";
  private static final byte[] PREFACE =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n".getBytes(StandardCharsets.US_ASCII);
  private static final int DATA = 0;
  private static final int HEADERS = 1;
  private static final int SETTINGS = 4;
  private static final int GOAWAY = 7;
  private static final int END_STREAM = 1;
  private static final int ACK = 1;
  private static final int END_HEADERS = 4;

  /**
   * A class of each library whose classes a connection needs: its whole
   * jar is loaded (not initialised) while the main thread binds.
   */
  private static final String[] CONNECTION_CLASSES = {
      "io.netty.handler.codec.http2.Http2CodecUtil",
      "io.grpc.netty.NettyServerBuilder"};

  private final CompletableFuture<Integer> port = new CompletableFuture<>();
  private final CountDownLatch finished = new CountDownLatch(1);
  private final StartupArgs options;
  private final Charset charset;
  /** Set before port completes, read after it. */
  private Cookies cookies;

  private WarmUp(StartupArgs options, Charset charset) {
    this.options = options;
    this.charset = charset;
  }

  /**
   * Starts the warm-up thread. The returned object is told the port and
   * cookies once the listener is bound, or that there is none.
   */
  static WarmUp start(StartupArgs options, Charset charset) {
    WarmUp w = new WarmUp(options, charset);
    Thread t = new Thread(w::run, "warm-up");
    t.setDaemon(true);
    t.start();
    return w;
  }

  void listening(int boundPort, Cookies serverCookies) {
    cookies = serverCookies;
    port.complete(boundPort);
  }

  /**
   * Waits up to maxMillis for the warm-up to end, however it ended; true
   * when it has.
   */
  boolean awaitFinished(long maxMillis) throws InterruptedException {
    return finished.await(maxMillis, TimeUnit.MILLISECONDS);
  }

  void notListening() {
    port.complete(-1);
  }

  private void run() {
    try {
      inProcess();
      for (String jarOf : CONNECTION_CLASSES) {
        loadClassesBeside(jarOf);
      }
      int p = port.get();
      if (p > 0) {
        overTheConnection(p);
      }
    } catch (Exception | LinkageError e) {
      Logger.getLogger("com.quarn.server").fine("warm-up stopped: " + e);
    } finally {
      finished.countDown();
    }
  }

  /** The work of a Run that needs no connection. */
  private void inProcess() throws Exception {
    RunRequest request = RunRequest.newBuilder()
                             .setCookie("warm-up")
                             .addArg(ByteString.copyFromUtf8("version"))
                             .setClientDescription("pid=0")
                             .build();
    RunRequest parsed = RunRequest.parseFrom(request.toByteArray());
    for (ByteString arg : parsed.getArgList()) {
      arg.toString(charset);
    }
    RunResponse.parseFrom(RunResponse.newBuilder()
                              .setCookie("warm-up")
                              .setStandardOutput(ByteString.copyFromUtf8("x"))
                              .setFinished(true)
                              .build()
                              .toByteArray());
    CommandRequest version = CommandRequest.parse(List.of("version",
        "--startup_time=0", "--binary_path=/", "--rc_source=client",
        "--client_env=A=b", "--client_cwd=/"));
    // Its output goes nowhere, and it touches no server state.
    CommandRunner.execute(new CommandContext(options, null, version,
                              new Discard(charset), new Cancellation(), null),
        Commands.find("version"));
  }

  /** A sink that drops what it is given. */
  private static final class Discard implements OutputSink {
    private final Charset charset;

    Discard(Charset charset) {
      this.charset = charset;
    }

    @Override
    public boolean stdout(byte[] data, int offset, int length) {
      return true;
    }

    @Override
    public boolean stderr(byte[] data, int offset, int length) {
      return true;
    }

    @Override
    public Charset charset() {
      return charset;
    }
  }

  /** Loads every class of the jar that holds the named class. */
  private static void loadClassesBeside(String className) throws Exception {
    ClassLoader loader = WarmUp.class.getClassLoader();
    java.net.URL where = Class.forName(className, false, loader)
                             .getProtectionDomain()
                             .getCodeSource()
                             .getLocation();
    try (java.util.jar.JarFile jar =
             new java.util.jar.JarFile(new java.io.File(where.toURI()))) {
      for (java.util.Enumeration<java.util.jar.JarEntry> e = jar.entries();
           e.hasMoreElements();) {
        String name = e.nextElement().getName();
        if (!name.endsWith(".class") || name.contains("-")) {
          continue;
        }
        try {
          Class.forName(name.substring(0, name.length() - 6).replace('/', '.'),
              false, loader);
        } catch (ClassNotFoundException | LinkageError ignored) {
          // A class for a feature this server does not use.
        }
      }
    }
  }

  /** One Ping and one refused Run, spoken by hand over HTTP/2. */
  private void overTheConnection(int p) throws IOException {
    try (Socket s = new Socket()) {
      s.setSoTimeout(SOCKET_TIMEOUT_MILLIS);
      s.setTcpNoDelay(true);
      s.connect(new InetSocketAddress(
                    InetAddress.getByAddress(new byte[] {127, 0, 0, 1}), p),
          SOCKET_TIMEOUT_MILLIS);
      OutputStream out = s.getOutputStream();
      ByteArrayOutputStream first = new ByteArrayOutputStream();
      first.write(PREFACE);
      frame(first, SETTINGS, 0, 0, new byte[0]);
      call(first, 1, "Ping",
          PingRequest.newBuilder()
              .setCookie(cookies.request)
              .build()
              .toByteArray());
      call(first, 3, "Run",
          RunRequest.newBuilder().setCookie("").build().toByteArray());
      out.write(first.toByteArray());
      out.flush();
      readUntilBothEnd(new DataInputStream(s.getInputStream()), out);
    }
  }

  private static void call(ByteArrayOutputStream out, int stream,
      String method, byte[] message) throws IOException {
    ByteArrayOutputStream h = new ByteArrayOutputStream();
    header(h, ":method", "POST");
    header(h, ":scheme", "http");
    header(h, ":path", SERVICE + method);
    header(h, ":authority", "127.0.0.1");
    header(h, "content-type", "application/grpc");
    header(h, "te", "trailers");
    frame(out, HEADERS, END_HEADERS, stream, h.toByteArray());
    ByteArrayOutputStream body = new ByteArrayOutputStream();
    body.write(0);
    body.write(new byte[] {(byte) (message.length >>> 24),
        (byte) (message.length >>> 16), (byte) (message.length >>> 8),
        (byte) message.length});
    body.write(message);
    frame(out, DATA, END_STREAM, stream, body.toByteArray());
  }

  /** A header as a literal without indexing; names and values are short. */
  private static void header(ByteArrayOutputStream out, String name,
      String value) throws IOException {
    byte[] n = name.getBytes(StandardCharsets.US_ASCII);
    byte[] v = value.getBytes(StandardCharsets.US_ASCII);
    out.write(0);
    out.write(n.length);
    out.write(n);
    out.write(v.length);
    out.write(v);
  }

  private static void frame(ByteArrayOutputStream out, int type, int flags,
      int stream, byte[] payload) throws IOException {
    out.write(new byte[] {(byte) (payload.length >>> 16),
        (byte) (payload.length >>> 8), (byte) payload.length, (byte) type,
        (byte) flags, (byte) (stream >>> 24), (byte) (stream >>> 16),
        (byte) (stream >>> 8), (byte) stream});
    out.write(payload);
  }

  /**
   * Reads the server's frames, acknowledging its settings, until both calls
   * have ended, the server sends GOAWAY, or the socket times out.
   */
  private static void readUntilBothEnd(DataInputStream in, OutputStream out)
      throws IOException {
    int open = 2;
    byte[] head = new byte[9];
    while (open > 0) {
      in.readFully(head);
      int length = ((head[0] & 0xff) << 16) | ((head[1] & 0xff) << 8)
          | (head[2] & 0xff);
      int type = head[3] & 0xff;
      int flags = head[4] & 0xff;
      if (length > 1 << 20) {
        return;
      }
      byte[] payload = new byte[length];
      in.readFully(payload);
      if (type == SETTINGS && (flags & ACK) == 0) {
        ByteArrayOutputStream ack = new ByteArrayOutputStream();
        frame(ack, SETTINGS, ACK, 0, new byte[0]);
        out.write(ack.toByteArray());
        out.flush();
      } else if (type == DATA && length > 5) {
        PingResponse.parseFrom(
            ByteString.copyFrom(payload, 5, length - 5).toByteArray());
      } else if (type == GOAWAY) {
        return;
      }
      if ((type == HEADERS || type == DATA) && (flags & END_STREAM) != 0) {
        open--;
      }
    }
  }
}
