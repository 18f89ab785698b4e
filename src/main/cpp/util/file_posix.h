// The POSIX implementations behind IPipe and IFileMtime, visible so that the
// tests can reach their marks and descriptors.
#ifndef QUARN_SRC_MAIN_CPP_UTIL_FILE_POSIX_H_
#define QUARN_SRC_MAIN_CPP_UTIL_FILE_POSIX_H_

#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <string>

#include "src/main/cpp/util/file.h"

namespace strel_util {

class PosixPipe : public IPipe {
 public:
  PosixPipe(int recv_socket, int send_socket)
      : recv_socket_(recv_socket), send_socket_(send_socket) {}
  PosixPipe(const PosixPipe&) = delete;
  PosixPipe& operator=(const PosixPipe&) = delete;
  ~PosixPipe() override;

  bool Send(const void* buffer, int size) override;
  int Receive(void* buffer, int size, int* error) override;

  int recv_socket() const { return recv_socket_; }
  int send_socket() const { return send_socket_; }

 private:
  int recv_socket_;
  int send_socket_;
};

// CheckTrustedPath's rule applied to the result of a stat() the caller made
// anyway, for callers that judge many paths: true when `buf` belongs to the
// effective user (or root, when `allow_root_owner`) and nobody else can
// write it. On false errno is EACCES and *why (when given) names the owner
// and the mode.
bool IsTrustedStat(const struct stat& buf, bool allow_root_owner,
                   std::string* why);

class PosixFileMtime : public IFileMtime {
 public:
  // Ends the process with kInternalError when the clock cannot be read.
  PosixFileMtime();

  bool GetIfInDistantFuture(const std::string& path, bool* result) override;
  bool SetToNow(const std::string& path) override;
  bool SetToDistantFuture(const std::string& path) override;

  // The mark beyond which a file counts as stamped: the time of
  // construction. A stamp stays valid for as long as it lies ahead.
  time_t near_future() const { return near_future_; }
  // The stamp: construction + 10 years.
  const struct utimbuf& distant_future() const { return distant_future_; }

  // The current time in seconds; ends the process with kInternalError when the
  // clock cannot be read.
  static time_t GetNow();
  // Now plus `years` years of 365 days.
  static time_t GetFuture(unsigned int years);
  // utime() with the given times; true on success.
  static bool Set(const std::string& path, const struct utimbuf& mtime);

 private:
  const time_t near_future_;
  const struct utimbuf distant_future_;
};

}  // namespace strel_util

#endif  // QUARN_SRC_MAIN_CPP_UTIL_FILE_POSIX_H_
