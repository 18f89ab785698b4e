// Diagnostics of the client: a small levelled log facility whose output goes
// to a pluggable handler (the client installs none, so only FATAL messages
// show, and they abort), and the client debug log that the client_debug
// startup option switches on. The fatal reports die/pdie live in errors.h,
// included here for convenience.
#ifndef QUARN_SRC_MAIN_CPP_UTIL_LOGGING_H_
#define QUARN_SRC_MAIN_CPP_UTIL_LOGGING_H_

#include <memory>
#include <sstream>
#include <string>

#include "src/main/cpp/util/errors.h"

namespace strel_util {

enum LogLevel {
  LOGLEVEL_INFO = 0,
  LOGLEVEL_WARNING = 1,
  LOGLEVEL_ERROR = 2,
  LOGLEVEL_FATAL = 3,
};

// Returns "INFO", "WARNING", "ERROR" or "FATAL". A level outside the four is
// a failed check: a FATAL message, which aborts when no handler is installed.
const char* LogLevelName(LogLevel level);

// Sink for finished log messages. The program defines no concrete one.
class LogHandler {
 public:
  virtual ~LogHandler() {}
  virtual void HandleLogMessage(LogLevel level, const std::string& filename,
                                int line, const std::string& message) = 0;
  virtual void SetOutputDirectory(const std::string& directory) = 0;
};

// Installs `handler` (may be empty), destroying the previous one.
void SetLogHandler(std::unique_ptr<LogHandler> handler);

// Passes `directory` to the installed handler, if any.
void SetLogfileDirectory(const std::string& directory);

namespace internal {

// One log statement under construction; built, finished and destroyed within
// the one statement of STREL_LOG.
class LogMessage {
 public:
  LogMessage(LogLevel level, const std::string& filename, int line);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  LogMessage& operator<<(const std::string& value);
  LogMessage& operator<<(const char* value);
  LogMessage& operator<<(char value);
  LogMessage& operator<<(bool value);
  LogMessage& operator<<(short value);
  LogMessage& operator<<(int value);
  LogMessage& operator<<(unsigned int value);
  LogMessage& operator<<(long value);
  LogMessage& operator<<(unsigned long value);
  LogMessage& operator<<(long long value);
  LogMessage& operator<<(unsigned long long value);
  LogMessage& operator<<(float value);
  LogMessage& operator<<(double value);
  LogMessage& operator<<(long double value);
  LogMessage& operator<<(void* value);

  // The message itself as an lvalue, so that the statement form can finish
  // a message into which nothing was streamed.
  LogMessage& stream() { return *this; }

  // Delivers the message to the installed handler. Without a handler a FATAL
  // message is printed to std::cerr as "<file>:<line> FATAL: <text>" and the
  // process aborts; other levels are discarded.
  void Finish();

 private:
  template <typename T>
  LogMessage& Append(const T& value) {
    message_ << value;
    return *this;
  }

  const LogLevel level_;
  const std::string& filename_;
  const int line_;
  std::stringstream message_;
};

// Lets one expression both stream into a LogMessage and finish it.
class LogFinisher {
 public:
  void operator=(LogMessage& message) { message.Finish(); }
};

}  // namespace internal
}  // namespace strel_util

// One log statement: STREL_LOG(INFO) << "text " << 42;
// The level is one of INFO, WARNING, ERROR, FATAL.
#define STREL_LOG(level)                                                  \
  ::strel_util::internal::LogFinisher() =                                 \
      ::strel_util::internal::LogMessage(::strel_util::LOGLEVEL_##level,  \
                                         std::string(__FILE__), __LINE__) \
          .stream()

namespace strel {

// Switches the client debug log; false at start.
void SetDebugLog(bool enabled);

// When the debug log is on, writes "CLIENT: ", the formatted message and "\n"
// to stderr and flushes it; otherwise does nothing.
void debug_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True exactly when VERBOSE_STREL_CLIENT is set and not empty (read afresh
// on every call).
bool VerboseLogging();

}  // namespace strel

#endif  // QUARN_SRC_MAIN_CPP_UTIL_LOGGING_H_
