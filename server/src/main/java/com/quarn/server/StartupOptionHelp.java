// The text of "help startup_options": every startup option the client
// accepts, with its default and what it does. The client's own error
// messages send users here, so the list names every option it registers.
package com.quarn.server;

import java.util.List;

final class StartupOptionHelp {
  /** One startup option: its form, its default, and one line about it. */
  private static final class Entry {
    final String form;
    final String defaultValue;
    final String description;

    Entry(String form, String defaultValue, String description) {
      this.form = form;
      this.defaultValue = defaultValue;
      this.description = description;
    }
  }

  private static final List<Entry> OPTIONS = List.of(
      new Entry("--[no]allow_configurable_attributes", "false",
          "Passed on to the server."),
      new Entry("--[no]batch", "false",
          "Runs the command in the foreground in one JVM, without a server; forced"
              + " outside a workspace."),
      new Entry("--[no]batch_cpu_scheduling", "false",
          "Runs the server (or the batch JVM) under batch CPU scheduling."),
      new Entry("--[no]block_for_lock", "true",
          "Waits for another command of the same output base to finish;"
              + " --noblock_for_lock fails at once instead."),
      new Entry("--[no]client_debug", "false",
          "Prints the client's debug messages (\"CLIENT: \") to standard error."),
      new Entry("--command_port=<port>", "0",
          "Port the server listens on, on 127.0.0.1; 0 lets the server pick a free"
              + " one."),
      new Entry("--connect_timeout_secs=<1..120>", "10",
          "Seconds allowed for each attempt to reach the server."),
      new Entry("--[no]deep_execroot", "true", "Passed on to the server."),
      new Entry("--[no]experimental_oom_more_eagerly", "false",
          "Passed on to the server."),
      new Entry("--experimental_oom_more_eagerly_threshold=<n>", "100",
          "Passed on to the server."),
      new Entry("--[no]fatal_event_bus_exceptions", "false",
          "Passed on to the server."),
      new Entry("--host_javabase=<directory>",
          "(the Java found through JAVA_HOME or PATH)",
          "Java home whose runtime runs the server."),
      new Entry("--host_jvm_args=<argument>", "(none)",
          "One more argument for the server JVM; may be given several times."),
      new Entry("--host_jvm_debug", "false",
          "Starts the server JVM under a debugger listening on TCP port 5005."),
      new Entry("--host_jvm_profile=<profiler>", "(none)",
          "Passed on to the server."),
      new Entry("--install_base=<directory>",
          "(under the output user root, by install key)",
          "Directory into which the client unpacks its install data."),
      new Entry("--invocation_policy=<policy>", "(none)",
          "Policy sent with every command; may be given only once."),
      new Entry("--io_nice_level=<n>", "-1",
          "I/O priority (at most 7) of the server; negative leaves it unchanged."),
      new Entry("--[no]master_quarnrc", "true",
          "Reads the workspace, system and installation rc files;"
              + " --nomaster_quarnrc skips them."),
      new Entry(
          "--[no]master_strelrc", "true", "Same as --[no]master_quarnrc."),
      new Entry("--max_idle_secs=<seconds>",
          "10800 (15 when TEST_TMPDIR is set)",
          "Seconds the server waits without work before it exits; 0 means never."),
      new Entry("--output_base=<directory>",
          "(under the output user root, by workspace)",
          "Directory holding the server's state and outputs for this workspace."),
      new Entry("--output_user_root=<directory>", "(the user's output root)",
          "Directory under which output bases and install bases are created."),
      new Entry("--quarnrc=<file>", "(~/.quarnrc)",
          "The user's rc file; only on the command line."),
      new Entry("--strelrc=<file>", "(~/.quarnrc)",
          "Same as --quarnrc, and preferred."),
      new Entry("--[no]watchfs", "false", "Passed on to the server."),
      new Entry("--[no]write_command_log", "true", "Passed on to the server."));

  private StartupOptionHelp() {}

  static String text(String product) {
    StringBuilder s = new StringBuilder();
    s.append("Startup options go between \"")
        .append(product)
        .append("\" and the command word, for example\n  ")
        .append(product)
        .append(" --output_base=/tmp/out info\n")
        .append("A changed startup option restarts the server.\n\n")
        .append("Startup options:\n");
    for (Entry e : OPTIONS) {
      s.append("  ")
          .append(e.form)
          .append(" (default: ")
          .append(e.defaultValue)
          .append(")\n      ")
          .append(e.description)
          .append("\n");
    }
    return s.toString();
  }
}
