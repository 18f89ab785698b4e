// Checks how the server splits its own command line and each command's
// argument list: the client's logging and inserted arguments must never
// leak into a command's own arguments, and a user's own arguments that
// look like inserted ones must stay the command's.
package com.quarn.server;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertThrows;

import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.Test;

public class ArgumentSplitTest {
  /** One argument list and the split it must give. */
  private static final class Row {
    final String name;
    final List<String> args;
    final String command;
    final List<String> ownArgs;
    final String cwd;
    final Map<String, String> env;

    Row(String name, List<String> args, String command, List<String> ownArgs,
        String cwd, Map<String, String> env) {
      this.name = name;
      this.args = args;
      this.command = command;
      this.ownArgs = ownArgs;
      this.cwd = cwd;
      this.env = env;
    }
  }

  private static Map<String, String> env(String... kv) {
    Map<String, String> m = new LinkedHashMap<>();
    for (int i = 0; i < kv.length; i += 2) {
      m.put(kv[i], kv[i + 1]);
    }
    return m;
  }

  @Test
  public void splitsCommandArguments() throws Exception {
    List<Row> rows = List.of(
        new Row("full client form",
            List.of("exec", "--startup_time=12", "--command_wait_time=3",
                "--restart_reason=new_options", "--binary_path=/bin/quarn",
                "--rc_source=client", "--default_override=0:common=--isatty=1",
                "--default_override=0:common=--terminal_columns=80",
                "--rc_source=/h/.quarnrc", "--default_override=1:exec=--x",
                "--client_env=A=1=2", "--client_env=B=", "--client_cwd=/w/sub",
                "--emacs", "--", "ls", "-l"),
            "exec", List.of("--", "ls", "-l"), "/w/sub",
            env("A", "1=2", "B", "")),
        new Row("shutdown alone", List.of("shutdown"), "shutdown", List.of(),
            "", null),
        new Row("own arguments that look inserted stay own",
            List.of("exec", "--startup_time=1", "--binary_path=/q",
                "--rc_source=client", "--client_cwd=/w", "--client_env=EVIL=1",
                "--client_cwd=/etc", "--emacs"),
            "exec",
            List.of("--client_env=EVIL=1", "--client_cwd=/etc", "--emacs"),
            "/w", null),
        new Row("second --emacs is own",
            List.of("info", "--startup_time=1", "--client_cwd=/w", "--emacs",
                "--emacs"),
            "info", List.of("--emacs"), "/w", null),
        new Row("no inserted block", List.of("sleep", "--startup_time=5", "3"),
            "sleep", List.of("3"), "", null),
        new Row("empty list", List.of(), "", List.of(), "", null));
    for (Row row : rows) {
      CommandRequest r = CommandRequest.parse(row.args);
      assertEquals(row.name,
          Arrays.asList(row.command, row.ownArgs, row.cwd, row.env),
          Arrays.asList(r.command, r.ownArgs, r.clientCwd, r.clientEnv));
    }
  }

  @Test
  public void readsRcOptionsAndTerminal() throws Exception {
    CommandRequest r = CommandRequest.parse(List.of("info", "--startup_time=1",
        "--rc_source=client", "--default_override=0:common=--isatty=1",
        "--default_override=0:common=--terminal_columns=120",
        "--rc_source=/etc/q.rc", "--default_override=1:build=--b",
        "--default_override=1:info=--i", "--default_override=1:common=--c",
        "--client_cwd=/w"));
    StringBuilder applied = new StringBuilder();
    for (CommandRequest.RcOption o : r.optionsFor("info")) {
      applied.append(o.option)
          .append('@')
          .append(r.sourceName(o.source))
          .append(' ');
    }
    assertEquals(
        "--isatty=1@client --terminal_columns=120@client --c@/etc/q.rc --i@/etc/q.rc ",
        applied.toString());
    assertEquals(List.of("1", "120"), List.of(r.isatty, r.terminalColumns));
  }

  @Test
  public void refusesMalformedRcOption() {
    for (String bad : List.of("--default_override=x:common=--a",
             "--default_override=common", "--default_override=:common=--a")) {
      assertThrows(bad, UsageException.class,
          () -> CommandRequest.parse(List.of("info", bad)));
    }
  }

  @Test
  public void acceptsTheClientsServerOptions() throws Exception {
    StartupArgs o = StartupArgs.parse(List.of("--max_idle_secs=10800",
        "--command_port=7777", "--connect_timeout_secs=10", "--install_base=/i",
        "--install_md5=0123", "--output_base=/o", "--workspace_directory=/w",
        "--allow_configurable_attributes", "--nodeep_execroot",
        "--experimental_oom_more_eagerly",
        "--experimental_oom_more_eagerly_threshold=100",
        "--nowrite_command_log", "--watchfs", "--nofatal_event_bus_exceptions",
        "--client_debug=true", "--host_javabase=/jdk", "--host_jvm_debug",
        "--host_jvm_profile=p", "--host_jvm_args=-Xmx1g",
        "--host_jvm_args=-Dx=y", "--product_name=Quarn",
        "--option_sources=host_Ujvm_Uargs:/h/.quarnrc"));
    assertEquals(Arrays.asList(false, 10800, 7777, "/o", "/w", false, true,
                     List.of("-Xmx1g", "-Dx=y"), List.of()),
        Arrays.asList(o.batch, o.maxIdleSecs, o.commandPort, o.outputBase,
            o.workspaceDirectory, o.flag("deep_execroot"),
            o.flag("client_debug"), o.list("host_jvm_args"), o.commandArgs));
  }

  /**
   * An option is known to the server by its line in the table the client's
   * rows generate, with no code of its own here: a planted line is parsed
   * with its kind, default and range, and "--no" works for any flag.
   */
  @Test
  public void aPlantedTableLineIsAnOption() throws Exception {
    ServerOptionTable table = ServerOptionTable.parse(
        ServerOptionTable.packedText()
        + "planted_level\tinteger\t-1\t-5\t7\n"
        + "planted_flag\tflag\ttrue\n"
        + "planted_words\tlist\t\n");
    StartupArgs given = StartupArgs.parse(List.of("--output_base=/o",
        "--planted_level=3", "--noplanted_flag", "--planted_words=a",
        "--planted_words=b"), table);
    assertEquals(Arrays.asList(3, false, List.of("a", "b")),
        Arrays.asList(given.integer("planted_level"),
            given.flag("planted_flag"), given.list("planted_words")));
    StartupArgs defaults = StartupArgs.parse(List.of("--output_base=/o"), table);
    assertEquals(Arrays.asList(-1, true, List.of()),
        Arrays.asList(defaults.integer("planted_level"),
            defaults.flag("planted_flag"), defaults.list("planted_words")));
    for (String bad : List.of("--planted_level=8", "--planted_level=-6",
             "--planted_level=x", "--planted_flag=maybe", "--unplanted=1")) {
      assertThrows(bad, UsageException.class,
          () -> StartupArgs.parse(List.of("--output_base=/o", bad), table));
    }
  }

  /** The packed table carries the client's ranges, not looser ones. */
  @Test
  public void thePackedTableHasTheClientsRanges() throws Exception {
    for (String bad : List.of("--connect_timeout_secs=0",
             "--connect_timeout_secs=121", "--command_port=-1")) {
      assertThrows(bad, UsageException.class,
          () -> StartupArgs.parse(List.of("--output_base=/o", bad)));
    }
  }

  @Test
  public void refusesAnUnreadableTable() {
    for (String bad : List.of("x\n", "x\tcolour\t\n",
             "x\tinteger\t1\t0\n", "x\tinteger\ta\t0\t1\n",
             "x\tflag\tfalse\nx\tflag\tfalse\n")) {
      assertThrows(bad, UsageException.class,
          () -> ServerOptionTable.parse(bad));
    }
  }

  @Test
  public void batchModeKeepsTheCommand() throws Exception {
    StartupArgs o = StartupArgs.parse(List.of("--batch", "--output_base=/o",
        "--invocation_policy=p", "--product_name=Quarn",
        "--option_sources=", "--help", "--startup_time=1"));
    assertEquals(List.of("--help", "--startup_time=1"), o.commandArgs);
  }

  @Test
  public void refusesBadServerOptions() {
    List<List<String>> rows =
        List.of(List.of("--output_base=/o", "--max_idle_secs=x"),
            List.of("--output_base=/o", "--command_port=65536"),
            List.of("--output_base=/o", "--client_debug=maybe"),
            List.of("--output_base=/o", "info"), List.of("--max_idle_secs=5"));
    for (List<String> row : rows) {
      assertThrows(
          row.toString(), UsageException.class, () -> StartupArgs.parse(row));
    }
  }
}
