// zlib wrappers of the zip library: raw inflate into a growing buffer for
// the reader, raw deflate in place and CRC-32 for the writer.
#include "zip/zlib_client.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <climits>
#include <cstdint>

namespace devtools_pakt {

// A failed allocation leaves a null buffer and zero capacity; UncompressFileAtMost tests for that
// and reports it, since nothing can be returned from here.
Decompressor::Decompressor()
    : output_buffer_(static_cast<unsigned char*>(malloc(kInitialCapacity))),
      output_capacity_(output_buffer_ != nullptr ? kInitialCapacity : 0) {
  error_message_[0] = '\0';
}

Decompressor::~Decompressor() { free(output_buffer_); }

// A successful inflate does not clear an earlier message, so callers detect failure by the null
// result and read the text only afterwards.
const char* Decompressor::GetError() {
  return error_message_[0] == '\0' ? nullptr : error_message_;
}

int Decompressor::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(error_message_, sizeof(error_message_), format, args);
  va_end(args);
  return -1;
}

InflateResult* Decompressor::UncompressFile(const unsigned char* buffer,
                                            size_t bytes_avail) {
  return UncompressFileAtMost(buffer, bytes_avail, SIZE_MAX);
}

InflateResult* Decompressor::UncompressFileAtMost(const unsigned char* buffer,
                                                  size_t bytes_avail,
                                                  size_t output_limit) {
  if (output_buffer_ == nullptr) {
    error("Cannot allocate %zu bytes for inflated data.\n", kInitialCapacity);
    return nullptr;
  }
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  stream.zalloc = Z_NULL;
  stream.zfree = Z_NULL;
  stream.opaque = Z_NULL;
  stream.next_in = const_cast<Bytef*>(buffer);
  stream.avail_in =
      bytes_avail > UINT_MAX ? UINT_MAX : static_cast<uInt>(bytes_avail);
  // Negative window bits select raw deflate, with no zlib header or trailing checksum, so inflate
  // cannot verify the content by checksum. Once this succeeds, every way out must call inflateEnd.
  int ret = inflateInit2(&stream, -MAX_WBITS);
  if (ret != Z_OK) {
    error("inflateInit: %d\n", ret);
    return nullptr;
  }
  size_t produced = 0;
  for (;;) {
    // The buffer may have grown for an earlier entry, so the limit has to cap it here: capacity
    // 262144 with limit 101 gives room for 101 bytes.
    size_t room =
        output_capacity_ < output_limit ? output_capacity_ : output_limit;
    size_t free_space = room - produced;
    // Recomputed on every pass because realloc may have moved the buffer; zlib advances the input
    // side itself.
    stream.next_out = output_buffer_ + produced;
    stream.avail_out =
        free_space > UINT_MAX ? UINT_MAX : static_cast<uInt>(free_space);
    uInt avail_before = stream.avail_out;
    ret = inflate(&stream, Z_SYNC_FLUSH);
    produced += avail_before - stream.avail_out;
    // Reaching the limit counts as success even in mid-stream. For an entry declared as 100 bytes
    // and a limit of 101, an honest stream ends with 100 produced, while a longer one returns 101
    // and exposes the mismatch.
    if (ret == Z_STREAM_END || (ret == Z_OK && produced == output_limit)) {
      InflateResult* result =
          static_cast<InflateResult*>(malloc(sizeof(InflateResult)));
      if (result == nullptr) {
        error("Cannot allocate the inflate result.\n");
        inflateEnd(&stream);
        return nullptr;
      }
      result->uncompressed_data = output_buffer_;
      result->uncompressed_length = static_cast<uint32_t>(produced);
      result->compressed_length =
          static_cast<uint32_t>(stream.next_in - buffer);
      inflateEnd(&stream);
      return result;
    }
    // Truncated input also ends here: when inflate can make no progress it returns Z_BUF_ERROR,
    // which keeps the loop from spinning.
    if (ret != Z_OK) {
      error("zlib returned error code %d during inflate.\n", ret);
      inflateEnd(&stream);
      return nullptr;
    }
    if (produced < room) continue;  // zlib wants more input, not more room.
    if (output_capacity_ >= kMaxCapacity) {
      error("pakt does not support decompressing files larger than %dMB.\n",
            kMaxCapacityMiB);
      inflateEnd(&stream);
      return nullptr;
    }
    size_t new_capacity = output_capacity_ * 2;
    if (new_capacity > kMaxCapacity) new_capacity = kMaxCapacity;
    // Growth is reached only with the buffer full and below the limit, so this clamp still
    // enlarges it: 262144 doubles to 524288, and a limit of 300000 cuts that to 300000.
    if (new_capacity > output_limit) new_capacity = output_limit;
    unsigned char* grown =
        static_cast<unsigned char*>(realloc(output_buffer_, new_capacity));
    if (grown == nullptr) {
      // The old buffer stays valid and owned; only this entry fails.
      error("Cannot grow the inflate buffer to %zu bytes: out of memory.\n",
            new_capacity);
      inflateEnd(&stream);
      return nullptr;
    }
    output_buffer_ = grown;
    output_capacity_ = new_capacity;
  }
}

size_t TryDeflate(unsigned char* buffer, size_t length) {
  // Returning the length unchanged means the bytes were left as they are; setup failures below
  // give the same answer.
  if (length == 0 || length > UINT_MAX) return length;
  unsigned char* output = static_cast<unsigned char*>(malloc(length));
  if (output == nullptr) return length;
  z_stream stream;
  memset(&stream, 0, sizeof(stream));
  int ret = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS,
                         8, Z_DEFAULT_STRATEGY);
  if (ret != Z_OK) {
    free(output);
    return length;
  }
  stream.next_in = buffer;
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = output;
  // Output space equals the input size, so data that does not shrink runs out of room, deflate
  // stops short of Z_STREAM_END and the original is kept.
  stream.avail_out = static_cast<uInt>(length);
  ret = deflate(&stream, Z_FINISH);
  size_t result = length;
  // The comparison is strict so that a result equal to the length always means not deflated.
  if (ret == Z_STREAM_END && stream.total_out < length) {
    result = stream.total_out;
    memcpy(buffer, output, result);
  }
  deflateEnd(&stream);
  free(output);
  return result;
}

uint32_t ComputeCrcChecksum(unsigned char* buffer, size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    // zlib takes a 32-bit count, and carrying the running value across chunks gives the same
    // checksum as one pass. 5 GiB is split into 4294967295 and 1073741825 bytes.
    uInt chunk = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    crc = crc32(crc, buffer, chunk);
    buffer += chunk;
    length -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace devtools_pakt
