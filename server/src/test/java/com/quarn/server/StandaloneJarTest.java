// Smoke test of the jar as the install archive ships it: quarn-server.jar
// and its lib/ copied into a fresh directory away from the build tree,
// started with a plain "java -jar" from there. Its manifest must name only
// jars beside it, by relative path, so it runs without the system's jars.
package com.quarn.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.jar.JarFile;
import java.util.stream.Stream;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

public class StandaloneJarTest {
  private Path install;

  @Before
  public void copyJarAway() throws Exception {
    install = Files.createTempDirectory("quarn-standalone-test");
    Path jar = ServerProcess.jar();
    Files.copy(jar, install.resolve("quarn-server.jar"));
    Path lib = Files.createDirectory(install.resolve("lib"));
    try (Stream<Path> jars = Files.list(jar.resolveSibling("lib"))) {
      for (Path p : (Iterable<Path>) jars::iterator) {
        Files.copy(p, lib.resolve(p.getFileName()));
      }
    }
  }

  @After
  public void removeCopy() throws Exception {
    ServerProcess.deleteTree(install);
  }

  @Test
  public void manifestNamesOnlyJarsBesideIt() throws Exception {
    try (JarFile jar =
             new JarFile(install.resolve("quarn-server.jar").toFile())) {
      String classPath =
          jar.getManifest().getMainAttributes().getValue("Class-Path");
      for (String entry : classPath.trim().split(" +")) {
        assertTrue(entry, entry.startsWith("lib/") && entry.endsWith(".jar"));
        assertTrue(entry, Files.isRegularFile(install.resolve(entry)));
      }
    }
  }

  @Test
  public void startsAnswersAndShutsDown() throws Exception {
    Path base = Files.createDirectory(install.resolve("output base"));
    try (ServerProcess s = ServerProcess.start(
             install.resolve("quarn-server.jar"), base, install.toFile())) {
      assertEquals(s.responseCookie,
          s.blocking.ping(s.ping(s.requestCookie)).getCookie());
      assertTrue(s.shutdown().finished().getTerminationExpected());
      String log = ServerProcess.read(base.resolve("jvm.out"));
      assertFalse(log, log.contains("Exception"));
    }
  }
}
