// A hook for tests of what a client does beside a server that is going
// away: when the environment the server starts with sets
// QUARN_TEST_SERVER_EXIT_DELAY_MILLIS, the server, once it has stopped
// serving after a shutdown (listener closed, calls ended), waits that long
// before it exits. Meanwhile its process lives and its files still name it,
// as they do for the moment a real exit takes; the hook only widens that
// moment so that a test can start a second command inside it. The variable
// is read once, at start; a value that is not a number from 0 to
// MAX_MILLIS is ignored with a warning.
package com.quarn.server;

import java.util.Map;
import java.util.logging.Logger;

final class ExitDelay {
  static final String VARIABLE = "QUARN_TEST_SERVER_EXIT_DELAY_MILLIS";
  /** Ten minutes: longer than any test waits for a server to exit. */
  static final long MAX_MILLIS = 600_000;

  private ExitDelay() {}

  /** The delay the environment asks for, in milliseconds; 0 for none. */
  static long fromEnvironment(Map<String, String> env) {
    String text = env.get(VARIABLE);
    if (text == null || text.isEmpty()) {
      return 0;
    }
    long millis = -1;
    if (text.length() <= 7 && text.chars().allMatch(c -> c >= '0' && c <= '9')) {
      millis = Long.parseLong(text);
    }
    if (millis < 0 || millis > MAX_MILLIS) {
      Logger.getLogger("com.quarn.server")
          .warning("ignoring " + VARIABLE + "='" + text
              + "': not a number of milliseconds from 0 to " + MAX_MILLIS);
      return 0;
    }
    return millis;
  }

  /** Waits the delay out; an interrupt ends the wait early. */
  static void pause(long millis) {
    if (millis <= 0) {
      return;
    }
    Logger.getLogger("com.quarn.server")
        .info("delaying the exit by " + millis + " ms (" + VARIABLE + ")");
    try {
      Thread.sleep(millis);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }
}
