// zlib wrappers of the zip library: Decompressor inflates one raw deflate
// stream into a reusable buffer that only grows, so reading many entries
// costs no allocation beyond a small result record each; TryDeflate and
// ComputeCrcChecksum serve the writer.
#ifndef DEVTOOLS_PAKT_ZLIB_CLIENT_H_
#define DEVTOOLS_PAKT_ZLIB_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

namespace devtools_pakt {

// The outcome of one inflate. Allocated with malloc; the caller frees it
// with free. `uncompressed_data` belongs to the Decompressor and stays
// valid only until its next call or destruction.
struct InflateResult {
  unsigned char* uncompressed_data;
  uint32_t uncompressed_length;
  uint32_t compressed_length;  // Input bytes consumed.
};

class Decompressor {
 public:
  // The output buffer starts at kInitialCapacity bytes.
  static constexpr size_t kInitialCapacity = 262144;
  // The output buffer never grows beyond this: the largest entry the
  // writer makes (4 GiB - 2 bytes) plus the one byte a caller asks for
  // beyond an entry's declared size, which is also the most zlib's 32-bit
  // counts describe in one stream.
  static constexpr size_t kMaxCapacity = 4294967295u;
  // kMaxCapacity in whole MiB, as the error texts give it.
  static constexpr int kMaxCapacityMiB = static_cast<int>(kMaxCapacity >> 20);

  Decompressor();
  ~Decompressor();

  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Inflates the raw deflate stream starting at `buffer`, of which
  // `bytes_avail` bytes are readable (at most 4 GiB - 1 of them are
  // offered to zlib). Returns a new result, or null with GetError() set:
  // "inflateInit: %d\n", "zlib returned error code %d during inflate.\n",
  // "pakt does not support decompressing files larger than %dMB.\n" (with
  // kMaxCapacityMiB), or an out-of-memory text when the buffer cannot grow.
  InflateResult* UncompressFile(const unsigned char* buffer,
                                size_t bytes_avail);

  // Like UncompressFile, but stops once `output_limit` bytes have been
  // produced, whether or not the stream ends there: the result then holds
  // exactly `output_limit` bytes, and the buffer never grows beyond what
  // they need. A caller that knows the true size passes one byte more, so
  // that a stream inflating to more than it claims is seen without
  // inflating all of it.
  InflateResult* UncompressFileAtMost(const unsigned char* buffer,
                                      size_t bytes_avail, size_t output_limit);

  // The error text, or null when there is none.
  const char* GetError();

  // The current size of the output buffer.
  size_t OutputCapacity() const { return output_capacity_; }

 private:
  int error(const char* format, ...) __attribute__((format(printf, 2, 3)));

  unsigned char* output_buffer_;
  size_t output_capacity_;
  char error_message_[16384];
};

// Deflates the `length` bytes at `buffer` in place when that makes them
// shorter, returning the new length; otherwise leaves them and returns
// `length`.
size_t TryDeflate(unsigned char* buffer, size_t length);

// The standard CRC-32 of the `length` bytes at `buffer`.
uint32_t ComputeCrcChecksum(unsigned char* buffer, size_t length);

}  // namespace devtools_pakt

#endif  // DEVTOOLS_PAKT_ZLIB_CLIENT_H_
