// "info": facts about the running server, as "key: value" lines, or one
// value for "info <key>". restart_reason is the reason the client gave with
// this very command, so it is set only on the command that started a server.
// rc_options lists the rc-file options that apply to the command, those for
// "common" first, each with the rc source it came from. client_description,
// block_for_lock and invocation_policy show what the client sent in this
// very request (empty in batch mode, where there is no request), so the
// client's side of them can be checked from outside.
package com.quarn.server;

import java.time.Instant;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

final class InfoCommand {
  static final List<String> KEYS =
      List.of("workspace", "output_base", "install_base", "install_md5",
          "server_pid", "start_time", "uptime", "commands_running", "java_home",
          "java_version", "max_idle_secs", "product_name", "restart_reason",
          "rc_options", "client_description", "block_for_lock",
          "invocation_policy");

  private InfoCommand() {}

  static int run(CommandContext c) throws UsageException {
    Map<String, List<String>> values = values(c);
    List<String> keys = c.request.ownArgs;
    for (String key : keys) {
      if (!values.containsKey(key)) {
        throw new UsageException("unknown info key '" + key
            + "'. Valid keys: " + String.join(", ", KEYS) + ".");
      }
    }
    StringBuilder s = new StringBuilder();
    if (keys.size() == 1) {
      for (String line : values.get(keys.get(0))) {
        s.append(line).append('\n');
      }
    } else {
      for (String key : keys.isEmpty() ? KEYS : keys) {
        s.append(key)
            .append(": ")
            .append(String.join("; ", values.get(key)))
            .append('\n');
      }
    }
    c.out.print(s.toString());
    return 0;
  }

  /** Every key's value, as lines (one line except for rc_options). */
  private static Map<String, List<String>> values(CommandContext c) {
    StartupArgs o = c.options;
    Map<String, List<String>> v = new LinkedHashMap<>();
    v.put("workspace", List.of(o.workspaceDirectory));
    v.put("output_base", List.of(o.outputBase));
    v.put("install_base", List.of(o.installBase));
    v.put("install_md5", List.of(o.installMd5));
    v.put("server_pid", List.of(Long.toString(c.state.pid)));
    v.put("start_time",
        List.of(Instant.ofEpochMilli(c.state.startMillis).toString()));
    long uptime = System.currentTimeMillis() - c.state.startMillis;
    v.put("uptime",
        List.of(String.format(
            Locale.ROOT, "%d.%03ds", uptime / 1000, uptime % 1000)));
    v.put(
        "commands_running", List.of(Integer.toString(c.state.runningCount())));
    v.put("java_home", List.of(System.getProperty("java.home", "")));
    v.put("java_version", List.of(System.getProperty("java.version", "")));
    v.put("max_idle_secs",
        List.of(o.batch ? "batch" : Integer.toString(o.maxIdleSecs)));
    v.put("product_name", List.of(o.productName));
    // Why the client (re)started this server, as it said with this command;
    // empty when the server was already running.
    v.put("restart_reason",
        List.of(c.request.logging.getOrDefault("restart_reason", "")));
    List<String> rc = new ArrayList<>();
    for (CommandRequest.RcOption opt :
        c.request.optionsFor(c.request.command)) {
      rc.add(opt.option + " (" + opt.command + ", from "
          + c.request.sourceName(opt.source) + ")");
    }
    v.put("rc_options", rc);
    v.put("client_description", List.of(c.clientDescription));
    v.put("block_for_lock", List.of(c.blockForLock));
    v.put("invocation_policy", List.of(c.invocationPolicy));
    return v;
  }
}
