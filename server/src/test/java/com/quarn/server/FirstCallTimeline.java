// A measuring tool, not a test: starts fresh reference servers one after
// another and reports, for each, how long after its start it published
// command_port, and how long after that it answered the first Ping and
// finished the first Run ("version"). Several variants (a jar and JVM
// flags each) are measured in turn, one server of each per round, so that
// a changing machine load falls on all of them alike. The caller's own JVM
// is warmed on a first round that is not counted.
// Run: java -cp <test classpath> com.quarn.server.FirstCallTimeline ROUNDS
//          LABEL=JAR[,JVM_FLAG...] ...
package com.quarn.server;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

public final class FirstCallTimeline {
  private FirstCallTimeline() {}

  /** One variant and what was measured of it, in microseconds. */
  private static final class Variant {
    final String label;
    final String jar;
    final List<String> flags;
    final List<Long> toPort = new ArrayList<>();
    final List<Long> toPing = new ArrayList<>();
    final List<Long> toRun = new ArrayList<>();
    final List<Long> total = new ArrayList<>();

    Variant(String definition) {
      int eq = definition.indexOf('=');
      label = definition.substring(0, eq);
      List<String> parts =
          Arrays.asList(definition.substring(eq + 1).split(","));
      jar = parts.get(0);
      flags = parts.subList(1, parts.size());
    }
  }

  public static void main(String[] args) throws Exception {
    int rounds = Integer.parseInt(args[0]);
    List<Variant> variants = new ArrayList<>();
    for (String definition : Arrays.asList(args).subList(1, args.length)) {
      variants.add(new Variant(definition));
    }
    for (int round = -1; round < rounds; round++) {
      for (Variant v : variants) {
        measure(v, round >= 0);
      }
    }
    System.out.println(rounds + " rounds; milliseconds, median (min-max)");
    for (Variant v : variants) {
      System.out.println(v.label + ": start->command_port " + show(v.toPort)
          + "; command_port->Ping " + show(v.toPing)
          + "; command_port->Run end " + show(v.toRun)
          + "; start->Run end " + show(v.total));
    }
  }

  private static void measure(Variant v, boolean counted) throws Exception {
    Path base = Files.createTempDirectory("quarn-timeline");
    List<String> cmd = new ArrayList<>(List.of(ServerProcess.java()));
    cmd.addAll(v.flags);
    cmd.addAll(List.of(
        "-jar", v.jar, "--max_idle_secs=60", "--output_base=" + base));
    long start = System.nanoTime();
    Process p = new ProcessBuilder(cmd)
                    .redirectErrorStream(true)
                    .redirectOutput(base.resolve("jvm.out").toFile())
                    .start();
    Path port = base.resolve("server/command_port");
    while (!Files.exists(port)) {
      if (!p.isAlive()) {
        throw new IllegalStateException(v.label + ": the server exited");
      }
      Thread.onSpinWait();
    }
    long published = System.nanoTime();
    try (ServerProcess s = ServerProcess.attach(base, p)) {
      s.blocking.ping(s.ping(s.requestCookie));
      long pinged = System.nanoTime();
      s.run("version").awaitEnd();
      long ran = System.nanoTime();
      if (counted) {
        v.toPort.add((published - start) / 1000);
        v.toPing.add((pinged - published) / 1000);
        v.toRun.add((ran - published) / 1000);
        v.total.add((ran - start) / 1000);
      }
    }
  }

  private static String show(List<Long> micros) {
    List<Long> v = new ArrayList<>(micros);
    Collections.sort(v);
    return String.format("%.0f (%.0f-%.0f)", v.get(v.size() / 2) / 1000.0,
        v.get(0) / 1000.0, v.get(v.size() - 1) / 1000.0);
  }
}
