// The server's own options: the part of its argument vector that follows
// "-jar <server jar>" (the JVM consumes everything before it). Which options
// exist, their kinds, defaults and ranges come from ServerOptionTable, which
// the build generates from the client's option rows, so every option of a
// client's vector is accepted here, even the ones this server has no use
// for. In batch mode the options are followed by the command word and the
// command's arguments, which are kept in commandArgs.
package com.quarn.server;

import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

final class StartupArgs {
  // The options this server reads itself, named once here.
  boolean batch;
  /** Seconds without any command or call before the server exits; 0: never. */
  int maxIdleSecs;
  /** Port to listen on; 0 picks a free one. */
  int commandPort;
  String installBase;
  String installMd5;
  String outputBase;
  String workspaceDirectory;
  String productName;
  /** Batch mode only: the command word and everything after it. */
  List<String> commandArgs = Collections.emptyList();

  private final ServerOptionTable table;
  /** Every option given, by name: a Boolean, an Integer, a String or a list. */
  private final Map<String, Object> given = new HashMap<>();

  private StartupArgs(ServerOptionTable table) {
    this.table = table;
  }

  String lowerCaseProductName() {
    return productName.toLowerCase(java.util.Locale.ROOT);
  }

  /** A flag's value, or its default. */
  boolean flag(String name) {
    Object v = given.get(name);
    return v != null ? (Boolean) v
                     : Boolean.parseBoolean(option(name).defaultValue);
  }

  /** An integer's value, or its default. */
  int integer(String name) {
    Object v = given.get(name);
    return v != null ? (Integer) v : Integer.parseInt(option(name).defaultValue);
  }

  /** A text's value, or its default. */
  String text(String name) {
    Object v = given.get(name);
    return v != null ? (String) v : option(name).defaultValue;
  }

  /** A list's values, in the order given. */
  @SuppressWarnings("unchecked")
  List<String> list(String name) {
    option(name);
    Object v = given.get(name);
    return v != null ? Collections.unmodifiableList((List<String>) v)
                     : Collections.emptyList();
  }

  private ServerOptionTable.Option option(String name) {
    ServerOptionTable.Option o = table.get(name);
    if (o == null) {
      throw new IllegalArgumentException("no server option " + name);
    }
    return o;
  }

  /** Parses with the table packed into this server's jar. */
  static StartupArgs parse(List<String> args) throws UsageException {
    return parse(args, ServerOptionTable.packed());
  }

  /**
   * Parses the server's options. The first element that is not one of them
   * ends the options: in batch mode it is the command word; otherwise it is
   * refused. Throws UsageException with a message for the user on a bad
   * value, an unknown option in server mode, or a missing --output_base.
   */
  static StartupArgs parse(List<String> args, ServerOptionTable table)
      throws UsageException {
    StartupArgs result = new StartupArgs(table);
    int i = 0;
    while (i < args.size() && result.apply(args.get(i))) {
      i++;
    }
    result.batch = result.flag("batch");
    if (i < args.size()) {
      if (!result.batch) {
        throw new UsageException("unknown server option '" + args.get(i)
            + "' (commands are only accepted here in batch mode)");
      }
      result.commandArgs = Collections.unmodifiableList(
          new ArrayList<>(args.subList(i, args.size())));
    }
    result.maxIdleSecs = result.integer("max_idle_secs");
    result.commandPort = result.integer("command_port");
    result.installBase = result.text("install_base");
    result.installMd5 = result.text("install_md5");
    result.outputBase = result.text("output_base");
    result.workspaceDirectory = result.text("workspace_directory");
    result.productName = result.text("product_name");
    if (result.outputBase.isEmpty()) {
      throw new UsageException("--output_base=<directory> is required");
    }
    return result;
  }

  /** Applies one option; returns false when the text is not an option. */
  private boolean apply(String arg) throws UsageException {
    if (!arg.startsWith("--")) {
      return false;
    }
    int eq = arg.indexOf('=');
    String name = arg.substring(2, eq < 0 ? arg.length() : eq);
    String value = eq < 0 ? null : arg.substring(eq + 1);
    ServerOptionTable.Option o = table.get(name);
    if (o == null && value == null && name.startsWith("no")) {
      ServerOptionTable.Option negated = table.get(name.substring(2));
      if (negated != null && negated.kind == ServerOptionTable.Kind.FLAG) {
        given.put(negated.name, false);
        return true;
      }
    }
    if (o == null) {
      return false;
    }
    switch (o.kind) {
      case FLAG:
        given.put(o.name, value == null || bool(arg, value));
        return true;
      case INTEGER:
        if (value == null) {
          return false;
        }
        given.put(o.name, number(arg, value, o.low, o.high));
        return true;
      case TEXT:
        if (value == null) {
          return false;
        }
        given.put(o.name, value);
        return true;
      case LIST:
        if (value == null) {
          return false;
        }
        @SuppressWarnings("unchecked")
        List<String> values = (List<String>) given.computeIfAbsent(
            o.name, k -> new ArrayList<String>());
        values.add(value);
        return true;
    }
    return false;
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
