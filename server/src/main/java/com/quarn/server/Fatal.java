// The one way the server ends abruptly on its own: out of memory. It leaves
// the exit code for the client in the abrupt-exit file first, so that the
// client reports the failure as such instead of as a broken connection.
package com.quarn.server;

final class Fatal {
  /** Exit code of a server that ran out of memory. */
  static final int EXIT_OUT_OF_MEMORY = 33;

  private Fatal() {}

  /**
   * Installs the handler that turns an uncaught OutOfMemoryError into an exit.
   */
  static void install(String outputBase) {
    Thread.setDefaultUncaughtExceptionHandler((thread, e) -> {
      if (e instanceof OutOfMemoryError) {
        outOfMemory(outputBase);
      }
      System.err.println(
          "quarn-server: uncaught exception in thread " + thread.getName());
      e.printStackTrace();
    });
  }

  /** Writes the abrupt-exit file and halts the JVM; does not return. */
  static void outOfMemory(String outputBase) {
    ServerFiles.writeAbruptExitCode(outputBase, EXIT_OUT_OF_MEMORY);
    System.err.println("quarn-server: out of memory, exiting");
    Runtime.getRuntime().halt(EXIT_OUT_OF_MEMORY);
  }
}
