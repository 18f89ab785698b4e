// Checks how the entry class reads the Java feature release it runs on,
// which decides whether it refuses the runtime as too old.
package com.quarn.server;

import static org.junit.Assert.assertEquals;

import java.util.ArrayList;
import java.util.List;
import org.junit.Test;

public class LauncherTest {
  @Test
  public void readsTheFeatureRelease() {
    String saved = System.getProperty("java.version");
    String[][] rows = {{"1.8.0_292", "8"}, {"11.0.2", "11"}, {"17", "17"},
        {"17.0.15", "17"}, {"21-ea", "21"}, {"", "0"}, {"x", "0"}};
    List<String> got = new ArrayList<>();
    List<String> want = new ArrayList<>();
    try {
      for (String[] row : rows) {
        System.setProperty("java.version", row[0]);
        got.add(row[0] + "=" + Launcher.javaFeatureRelease());
        want.add(row[0] + "=" + row[1]);
      }
    } finally {
      System.setProperty("java.version", saved);
    }
    assertEquals(want, got);
  }
}
