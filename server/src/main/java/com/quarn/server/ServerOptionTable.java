// The options this server takes, read from the table the client's build
// generates from its own option rows (the resource server_options.txt), so
// that an option the client sends is one the server knows, with the same
// kind, default and range, without a second list kept by hand here.
package com.quarn.server;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.Map;

final class ServerOptionTable {
  enum Kind { FLAG, INTEGER, TEXT, LIST }

  /** One line of the table. */
  static final class Option {
    final String name;
    final Kind kind;
    final String defaultValue;
    final int low;
    final int high;

    Option(String name, Kind kind, String defaultValue, int low, int high) {
      this.name = name;
      this.kind = kind;
      this.defaultValue = defaultValue;
      this.low = low;
      this.high = high;
    }
  }

  private static final String RESOURCE = "server_options.txt";

  private final Map<String, Option> options;

  private ServerOptionTable(Map<String, Option> options) {
    this.options = Collections.unmodifiableMap(options);
  }

  /** The option named `name`, or null. */
  Option get(String name) {
    return options.get(name);
  }

  Iterable<Option> all() {
    return options.values();
  }

  /** The table packed into this server's jar. */
  static ServerOptionTable packed() throws UsageException {
    return parse(packedText());
  }

  /** The text of the table packed into this server's jar. */
  static String packedText() throws UsageException {
    try (InputStream in =
             ServerOptionTable.class.getResourceAsStream(RESOURCE)) {
      if (in == null) {
        throw new UsageException(
            "this server was built without its option table " + RESOURCE);
      }
      return new String(in.readAllBytes(), StandardCharsets.UTF_8);
    } catch (IOException e) {
      throw new UsageException(
          "the option table " + RESOURCE + " cannot be read: " + e.getMessage());
    }
  }

  /**
   * Reads a table: "#" lines and empty lines are comments; every other line
   * is name, kind, default and (for an integer) lowest and highest value,
   * separated by tabs.
   */
  static ServerOptionTable parse(String text) throws UsageException {
    Map<String, Option> result = new LinkedHashMap<>();
    for (String line : text.split("\n", -1)) {
      if (line.isEmpty() || line.startsWith("#")) {
        continue;
      }
      Option option = parseLine(line);
      if (result.put(option.name, option) != null) {
        throw new UsageException("option table: " + option.name + " twice");
      }
    }
    return new ServerOptionTable(result);
  }

  private static Option parseLine(String line) throws UsageException {
    String[] f = line.split("\t", -1);
    Kind kind;
    try {
      kind = f.length >= 3
          ? Kind.valueOf(f[1].toUpperCase(java.util.Locale.ROOT))
          : null;
    } catch (IllegalArgumentException e) {
      kind = null;
    }
    int fields = kind == Kind.INTEGER ? 5 : 3;
    if (kind == null || f.length != fields || f[0].isEmpty()) {
      throw new UsageException("option table: cannot read the line '" + line
          + "'");
    }
    if (kind != Kind.INTEGER) {
      return new Option(f[0], kind, f[2], 0, 0);
    }
    try {
      int low = Integer.parseInt(f[3]);
      int high = Integer.parseInt(f[4]);
      int def = Integer.parseInt(f[2]);
      return new Option(f[0], kind, Integer.toString(def), low, high);
    } catch (NumberFormatException e) {
      throw new UsageException("option table: cannot read the line '" + line
          + "'");
    }
  }
}
