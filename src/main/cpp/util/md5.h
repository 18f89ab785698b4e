// The MD5 message digest (RFC 1321) over data given in pieces, rendered as
// lower-case hexadecimal. The client names each output base directory by the
// MD5 of its workspace path; the digest serves no security purpose.
#ifndef QUARN_SRC_MAIN_CPP_UTIL_MD5_H_
#define QUARN_SRC_MAIN_CPP_UTIL_MD5_H_

#include <cstdint>
#include <string>

namespace strel_util {

class Md5Digest {
 public:
  Md5Digest();
  // Copies the running state, so that a copy can be finished while the
  // source goes on absorbing data.
  Md5Digest(const Md5Digest& original);
  Md5Digest& operator=(const Md5Digest& original) = default;

  // Starts a new digest.
  void Reset();

  // Absorbs `length` bytes at `data` (any alignment).
  void Update(const void* data, unsigned int length);

  // Pads, completes the digest and writes its 16 bytes to `digest`. The
  // object is not reset; call Reset() before reusing it.
  void Finish(unsigned char digest[16]);

  // The 16 digest bytes as 32 lower-case hex characters; meaningful after
  // Finish().
  std::string String() const;

 private:
  void Transform(const unsigned char* buffer, unsigned int len);

  uint32_t state_[4];
  uint32_t count_[2];
  unsigned char ctx_buffer_[128];
  unsigned int ctx_buffer_len_;
};

}  // namespace strel_util

#endif  // QUARN_SRC_MAIN_CPP_UTIL_MD5_H_
