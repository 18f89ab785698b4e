// "exec -- <program> <args>": runs a program for the client. It runs in
// the client's working directory with the client's environment (both sent
// with the command), not the server's, and a program name without "/" is
// looked up in that environment's PATH. In server mode the program's
// standard output and standard error are copied to the Run stream in large
// chunks as they arrive, each on its own thread, with the stream's flow
// control pacing the program; in batch mode the program simply inherits
// the JVM's streams. A cancel stops the program and its children: SIGTERM
// first, SIGKILL after a grace period.
package com.quarn.server;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

final class ExecCommand {
  static final int EXIT_NOT_FOUND = 127;
  static final int EXIT_CANNOT_RUN = 126;
  /** Time a program has between SIGTERM and SIGKILL. */
  static final long GRACE_MILLIS = 2000;
  /** Largest chunk of output sent in one message. */
  static final int CHUNK_BYTES = 256 * 1024;

  private ExecCommand() {}

  static int run(CommandContext c) throws UsageException {
    List<String> args = c.request.ownArgs;
    if (!args.isEmpty() && args.get(0).equals("--")) {
      args = args.subList(1, args.size());
    }
    if (args.isEmpty()) {
      throw new UsageException("usage: exec -- <program> [<argument>...]");
    }
    File cwd = workingDirectory(c.request);
    Map<String, String> env =
        c.request.clientEnv != null ? c.request.clientEnv : System.getenv();
    String program = resolve(args.get(0), cwd, env.get("PATH"));
    if (program == null) {
      return c.fail(
          EXIT_NOT_FOUND, "exec: program '" + args.get(0) + "' not found");
    }
    List<String> command = new ArrayList<>(args);
    command.set(0, program);
    ProcessBuilder pb = new ProcessBuilder(command).directory(cwd);
    pb.environment().clear();
    try {
      pb.environment().putAll(env);
    } catch (IllegalArgumentException e) {
      // A NUL byte in a name or value cannot be passed to a program.
      return c.fail(CommandContext.EXIT_USAGE,
          "exec: the client's environment holds an entry that cannot be "
              + "passed to a program");
    }
    if (!cwd.isDirectory()) {
      return c.fail(EXIT_CANNOT_RUN,
          "exec: the working directory '" + cwd + "' does not exist");
    }
    if (c.batch()) {
      pb.inheritIO();
    } else {
      pb.redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")));
    }
    if (c.cancellation.isCancelled()) {
      return CommandContext.EXIT_CANCELLED;
    }
    Process process;
    try {
      process = pb.start();
    } catch (IOException e) {
      return c.fail(EXIT_CANNOT_RUN,
          "exec: cannot run '" + args.get(0) + "': " + e.getMessage());
    }
    Thread outCopier = null;
    Thread errCopier = null;
    if (!c.batch()) {
      outCopier = copier(process.getInputStream(), c.out, true);
      errCopier = copier(process.getErrorStream(), c.out, false);
    }
    int code = waitFor(process, c.cancellation);
    joinCopiers(outCopier, errCopier, c.cancellation);
    return c.cancellation.isCancelled() ? CommandContext.EXIT_CANCELLED : code;
  }

  private static File workingDirectory(CommandRequest r) {
    if (!r.clientCwd.isEmpty()) {
      return new File(r.clientCwd);
    }
    return new File(System.getProperty("user.dir"));
  }

  /**
   * The absolute path of the program to run: a name with "/" relative to
   * cwd, else the first executable file of that name in the PATH entries.
   * Returns null when there is none.
   */
  static String resolve(String name, File cwd, String path) {
    if (name.isEmpty()) {
      return null;
    }
    if (name.indexOf('/') >= 0) {
      File f = new File(name);
      return (f.isAbsolute() ? f : new File(cwd, name)).getPath();
    }
    if (path == null) {
      path = "/usr/local/bin:/usr/bin:/bin";
    }
    for (String dir : path.split(":", -1)) {
      File d = dir.isEmpty() ? cwd : new File(dir);
      if (!d.isAbsolute()) {
        d = new File(cwd, dir);
      }
      File f = new File(d, name);
      if (f.isFile() && f.canExecute()) {
        return f.getPath();
      }
    }
    return null;
  }

  /** Starts a thread that copies one of the program's streams to the sink. */
  private static Thread copier(
      InputStream in, OutputSink sink, boolean isStdout) {
    Runnable copyAll = () -> copy(in, sink, isStdout);
    Thread t = new Thread(copyAll, isStdout ? "exec-stdout" : "exec-stderr");
    t.setDaemon(true);
    t.start();
    return t;
  }

  /**
   * Copies until end of file. Each message takes what one read returns plus
   * whatever is already waiting, up to CHUNK_BYTES, so a fast program fills
   * large messages and a slow one is forwarded line by line. When the client
   * is gone the rest is read and dropped, so the program never blocks.
   */
  private static void copy(InputStream in, OutputSink sink, boolean isStdout) {
    byte[] buf = new byte[CHUNK_BYTES];
    boolean listening = true;
    try (in) {
      while (true) {
        int n = in.read(buf, 0, buf.length);
        if (n < 0) {
          return;
        }
        int waiting;
        while (n < buf.length && (waiting = in.available()) > 0) {
          int m = in.read(buf, n, Math.min(waiting, buf.length - n));
          if (m < 0) {
            break;
          }
          n += m;
        }
        if (listening) {
          listening =
              isStdout ? sink.stdout(buf, 0, n) : sink.stderr(buf, 0, n);
        }
      }
    } catch (IOException e) {
      // The pipe broke: the program has gone, and its exit code tells why.
    }
  }

  /**
   * Waits for the program; on a cancel stops it first. Returns its exit code.
   */
  private static int waitFor(Process process, Cancellation cancellation) {
    while (true) {
      if (cancellation.isCancelled()) {
        stop(process);
      }
      try {
        return process.waitFor();
      } catch (InterruptedException e) {
        // A cancel: the loop stops the program and waits again.
      }
    }
  }

  /** SIGTERM to the program and its children, SIGKILL after the grace. */
  static void stop(Process process) {
    List<ProcessHandle> tree = new ArrayList<>();
    process.descendants().forEach(tree::add);
    process.destroy();
    for (ProcessHandle h : tree) {
      h.destroy();
    }
    boolean ended = false;
    try {
      ended = process.waitFor(GRACE_MILLIS, TimeUnit.MILLISECONDS);
    } catch (InterruptedException e) {
      // A second cancel: go on to SIGKILL at once.
    }
    if (!ended) {
      process.descendants().forEach(tree::add);
      process.destroyForcibly();
    }
    for (ProcessHandle h : tree) {
      if (h.isAlive()) {
        h.destroyForcibly();
      }
    }
  }

  /**
   * Waits until both copiers reach end of file. After a cancel the wait is
   * bounded: a process that escaped the kill may hold a pipe open.
   */
  private static void joinCopiers(
      Thread a, Thread b, Cancellation cancellation) {
    for (Thread t : new Thread[] {a, b}) {
      if (t == null) {
        continue;
      }
      while (t.isAlive()) {
        try {
          if (cancellation.isCancelled()) {
            t.join(GRACE_MILLIS);
            break;
          }
          t.join();
        } catch (InterruptedException e) {
          // A cancel: wait again, bounded.
        }
      }
    }
  }
}
