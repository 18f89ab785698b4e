// The server's own options: the part of its argument vector that follows
// "-jar <server jar>" (the JVM consumes everything before it). The client
// always passes --output_base, the install identity and the forwarded
// startup options; every one of them is accepted here, even the ones this
// server has no use for, so that a client's full vector always starts it.
// In batch mode the options are followed by the command word and the
// command's arguments, which are kept in commandArgs.
package com.quarn.server;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;

final class StartupArgs {
  boolean batch = false;
  /** Seconds without any command or call before the server exits; 0: never. */
  int maxIdleSecs = 10800;
  /** Port to listen on; 0 picks a free one. */
  int commandPort = 0;
  int connectTimeoutSecs = 10;
  String installBase = "";
  String installMd5 = "";
  String outputBase = "";
  String workspaceDirectory = "";
  boolean allowConfigurableAttributes = false;
  boolean deepExecroot = true;
  boolean oomMoreEagerly = false;
  int oomMoreEagerlyThreshold = 100;
  boolean writeCommandLog = true;
  boolean watchfs = false;
  boolean fatalEventBusExceptions = false;
  boolean clientDebug = false;
  String hostJavabase = "";
  boolean hostJvmDebug = false;
  String hostJvmProfile = "";
  final List<String> hostJvmArgs = new ArrayList<>();
  String invocationPolicy = "";
  String productName = "Quarn";
  String optionSources = "";
  /** Batch mode only: the command word and everything after it. */
  List<String> commandArgs = Collections.emptyList();

  String lowerCaseProductName() {
    return productName.toLowerCase(java.util.Locale.ROOT);
  }

  /**
   * Parses the server's options. The first element that is not one of them
   * ends the options: in batch mode it is the command word; otherwise it is
   * refused. Throws UsageException with a message for the user on a bad
   * value, an unknown option in server mode, or a missing --output_base.
   */
  static StartupArgs parse(List<String> args) throws UsageException {
    StartupArgs result = new StartupArgs();
    int i = 0;
    while (i < args.size() && result.apply(args.get(i))) {
      i++;
    }
    if (i < args.size()) {
      if (!result.batch) {
        throw new UsageException("unknown server option '" + args.get(i)
            + "' (commands are only accepted here in batch mode)");
      }
      result.commandArgs = Collections.unmodifiableList(
          new ArrayList<>(args.subList(i, args.size())));
    }
    if (result.outputBase.isEmpty()) {
      throw new UsageException("--output_base=<directory> is required");
    }
    return result;
  }

  /** Applies one option; returns false when the text is not an option. */
  private boolean apply(String arg) throws UsageException {
    String v;
    if ((v = value(arg, "--max_idle_secs")) != null) {
      maxIdleSecs = number(arg, v, 0, Integer.MAX_VALUE);
    } else if ((v = value(arg, "--command_port")) != null) {
      commandPort = number(arg, v, 0, 65535);
    } else if ((v = value(arg, "--connect_timeout_secs")) != null) {
      connectTimeoutSecs = number(arg, v, 0, Integer.MAX_VALUE);
    } else if ((v = value(arg, "--experimental_oom_more_eagerly_threshold"))
        != null) {
      oomMoreEagerlyThreshold = number(arg, v, 0, Integer.MAX_VALUE);
    } else if ((v = value(arg, "--install_base")) != null) {
      installBase = v;
    } else if ((v = value(arg, "--install_md5")) != null) {
      installMd5 = v;
    } else if ((v = value(arg, "--output_base")) != null) {
      outputBase = v;
    } else if ((v = value(arg, "--workspace_directory")) != null) {
      workspaceDirectory = v;
    } else if ((v = value(arg, "--host_javabase")) != null) {
      hostJavabase = v;
    } else if ((v = value(arg, "--host_jvm_profile")) != null) {
      hostJvmProfile = v;
    } else if ((v = value(arg, "--host_jvm_args")) != null) {
      hostJvmArgs.add(v);
    } else if ((v = value(arg, "--invocation_policy")) != null) {
      invocationPolicy = v;
    } else if ((v = value(arg, "--product_name")) != null) {
      productName = v;
    } else if ((v = value(arg, "--option_sources")) != null) {
      optionSources = v;
    } else if ((v = value(arg, "--client_debug")) != null) {
      clientDebug = bool(arg, v);
    } else {
      return applyFlag(arg);
    }
    return true;
  }

  /** Applies a --name / --noname flag; returns false for anything else. */
  private boolean applyFlag(String arg) {
    if (!arg.startsWith("--")) {
      return false;
    }
    boolean on = !arg.startsWith("--no");
    String name = arg.substring(on ? 2 : 4);
    switch (name) {
      case "batch":
        batch = on;
        return true;
      case "allow_configurable_attributes":
        allowConfigurableAttributes = on;
        return true;
      case "deep_execroot":
        deepExecroot = on;
        return true;
      case "experimental_oom_more_eagerly":
        oomMoreEagerly = on;
        return true;
      case "write_command_log":
        writeCommandLog = on;
        return true;
      case "watchfs":
        watchfs = on;
        return true;
      case "fatal_event_bus_exceptions":
        fatalEventBusExceptions = on;
        return true;
      case "host_jvm_debug":
        hostJvmDebug = on;
        return true;
      case "client_debug":
        clientDebug = on;
        return true;
      default:
        return false;
    }
  }

  /** The text after "key=" when arg has that form, else null. */
  private static String value(String arg, String key) {
    if (arg.length() > key.length() && arg.startsWith(key)
        && arg.charAt(key.length()) == '=') {
      return arg.substring(key.length() + 1);
    }
    return null;
  }

  private static int number(String arg, String v, int min, int max)
      throws UsageException {
    try {
      int n = Integer.parseInt(v);
      if (n >= min && n <= max) {
        return n;
      }
    } catch (NumberFormatException e) {
      // Reported below with the same message as an out-of-range value.
    }
    throw new UsageException("invalid value in '" + arg
        + "': expected an integer from " + min + " to " + max);
  }

  private static boolean bool(String arg, String v) throws UsageException {
    if (v.equals("true") || v.equals("1")) {
      return true;
    }
    if (v.equals("false") || v.equals("0")) {
      return false;
    }
    throw new UsageException(
        "invalid value in '" + arg + "': expected true or false");
  }
}
