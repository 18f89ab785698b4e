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
   * Returns the feature release of the running Java ("1.8" gives 8, "17"
   * gives 17), or 0 when the property cannot be read as a number.
   */
  static int javaFeatureRelease() {
    String release = System.getProperty("java.specification.version", "");
    if (release.startsWith("1.")) {
      release = release.substring(2);
    }
    int dot = release.indexOf('.');
    if (dot >= 0) {
      release = release.substring(0, dot);
    }
    try {
      return Integer.parseInt(release);
    } catch (NumberFormatException e) {
      return 0;
    }
  }
}
