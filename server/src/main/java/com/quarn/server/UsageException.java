// A bad argument on the server's command line or in a command's argument
// list: the message is meant for the user, and the exit code is 2.
package com.quarn.server;

final class UsageException extends Exception {
  private static final long serialVersionUID = 1L;

  UsageException(String message) {
    super(message);
  }
}
