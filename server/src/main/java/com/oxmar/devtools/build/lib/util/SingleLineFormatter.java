// The log formatter that the client names in the server's logging
// configuration (javalog.properties): one line per record, with time,
// level, thread, logger and message, then the stack trace of a thrown
// exception if there is one.
package com.oxmar.devtools.build.lib.util;

import java.io.PrintWriter;
import java.io.StringWriter;
import java.time.Instant;
import java.time.ZoneOffset;
import java.time.format.DateTimeFormatter;
import java.util.logging.Formatter;
import java.util.logging.LogRecord;

public final class SingleLineFormatter extends Formatter {
  private static final DateTimeFormatter TIME =
      DateTimeFormatter.ofPattern("yyMMdd HH:mm:ss.SSS")
          .withZone(ZoneOffset.UTC);

  @Override
  public String format(LogRecord record) {
    StringBuilder s = new StringBuilder();
    s.append(TIME.format(Instant.ofEpochMilli(record.getMillis())))
        .append(':')
        .append(record.getLevel().getName().charAt(0))
        .append(' ')
        .append(record.getLongThreadID())
        .append(" [")
        .append(record.getLoggerName())
        .append("] ")
        .append(formatMessage(record).replace('\n', ' '))
        .append('\n');
    if (record.getThrown() != null) {
      StringWriter trace = new StringWriter();
      record.getThrown().printStackTrace(new PrintWriter(trace));
      s.append(trace);
    }
    return s.toString();
  }
}
