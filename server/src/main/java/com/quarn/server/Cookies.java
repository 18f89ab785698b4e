// The two secrets of one server: the request cookie every call must carry
// and the response cookie every answer carries. They are random (from
// SecureRandom), compared in constant time, and never logged or printed.
package com.quarn.server;

import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.SecureRandom;

final class Cookies {
  private static final char[] HEX = "0123456789abcdef".toCharArray();

  final String request;
  final String response;

  private Cookies(String request, String response) {
    this.request = request;
    this.response = response;
  }

  static Cookies generate() {
    SecureRandom random = new SecureRandom();
    return new Cookies(randomHex(random), randomHex(random));
  }

  /** True when the cookie sent with a call is the request cookie. */
  boolean isRequestCookie(String sent) {
    return MessageDigest.isEqual(sent.getBytes(StandardCharsets.UTF_8),
        request.getBytes(StandardCharsets.UTF_8));
  }

  private static String randomHex(SecureRandom random) {
    byte[] bytes = new byte[16];
    random.nextBytes(bytes);
    char[] out = new char[32];
    for (int i = 0; i < bytes.length; i++) {
      out[2 * i] = HEX[(bytes[i] >> 4) & 0xf];
      out[2 * i + 1] = HEX[bytes[i] & 0xf];
    }
    return new String(out);
  }

  @Override
  public String toString() {
    return "Cookies(hidden)";
  }
}
