// The text of "help startup_options": every startup option the client
// accepts, with its default and what it does. The client's own error
// messages send users here. The list itself is the resource
// startup_options.txt, generated at build time from the same table as the
// man page, and checked against the client's option registry by its tests,
// so the three cannot drift apart.
package com.quarn.server;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;

final class StartupOptionHelp {
  private static final String OPTIONS = load();

  private StartupOptionHelp() {}

  static String text(String product) {
    return "Startup options go between \"" + product
        + "\" and the command word, for example\n  " + product
        + " --output_base=/tmp/out info\n"
        + "A changed startup option restarts the server.\n\n"
        + "Startup options:\n" + OPTIONS;
  }

  private static String load() {
    try (InputStream in = StartupOptionHelp.class.getResourceAsStream("startup_options.txt")) {
      if (in == null) {
        return "  (this server was built without its option list)\n";
      }
      return new String(in.readAllBytes(), StandardCharsets.UTF_8);
    } catch (IOException e) {
      return "  (the option list cannot be read: " + e.getMessage() + ")\n";
    }
  }
}
