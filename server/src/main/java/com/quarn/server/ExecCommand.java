// "exec -- <program> <args>": runs a program for the client. It runs in the
// client's working directory with the client's environment (both sent with
// the command), not the server's, and a program name without "/" is looked
// up in that environment's PATH. In server mode the program's standard
// output and standard error are copied to the Run stream as they arrive,
// each on its own thread (PipeCopier), in large messages while the program
// keeps its pipe full, with the stream's flow control pacing the program;
// in batch mode the program simply inherits the JVM's streams. A cancel stops the program and
// its children: SIGTERM first, without closing the program's pipes, so that
// what it prints while it cleans up still reaches the client; SIGKILL once
// the grace period has passed. The exit code is 8 only when the cancel ended
// the program: one that had already ended on its own (its output may still
// be flowing) keeps its own code. When somebody else's cancel ends the
// program, the line that says so goes to the client before anything the
// program prints after the signal: the copiers hold back what they read
// until it is out.
package com.quarn.server;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

final class ExecCommand {
  static final int EXIT_NOT_FOUND = 127;
  static final int EXIT_CANNOT_RUN = 126;
  /** Time a program has between SIGTERM and SIGKILL. */
  static final long GRACE_MILLIS = 2000;
  /**
   * Largest chunk of output sent in one message. A fast program's output
   * travels in fewer, larger messages: each costs the server one hand-off
   * to the network thread and the client one window update. With the Run
   * stream's few messages of credit it also bounds what a call holds.
   */
  static final int CHUNK_BYTES = 1024 * 1024;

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
      c.explainCancellation();
      return CommandContext.EXIT_CANCELLED;
    }
    Process process;
    try {
      process = pb.start();
    } catch (IOException e) {
      return c.fail(EXIT_CANNOT_RUN,
          "exec: cannot run '" + args.get(0) + "': " + e.getMessage());
    }
    Gate gate = new Gate();
    List<Thread> copiers = new ArrayList<>();
    if (!c.batch()) {
      copiers.add(PipeCopier.start(
          process.getInputStream(), c.out, true, gate, CHUNK_BYTES));
      copiers.add(PipeCopier.start(
          process.getErrorStream(), c.out, false, gate, CHUNK_BYTES));
    }
    if (!waitFor(process, c.cancellation) && stop(process, copiers, gate, c)) {
      return CommandContext.EXIT_CANCELLED;
    }
    joinCopiers(copiers, c.cancellation);
    return exitCode(process);
  }

  /**
   * Holds the copiers back while closed, so that a line the command thread
   * sends meanwhile goes out before what they read after it was closed.
   * It never holds a copier that is waiting for the client to take output,
   * so closing it never waits for the client.
   */
  static final class Gate {
    private boolean open = true;

    synchronized void close() {
      open = false;
    }

    synchronized void open() {
      open = true;
      notifyAll();
    }

    synchronized void awaitOpen() {
      boolean interrupted = false;
      while (!open) {
        try {
          wait();
        } catch (InterruptedException e) {
          interrupted = true;
        }
      }
      if (interrupted) {
        Thread.currentThread().interrupt();
      }
    }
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

  /**
   * Waits for the program to end. Returns true when it ended on its own,
   * false when a cancel came first and the program must be stopped. A
   * program found ended when the cancel is seen counts as ended on its
   * own, even if the JVM has not collected its exit status yet.
   */
  static boolean waitFor(Process process, Cancellation cancellation) {
    while (true) {
      if (cancellation.isCancelled()) {
        // The cancel's interrupt is spent here; a later one is a new cancel.
        Thread.interrupted();
        return hasEnded(process);
      }
      try {
        process.waitFor();
        return true;
      } catch (InterruptedException e) {
        // A cancel: the loop looks at the program again.
      }
    }
  }

  /** True when the program has exited, collected or not (a zombie). */
  private static boolean hasEnded(Process process) {
    if (!process.isAlive()) {
      return true;
    }
    try {
      String stat = new String(
          Files.readAllBytes(Paths.get("/proc", Long.toString(process.pid()),
              "stat")),
          StandardCharsets.ISO_8859_1);
      String rest = stat.substring(stat.lastIndexOf(')') + 1).trim();
      return rest.startsWith("Z") || rest.startsWith("X");
    } catch (IOException | RuntimeException e) {
      return !process.isAlive();
    }
  }

  /** The exit code of a program that has ended, waiting for its status. */
  private static int exitCode(Process process) {
    while (true) {
      try {
        return process.waitFor();
      } catch (InterruptedException e) {
        // A cancel after the end changes nothing; the status is near.
      }
    }
  }

  /**
   * SIGTERM to the program and its children; then the program gets the
   * grace period to end and its output to drain (the pipes stay open, as
   * Process.destroy would close them); whatever is left then gets SIGKILL.
   * A second cancel cuts the grace short. Returns false, having signalled
   * nothing, when the program turns out to have ended on its own after all.
   */
  private static boolean stop(
      Process process, List<Thread> copiers, Gate gate, CommandContext c) {
    List<ProcessHandle> tree = new ArrayList<>();
    gate.close();
    try {
      process.descendants().forEach(tree::add);
      if (hasEnded(process) || !process.toHandle().destroy()) {
        return false;
      }
      c.explainCancellation();
    } finally {
      gate.open();
    }
    for (ProcessHandle h : tree) {
      h.destroy();
    }
    long deadline = System.nanoTime() + GRACE_MILLIS * 1_000_000;
    boolean drained = false;
    try {
      drained = process.waitFor(GRACE_MILLIS, TimeUnit.MILLISECONDS)
          && joinUntil(copiers, deadline);
    } catch (InterruptedException e) {
      // A second cancel: go on to SIGKILL at once.
    }
    if (!drained && process.isAlive()) {
      process.descendants().forEach(tree::add);
      process.toHandle().destroyForcibly();
    }
    for (ProcessHandle h : tree) {
      if (h.isAlive()) {
        h.destroyForcibly();
      }
    }
    exitCode(process);
    try {
      joinUntil(copiers, System.nanoTime() + GRACE_MILLIS * 1_000_000);
    } catch (InterruptedException e) {
      // Give up on the rest of the output.
    }
    return true;
  }

  /** Joins the threads until the deadline; true when all have ended. */
  private static boolean joinUntil(List<Thread> threads, long deadline)
      throws InterruptedException {
    for (Thread t : threads) {
      long left = deadline - System.nanoTime();
      if (left > 0) {
        t.join(left / 1_000_000 + 1);
      }
      if (t.isAlive()) {
        return false;
      }
    }
    return true;
  }

  /**
   * Waits until both copiers reach end of file. After a cancel the wait is
   * bounded: a process that the program left behind may hold a pipe open.
   */
  private static void joinCopiers(
      List<Thread> copiers, Cancellation cancellation) {
    for (Thread t : copiers) {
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
