// The one way the server ends abruptly on its own: out of memory, or an
// exception no thread caught. A server that lost a thread would run on with
// a part of itself missing (a command that never finishes, a watch that no
// longer watches), so it ends instead. It leaves the exit code for the
// client in the abrupt-exit file first, so that the client reports the
// failure as such instead of as a broken connection.
package com.quarn.server;

final class Fatal {
  /** Exit code of a server that ran out of memory. */
  static final int EXIT_OUT_OF_MEMORY = 33;

  /** Exit code of a server that lost a thread to an uncaught exception. */
  static final int EXIT_INTERNAL_ERROR = 37;

  private Fatal() {}

  /**
   * Installs the handler that turns an uncaught OutOfMemoryError, or any
   * other uncaught exception, into an exit.
   */
  static void install(String outputBase) {
    Thread.setDefaultUncaughtExceptionHandler((thread, e) -> {
      if (e instanceof OutOfMemoryError) {
        outOfMemory(outputBase);
      }
      System.err.println(
          "quarn-server: uncaught exception in thread " + thread.getName()
          + ", exiting");
      e.printStackTrace();
      ServerFiles.writeAbruptExitCode(outputBase, EXIT_INTERNAL_ERROR);
      Runtime.getRuntime().halt(EXIT_INTERNAL_ERROR);
    });
  }

  /** Writes the abrupt-exit file and halts the JVM; does not return. */
  static void outOfMemory(String outputBase) {
    ServerFiles.writeAbruptExitCode(outputBase, EXIT_OUT_OF_MEMORY);
    System.err.println("quarn-server: out of memory, exiting");
    Runtime.getRuntime().halt(EXIT_OUT_OF_MEMORY);
  }
}
