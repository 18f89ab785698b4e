// The files the server writes for its clients, in <output_base>/server:
//   command_port, request_cookie, response_cookie  where it listens and
//       which cookies it uses; no trailing newline, clients read them byte
//       for byte; removed at exit while they are still this server's;
//   activity  "<commands running now> <epoch millis>\n", the millis of the
//       last command's start or end (the server's start before any), for a
//       listing of servers that calls none of them (ActivityFile); it may
//       outlive the server, so it means something only beside a live
//       server.pid.txt;
// and in the output base itself the abrupt-exit file
// (exit_code_to_use_on_abrupt_exit). Each file is written whole to a
// private temporary file (mode 0600) beside it and renamed into place, so a
// client never reads a half-written file.
package com.quarn.server;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;

final class ServerFiles {
  static final String COMMAND_PORT = "command_port";
  static final String REQUEST_COOKIE = "request_cookie";
  static final String RESPONSE_COOKIE = "response_cookie";
  static final String ABRUPT_EXIT = "exit_code_to_use_on_abrupt_exit";

  private ServerFiles() {}

  static Path serverDirectory(String outputBase) {
    return Paths.get(outputBase, "server");
  }

  /** Creates the server directory (0700) unless it exists; returns it. */
  static Path createServerDirectory(String outputBase) throws IOException {
    return Files.createDirectories(serverDirectory(outputBase),
        PosixFilePermissions.asFileAttribute(
            PosixFilePermissions.fromString("rwx------")));
  }

  /**
   * Publishes the cookies, then the address: a client that finds the
   * address also finds the cookies of the same server. Throws IOException
   * when the server directory cannot be created or written.
   */
  static void publish(String outputBase, String address, Cookies cookies)
      throws IOException {
    Path dir = createServerDirectory(outputBase);
    writeAtomically(dir.resolve(REQUEST_COOKIE),
        cookies.request.getBytes(StandardCharsets.US_ASCII));
    writeAtomically(dir.resolve(RESPONSE_COOKIE),
        cookies.response.getBytes(StandardCharsets.US_ASCII));
    writeAtomically(
        dir.resolve(COMMAND_PORT), address.getBytes(StandardCharsets.US_ASCII));
  }

  /**
   * Removes the three files if they are still this server's (a newer
   * server may have replaced them already); errors are ignored.
   */
  static void unpublish(String outputBase, String address, Cookies cookies) {
    Path dir = serverDirectory(outputBase);
    if (!holds(dir.resolve(COMMAND_PORT), address)
        || !holds(dir.resolve(REQUEST_COOKIE), cookies.request)) {
      return;
    }
    for (String name :
        new String[] {COMMAND_PORT, REQUEST_COOKIE, RESPONSE_COOKIE}) {
      try {
        Files.deleteIfExists(dir.resolve(name));
      } catch (IOException e) {
        // Left behind; the next client finds no server answering there.
      }
    }
  }

  /**
   * Whether the output base still holds what every client leaves there
   * before a server starts (the install link and the server directory). A
   * client that replaces this server while they are gone found the output
   * base removed under it (rm -rf), not other startup options.
   */
  static boolean outputBaseIntact(String outputBase) {
    return Files.exists(Paths.get(outputBase, "install"),
               LinkOption.NOFOLLOW_LINKS)
        && Files.isDirectory(serverDirectory(outputBase),
            LinkOption.NOFOLLOW_LINKS);
  }

  /** Leaves the exit code a client uses when this command ends abruptly. */
  static void writeAbruptExitCode(String outputBase, int code) {
    try {
      writeAtomically(Paths.get(outputBase, ABRUPT_EXIT),
          Integer.toString(code).getBytes(StandardCharsets.US_ASCII));
    } catch (IOException e) {
      System.err.println(
          "quarn-server: cannot write " + ABRUPT_EXIT + ": " + e.getMessage());
    }
  }

  /** Writes a 0600 temporary file beside target and renames it over target. */
  static void writeAtomically(Path target, byte[] content) throws IOException {
    Path tmp = Files.createTempFile(target.getParent(),
        "." + target.getFileName() + ".", ".tmp",
        PosixFilePermissions.asFileAttribute(
            PosixFilePermissions.fromString("rw-------")));
    try {
      Files.write(tmp, content);
      try {
        Files.move(tmp, target, StandardCopyOption.ATOMIC_MOVE,
            StandardCopyOption.REPLACE_EXISTING);
      } catch (AtomicMoveNotSupportedException e) {
        Files.move(tmp, target, StandardCopyOption.REPLACE_EXISTING);
      }
    } finally {
      Files.deleteIfExists(tmp);
    }
  }

  private static boolean holds(Path file, String content) {
    try {
      return Arrays.equals(Files.readAllBytes(file),
          content.getBytes(StandardCharsets.US_ASCII));
    } catch (IOException e) {
      return false;
    }
  }
}
