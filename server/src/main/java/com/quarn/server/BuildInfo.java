// Facts the build stamps into the server jar (build-info.properties, written
// by server.cmake from the project's one version number), so the server
// reports the same version as the client's package and man page.
package com.quarn.server;

import java.io.IOException;
import java.io.InputStream;
import java.util.Properties;

final class BuildInfo {
  private static final Properties PROPERTIES = load();

  private BuildInfo() {}

  /** The project version, or "unknown" in a jar built without the stamp. */
  static String version() {
    return PROPERTIES.getProperty("version", "unknown");
  }

  private static Properties load() {
    Properties p = new Properties();
    try (InputStream in = BuildInfo.class.getResourceAsStream("build-info.properties")) {
      if (in != null) {
        p.load(in);
      }
    } catch (IOException e) {
      // The version then reads "unknown"; nothing else depends on it.
    }
    return p;
  }
}
