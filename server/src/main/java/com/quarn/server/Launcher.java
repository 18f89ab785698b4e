// Entry point of the server jar. It is compiled for an old class-file
// version on purpose: on a Java runtime that is too old to load the server
// itself, this class still loads and can say so in one clear line on
// standard error (the server directory's jvm.out for a daemon), instead of
// a class-version stack trace.
package com.quarn.server;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;

public final class Launcher {
  /** The oldest Java feature release the server classes run on. */
  static final int MINIMUM_JAVA_FEATURE = 17;

  private Launcher() {}

  public static void main(String[] args) throws Throwable {
    int feature = javaFeatureRelease();
    if (feature < MINIMUM_JAVA_FEATURE) {
      System.err.println("quarn-server: Java " + MINIMUM_JAVA_FEATURE
          + " or newer is needed, but this is Java "
          + System.getProperty("java.version") + " from "
          + System.getProperty("java.home") + ".");
      System.exit(1);
    }
    Method main = Class.forName("com.quarn.server.ServerMain")
                      .getMethod("main", String[].class);
    try {
      main.invoke(null, (Object) args);
    } catch (InvocationTargetException e) {
      throw e.getCause();
    }
  }

  /**
   * Returns the feature release of the running Java from its version string
   * ("1.8.0_292" gives 8, "17.0.15" gives 17, "21-ea" gives 21), or 0 when
   * the string does not start with a number.
   */
  static int javaFeatureRelease() {
    String version = System.getProperty("java.version", "");
    if (version.startsWith("1.")) {
      version = version.substring(2);
    }
    int end = 0;
    while (end < version.length() && end < 9 && version.charAt(end) >= '0'
        && version.charAt(end) <= '9') {
      end++;
    }
    return end == 0 ? 0 : Integer.parseInt(version.substring(0, end));
  }
}
