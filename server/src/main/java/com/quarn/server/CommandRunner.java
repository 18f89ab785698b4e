// Runs one command from the table, the same way in server and batch mode:
// an unknown command or a bad argument gives a clear "ERROR: " line and
// exit code 2, an unexpected failure exit code 37, and running out of
// memory ends the whole process through Fatal.
package com.quarn.server;

import java.util.logging.Level;
import java.util.logging.Logger;

final class CommandRunner {
  private CommandRunner() {}

  /** Runs command (null when the word is unknown) and returns its exit code. */
  static int execute(CommandContext c, Command command) {
    if (command == null) {
      return c.fail(CommandContext.EXIT_USAGE,
          "Command '" + c.request.command + "' not found. Try '"
              + c.options.lowerCaseProductName() + " help'.");
    }
    if (command.needsServer && c.batch()) {
      return c.fail(CommandContext.EXIT_USAGE,
          "'" + command.name
              + "' needs a running server and does not run in batch mode.");
    }
    try {
      return command.handler.run(c);
    } catch (UsageException e) {
      return c.fail(CommandContext.EXIT_USAGE, e.getMessage());
    } catch (OutOfMemoryError e) {
      Fatal.outOfMemory(c.options.outputBase);
      return CommandContext.EXIT_INTERNAL;
    } catch (RuntimeException e) {
      Logger.getLogger("com.quarn.server")
          .log(Level.WARNING, "command " + command.name + " failed", e);
      return c.fail(CommandContext.EXIT_INTERNAL,
          "internal error in '" + command.name + "': " + e);
    }
  }
}
