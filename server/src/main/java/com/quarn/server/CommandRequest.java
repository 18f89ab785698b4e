// One command as the client sends it: the command word, the logging
// arguments, the arguments the client inserts (rc sources, rc options, its
// environment, working directory and terminal), and the command's own
// arguments. The client always sends them in that order, so the split
// follows the order: logging arguments first, then the inserted block,
// which ends after "--client_cwd=" and an optional "--emacs". Whatever
// follows belongs to the command, even when it looks like an inserted
// argument, so a user's own "--client_env=..." never changes the
// environment of an exec.
package com.quarn.server;

import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

final class CommandRequest {
  /** One "--default_override=<source>:<command>=<option>" entry. */
  static final class RcOption {
    final int source;
    final String command;
    final String option;

    RcOption(int source, String command, String option) {
      this.source = source;
      this.command = command;
      this.option = option;
    }
  }

  private static final String[] LOGGING_PREFIXES = {
      "--startup_time=", "--command_wait_time=", "--extract_data_time=",
      "--restart_reason=", "--binary_path="};

  String command = "";
  /** Logging arguments by name without dashes, e.g. "startup_time". */
  final Map<String, String> logging = new LinkedHashMap<>();
  final List<String> rcSources = new ArrayList<>();
  final List<RcOption> rcOptions = new ArrayList<>();
  /** The client's environment, in the client's order; null when not sent. */
  Map<String, String> clientEnv = null;
  /** The client's working directory; empty when not sent. */
  String clientCwd = "";
  String isatty = "";
  String terminalColumns = "";
  boolean emacs = false;
  List<String> ownArgs = Collections.emptyList();

  /**
   * Splits a command's argument list (command word first). Throws
   * UsageException for a malformed inserted argument, such as a
   * "--default_override=" without a source number.
   */
  static CommandRequest parse(List<String> args) throws UsageException {
    CommandRequest r = new CommandRequest();
    if (args.isEmpty()) {
      return r;
    }
    r.command = args.get(0);
    int i = 1;
    while (i < args.size() && r.takeLogging(args.get(i))) {
      i++;
    }
    while (i < args.size() && r.takeInserted(args.get(i))) {
      i++;
    }
    if (i < args.size() && args.get(i).startsWith("--client_cwd=")) {
      r.clientCwd = args.get(i).substring("--client_cwd=".length());
      i++;
      if (i < args.size() && args.get(i).equals("--emacs")) {
        r.emacs = true;
        i++;
      }
    }
    r.ownArgs = Collections.unmodifiableList(
        new ArrayList<>(args.subList(i, args.size())));
    return r;
  }

  /** The rc options that apply to the given command: "common" ones first. */
  List<RcOption> optionsFor(String commandName) {
    List<RcOption> result = new ArrayList<>();
    for (RcOption o : rcOptions) {
      if (o.command.equals("common")) {
        result.add(o);
      }
    }
    for (RcOption o : rcOptions) {
      if (o.command.equals(commandName) && !commandName.equals("common")) {
        result.add(o);
      }
    }
    return result;
  }

  /** The name of rc source n: "client" for 0, else the rc file's path. */
  String sourceName(int n) {
    return n >= 0 && n < rcSources.size() ? rcSources.get(n) : "source " + n;
  }

  private boolean takeLogging(String arg) {
    for (String prefix : LOGGING_PREFIXES) {
      if (arg.startsWith(prefix)) {
        logging.put(prefix.substring(2, prefix.length() - 1),
            arg.substring(prefix.length()));
        return true;
      }
    }
    return false;
  }

  private boolean takeInserted(String arg) throws UsageException {
    if (arg.startsWith("--rc_source=")) {
      rcSources.add(arg.substring("--rc_source=".length()));
    } else if (arg.startsWith("--default_override=")) {
      rcOptions.add(parseRcOption(arg));
    } else if (arg.startsWith("--client_env=")) {
      addEnv(arg.substring("--client_env=".length()));
    } else if (arg.startsWith("--isatty=")) {
      isatty = arg.substring("--isatty=".length());
    } else if (arg.startsWith("--terminal_columns=")) {
      terminalColumns = arg.substring("--terminal_columns=".length());
    } else {
      return false;
    }
    return true;
  }

  private void addEnv(String entry) {
    if (clientEnv == null) {
      clientEnv = new LinkedHashMap<>();
    }
    int eq = entry.indexOf('=');
    // An entry without "=" cannot be set in an environment; it is dropped.
    if (eq > 0) {
      clientEnv.put(entry.substring(0, eq), entry.substring(eq + 1));
    }
  }

  private RcOption parseRcOption(String arg) throws UsageException {
    String body = arg.substring("--default_override=".length());
    int colon = body.indexOf(':');
    int eq = colon < 0 ? -1 : body.indexOf('=', colon + 1);
    if (colon <= 0 || eq < 0) {
      throw new UsageException("malformed argument '" + arg
          + "': expected --default_override=<source>:<command>=<option>");
    }
    int source;
    try {
      source = Integer.parseInt(body.substring(0, colon));
    } catch (NumberFormatException e) {
      throw new UsageException(
          "malformed argument '" + arg + "': the source is not a number");
    }
    String option = body.substring(eq + 1);
    if (body.substring(0, colon).equals("0")) {
      if (option.startsWith("--isatty=")) {
        isatty = option.substring("--isatty=".length());
      } else if (option.startsWith("--terminal_columns=")) {
        terminalColumns = option.substring("--terminal_columns=".length());
      }
    }
    return new RcOption(source, body.substring(colon + 1, eq), option);
  }
}
