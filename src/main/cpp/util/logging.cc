// The levelled log facility and the client debug log. The client installs no
// log handler, so non-fatal messages vanish and a FATAL message prints one
// line and aborts; the debug log prints "CLIENT: " lines only when the
// client_debug startup option switched it on.
#include "src/main/cpp/util/logging.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <memory>
#include <string>
#include <utility>

namespace strel_util {

static const char* const kLogLevelNames[4] = {"INFO", "WARNING", "ERROR",
                                              "FATAL"};

namespace internal {

std::unique_ptr<LogHandler> log_handler_;

LogMessage::LogMessage(LogLevel level, const std::string& filename, int line)
    : level_(level),
      filename_(filename),
      line_(line),
      message_(std::ios_base::in | std::ios_base::out) {}

LogMessage& LogMessage::operator<<(const std::string& value) {
  return Append(value);
}
LogMessage& LogMessage::operator<<(const char* value) { return Append(value); }
LogMessage& LogMessage::operator<<(char value) { return Append(value); }
LogMessage& LogMessage::operator<<(bool value) { return Append(value); }
LogMessage& LogMessage::operator<<(short value) { return Append(value); }
LogMessage& LogMessage::operator<<(int value) { return Append(value); }
LogMessage& LogMessage::operator<<(unsigned int value) { return Append(value); }
LogMessage& LogMessage::operator<<(long value) { return Append(value); }
LogMessage& LogMessage::operator<<(unsigned long value) {
  return Append(value);
}
LogMessage& LogMessage::operator<<(long long value) { return Append(value); }
LogMessage& LogMessage::operator<<(unsigned long long value) {
  return Append(value);
}
LogMessage& LogMessage::operator<<(float value) { return Append(value); }
LogMessage& LogMessage::operator<<(double value) { return Append(value); }
LogMessage& LogMessage::operator<<(long double value) { return Append(value); }
LogMessage& LogMessage::operator<<(void* value) { return Append(value); }

void LogMessage::Finish() {
  const std::string message = message_.str();
  if (log_handler_ != nullptr) {
    log_handler_->HandleLogMessage(level_, filename_, line_, message);
    return;
  }
  if (level_ == LOGLEVEL_FATAL) {
    std::cerr << filename_ << ":" << line_ << " FATAL: " << message
              << std::endl;
    abort();
  }
}

}  // namespace internal

const char* LogLevelName(LogLevel level) {
  const int value = static_cast<int>(level);
  if (value < 0 || value >= 4) {
    STREL_LOG(FATAL) << "CHECK failed: static_cast<int>(level) < 4: "
                     << "LogLevelName: level out of range, there are only 4 "
                        "levels.";
    // Only an installed handler that returns from FATAL gets here.
    return "UNKNOWN";
  }
  return kLogLevelNames[value];
}

void SetLogHandler(std::unique_ptr<LogHandler> handler) {
  internal::log_handler_ = std::move(handler);
}

void SetLogfileDirectory(const std::string& directory) {
  if (internal::log_handler_ != nullptr) {
    internal::log_handler_->SetOutputDirectory(directory);
  }
}

}  // namespace strel_util

namespace strel {

static bool is_debug_log_enabled = false;

void SetDebugLog(bool enabled) { is_debug_log_enabled = enabled; }

void debug_log(const char* format, ...) {
  if (!is_debug_log_enabled) {
    return;
  }
  fputs("CLIENT: ", stderr);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
  fflush(stderr);
}

bool VerboseLogging() {
  // The utility library cannot reach the client's GetEnv; getenv answers the
  // same question (unset and empty both count as off).
  const char* value = getenv("VERBOSE_STREL_CLIENT");
  return value != nullptr && value[0] != '\0';
}

}  // namespace strel
