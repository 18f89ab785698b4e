// RFC 1321 MD5. Input words are assembled byte by byte (little-endian), so
// the transform reads any alignment correctly; aligned input is still
// transformed in place and unaligned input copied through the buffer one
// block at a time, which keeps the hot path free of copies.
#include "src/main/cpp/util/md5.h"

#include <stdint.h>
#include <string.h>

#include <string>

namespace strel_util {

namespace {

// Computes a digest incrementally by cutting the input into 64-byte blocks and folding each one
// into four 32-bit state words. Update first tops up a partly filled buffer, then runs the whole
// blocks, and keeps a tail of at most 63 bytes for the next call. Finish counts that tail, pads it
// and folds it in, after which String renders the state. Finish changes the state, so it is to be
// called once per digest, with Reset before the next one.
constexpr unsigned int kBlockSize = 64;

// The sine-derived constants T[i] = floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Per-round shift amounts, four per round.
constexpr int kShifts[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, since for 0 the right shift would be 32 bits wide, which is
// undefined. kShifts holds values from 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

inline uint32_t LoadLittleEndian(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLittleEndian(uint32_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

// Keeps a 64-bit byte count in two words, low word first. A wrapped sum is smaller than the old
// low word and signals a carry: 0xffffffc0 + 64 gives 0, so the high word goes up by one.
void AddToCount(uint32_t count[2], uint32_t bytes) {
  const uint32_t low = count[0] + bytes;
  if (low < count[0]) {
    ++count[1];
  }
  count[0] = low;
}

}  // namespace

Md5Digest::Md5Digest() { Reset(); }

Md5Digest::Md5Digest(const Md5Digest& original) {
  memcpy(state_, original.state_, sizeof(state_));
  memcpy(count_, original.count_, sizeof(count_));
  // Bytes beyond ctx_buffer_len_ are overwritten before they are read, so they need no copying.
  memcpy(ctx_buffer_, original.ctx_buffer_, original.ctx_buffer_len_);
  ctx_buffer_len_ = original.ctx_buffer_len_;
}

void Md5Digest::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  count_[0] = count_[1] = 0;
  ctx_buffer_len_ = 0;
}

void Md5Digest::Update(const void* data, unsigned int length) {
  const unsigned char* input = static_cast<const unsigned char*>(data);
  if (ctx_buffer_len_ > 0) {
    unsigned int needed = kBlockSize - ctx_buffer_len_;
    // With 60 bytes held and 10 arriving, 4 complete the block and 6 go on to the code below; with
    // 2 arriving, both are stored and the call returns.
    if (needed > length) {
      needed = length;
    }
    memcpy(ctx_buffer_ + ctx_buffer_len_, input, needed);
    ctx_buffer_len_ += needed;
    input += needed;
    length -= needed;
    if (ctx_buffer_len_ < kBlockSize) {
      return;
    }
    Transform(ctx_buffer_, kBlockSize);
    AddToCount(count_, kBlockSize);
    ctx_buffer_len_ = 0;
  }
  const unsigned int whole = length - length % kBlockSize;
  if (whole > 0) {
    if (reinterpret_cast<uintptr_t>(input) % 4 == 0) {
      Transform(input, whole);
    } else {
      for (unsigned int done = 0; done < whole; done += kBlockSize) {
        // The buffer was empty on entry or has just been flushed, so it is free to serve as
        // scratch space.
        memcpy(ctx_buffer_, input + done, kBlockSize);
        Transform(ctx_buffer_, kBlockSize);
      }
    }
    AddToCount(count_, whole);
    input += whole;
    length -= whole;
  }
  memcpy(ctx_buffer_, input, length);
  ctx_buffer_len_ = length;
}

void Md5Digest::Finish(unsigned char digest[16]) {
  // Update counts whole blocks only. The tail must be added before the bit length is taken, and
  // the padding is not counted at all.
  AddToCount(count_, ctx_buffer_len_);
  const uint32_t bits_low = count_[0] << 3;
  const uint32_t bits_high = (count_[1] << 3) | (count_[0] >> 29);

  // The 0x80 marker and the 8-byte length take 9 bytes, so up to 55 buffered bytes fit one block
  // (55 + 9 = 64). With 56 to 63 a second block is needed, hence the 128-byte buffer.
  const unsigned int padded = ctx_buffer_len_ <= 55 ? 64 : 128;
  ctx_buffer_[ctx_buffer_len_] = 0x80;
  memset(ctx_buffer_ + ctx_buffer_len_ + 1, 0,
         padded - 8 - ctx_buffer_len_ - 1);
  StoreLittleEndian(bits_low, ctx_buffer_ + padded - 8);
  StoreLittleEndian(bits_high, ctx_buffer_ + padded - 4);
  Transform(ctx_buffer_, padded);
  ctx_buffer_len_ = 0;

  for (int i = 0; i < 4; ++i) {
    StoreLittleEndian(state_[i], digest + 4 * i);
  }
}

std::string Md5Digest::String() const {
  static const char kHexDigits[] = "0123456789abcdef";
  std::string result;
  result.reserve(32);
  unsigned char bytes[16];
  for (int i = 0; i < 4; ++i) {
    StoreLittleEndian(state_[i], bytes + 4 * i);
  }
  for (unsigned char byte : bytes) {
    result.push_back(kHexDigits[byte >> 4]);
    result.push_back(kHexDigits[byte & 0x0f]);
  }
  return result;
}

// Handles whole blocks only and ignores a shorter remainder. It touches neither count_ nor
// ctx_buffer_len_, which are left to the callers.
void Md5Digest::Transform(const unsigned char* buffer, unsigned int len) {
  for (unsigned int offset = 0; offset + kBlockSize <= len;
       offset += kBlockSize) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
      x[i] = LoadLittleEndian(buffer + offset + 4 * i);
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int step = 0; step < 64; ++step) {
      const int round = step / 16;
      uint32_t f;
      int word;
      switch (round) {
        case 0:
          f = (b & c) | (~b & d);
          word = step;
          break;
        case 1:
          f = (b & d) | (c & ~d);
          word = (5 * step + 1) % 16;
          break;
        case 2:
          f = b ^ c ^ d;
          word = (3 * step + 5) % 16;
          break;
        default:
          f = c ^ (b | ~d);
          word = (7 * step) % 16;
          break;
      }
      const uint32_t rotated =
          RotateLeft(a + f + kSines[step] + x[word], kShifts[round][step % 4]);
      a = d;
      d = c;
      c = b;
      b = b + rotated;
    }
    // Adding to the old state, rather than replacing it, chains each block to the ones before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }
}

}  // namespace strel_util
